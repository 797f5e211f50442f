"""The benchmark posteriors: every hand-written gradient agrees with central
finite differences of its own log density, and every model starts where its
density is finite."""
import os
import sys

import numpy as np
import pytest

pytest.importorskip("scipy")
pytest.importorskip("sklearn")

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from posteriors import models  # noqa: E402

MODELS = models.all_models()
# The Gaussian process's log density goes through a Cholesky factor of a
# kernel matrix close to singular and carries rounding of about 1e-10,
# which a step of 1e-6 turns into errors of 1e-4 in the differences; at
# 1e-4 they agree with its gradient to 1e-8.
FD_STEP = {"gp_regression": 1e-4}


def finite_difference_gradient(f, x, h):
    g = np.empty_like(x)
    for i in range(x.size):
        step = np.zeros_like(x)
        step[i] = h * max(1.0, abs(x[i]))
        g[i] = (f(x + step)[0] - f(x - step)[0]) / (2.0 * step[i])
    return g


@pytest.mark.parametrize("name", sorted(MODELS))
def test_gradient_matches_finite_differences(name):
    model = MODELS[name]
    rng = np.random.default_rng(sum(map(ord, name)))
    value, grad = model.logp_and_grad(model.init.copy())
    assert np.isfinite(value)
    assert grad.shape == (model.dim,) and np.all(np.isfinite(grad))
    # Points around the start, spread at the scale the posterior lives on:
    # far enough to reach every term, near enough to stay finite.
    for _ in range(3):
        x = model.init + rng.normal(0.0, 0.3, model.dim) * np.maximum(1e-3, _scale(model))
        value, grad = model.logp_and_grad(x)
        assert np.isfinite(value), x
        numeric = finite_difference_gradient(model.logp_and_grad, x, FD_STEP.get(name, 1e-6))
        # Each coordinate judged against the gradient's overall size too, so a
        # near-zero entry of a large gradient is not held to a relative test.
        tol = 1e-5 * (np.abs(numeric) + np.max(np.abs(numeric)) * 1e-2 + 1.0)
        np.testing.assert_array_less(np.abs(grad - numeric), tol, err_msg=name)


def _scale(model):
    """A per-coordinate scale for the random points: the logistic model's
    coefficients of large raw features live on a scale of 1e-3."""
    if model.name.startswith("logistic"):
        return np.concatenate([[1.0], 1.0 / np.maximum(1.0, _feature_sd())])
    return np.ones(model.dim)


def _feature_sd():
    from sklearn.datasets import load_breast_cancer

    n = MODELS["logistic_unscaled"].dim - 1
    return load_breast_cancer().data[:, :n].std(axis=0)


def test_derived_reference_maps_onto_the_reparametrised_model():
    # The centred eight schools takes its reference from the non-centred
    # draws: the map must send equal-density points to equal-density points
    # up to the log-scale Jacobian tau^J of theta = mu + tau * eta.
    centred = MODELS["eight_schools_centered"]
    other_name, to_centred = centred.reference_from
    other = MODELS[other_name]
    rng = np.random.default_rng(3)
    diffs = []
    for _ in range(4):
        z = rng.normal(size=other.dim)
        x = to_centred(z)
        diffs.append(centred.logp_and_grad(x)[0] + 8 * z[1] - other.logp_and_grad(z)[0])
    np.testing.assert_allclose(diffs, diffs[0], rtol=0, atol=1e-9)
