"""Gradients not written by hand: check_gradient against the benchmark
models' hand gradients, sampling with central differences, and JAX targets
in this process and in worker processes."""
import os
import sys
import warnings

import cloudpickle
import numpy as np
import pytest

import quorvel_chains as qc
from conftest import arviz

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))

try:
    from posteriors import models
    MODELS = models.all_models()
except ImportError:  # scipy or scikit-learn missing
    MODELS = {}

needs_models = pytest.mark.skipif(not MODELS, reason="the benchmark models need scipy and "
                                                      "scikit-learn")
# The Gaussian process's Cholesky factor makes each call cost milliseconds,
# and the check asks for about ten per coordinate.
CHECKED = sorted(set(MODELS) - {"gp_regression"})


def _point(name):
    """A point near the model's start, off 0 in every coordinate so that no
    term's derivative vanishes there; the logistic model's coefficients of
    raw features live on a scale of 1e-3."""
    model = MODELS[name]
    rng = np.random.default_rng(sum(map(ord, name)))
    scale = np.full(model.dim, 0.3)
    if name.startswith("logistic"):
        scale[1:] = 3e-4
    return model.init + rng.uniform(0.5, 1.0, model.dim) * rng.choice([-1, 1], model.dim) * scale


@needs_models
@pytest.mark.parametrize("name", CHECKED)
def test_check_gradient_passes_hand_gradients_and_names_a_wrong_coordinate(name):
    model = MODELS[name]
    x = _point(name)
    right = qc.check_gradient(model.logp_and_grad, None, x, fused=True, var_names=model.names)
    assert right.ok, str(right)
    assert right.labels == model.names and right.bad == []

    # One coordinate off by a part in 10^4 of its size: the report names it
    # and it alone.
    k = model.dim // 2

    def wrong(z):
        value, grad = model.logp_and_grad(z)
        grad = grad.copy()
        grad[k] += 1e-4 * max(1.0, abs(grad[k]))
        return value, grad

    report = qc.check_gradient(lambda z: wrong(z)[0], lambda z: wrong(z)[1], x,
                               var_names=model.names)
    assert not report.ok
    assert report.bad == [model.names[k]]
    assert list(report.status[0]) == ["ok"] * k + ["BAD"] + ["ok"] * (model.dim - k - 1)
    line = [row for row in str(report).splitlines() if row.startswith(model.names[k] + " ")]
    assert len(line) == 1 and line[0].endswith("BAD")
    np.testing.assert_allclose(report.numeric, right.numeric, rtol=0, atol=0)


def quartic(x):
    return -0.5 * float(x @ x) - 0.25 * float(np.sum(x ** 4))


def quartic_grad(x):
    return -x - x ** 3


def test_check_gradient_several_points_finds_a_gradient_wrong_in_one_region():
    # Wrong only where x[0] > 1, as a branch of a hand gradient may be.
    def grad(x):
        g = quartic_grad(x)
        if x[0] > 1:
            g[0] -= x[0] ** 3
        return g

    points = np.array([[0.5, -1.0, 2.0], [1.5, -1.0, 2.0]])
    report = qc.check_gradient(quartic, grad, points, var_names={"a": (), "b": (2,)})
    assert report.labels == ["a", "b[0]", "b[1]"]
    assert report.status.shape == (2, 3)
    assert list(report.status[0]) == ["ok"] * 3
    assert list(report.status[1]) == ["BAD", "ok", "ok"]
    assert report.bad == ["a"] and not report.ok
    lines = str(report).splitlines()
    assert "1 BAD" in lines[0] and "2 points" in lines[0]
    assert lines[1].split()[:2] == ["point", "coordinate"]
    assert lines[2 + 3].split()[:2] == ["1", "a"] and lines[2 + 3].endswith("BAD")
    # The numbers' columns end where their headings end.
    end = lines[1].index("rel error") + len("rel error")
    assert all(row[:end].endswith("e-%s" % row[end - 2:end]) and row[end] == " "
               for row in lines[2:])


def _fused_quartic(x):
    return quartic(x), quartic_grad(x)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(log_density=lambda x: -np.inf, grad_log_density=quartic_grad), ValueError,
     "log density at x is -inf"),
    (dict(log_density=quartic, grad_log_density=lambda x: x[:2]), ValueError,
     r"shape \(2,\) for a point of length 3"),
    (dict(log_density=quartic, grad_log_density=None), TypeError, "grad_log_density must be"),
    (dict(log_density=_fused_quartic, grad_log_density=quartic_grad, fused=True), TypeError,
     "grad_log_density must be None"),
    (dict(log_density=quartic, grad_log_density=lambda x: "slope"), TypeError,
     "array of real numbers"),
    (dict(log_density=quartic, grad_log_density=quartic_grad, x=np.zeros((2, 2, 3))),
     ValueError, "shape"),
    (dict(log_density=quartic, grad_log_density=quartic_grad, x=[0.0, np.nan, 1.0]),
     ValueError, "finite"),
    (dict(log_density=quartic, grad_log_density=quartic_grad, step=[1e-3, 1e-3]), ValueError,
     "step must be"),
    (dict(log_density=quartic, grad_log_density=quartic_grad, var_names=["a", "b"]),
     ValueError, "var_names describe 2 parameters"),
])
def test_check_gradient_refuses(kwargs, error, match):
    kwargs.setdefault("x", np.array([0.5, -1.0, 2.0]))
    with pytest.raises(error, match=match):
        qc.check_gradient(**kwargs)


# A 3-D target with known moments and no closed-form sampler shortcut:
# independent logistic distributions, location m and scale s, whose sd is
# s * pi / sqrt(3).
LOC = np.array([1.0, -2.0, 0.0])
SCALE = np.array([0.5, 1.0, 2.0])


def logistic_log_density(x):
    z = (x - LOC) / SCALE
    return float(np.sum(-z - 2.0 * np.logaddexp(0.0, -z)))


def logistic_grad(x):
    z = (x - LOC) / SCALE
    return (-1.0 + 2.0 / (1.0 + np.exp(z))) / SCALE


def _moments(idata):
    """Per coordinate: mean, sd, and their Monte Carlo standard errors (the
    sd's by the delta method from the squared deviations' ESS)."""
    draws = idata.posterior["x"].values  # chain, draw, coordinate
    mean = draws.mean(axis=(0, 1))
    sd = draws.std(axis=(0, 1))
    sq = (draws - mean) ** 2
    with warnings.catch_warnings():
        # ArviZ's numba paths warn of numba's own deprecations on Python 3.8.
        warnings.simplefilter("ignore")
        ess = np.array([arviz.ess(draws[..., k]) for k in range(draws.shape[-1])])
        ess_sq = np.array([arviz.ess(sq[..., k]) for k in range(draws.shape[-1])])
    return mean, sd, sd / np.sqrt(ess), sq.std(axis=(0, 1)) / np.sqrt(ess_sq) / (2 * sd)


def test_finite_difference_sampling_matches_the_hand_gradient_within_mcse():
    common = dict(init=LOC, draws=1000, tune=300, chains=2, cores=1, seed=11, progress=False)
    with pytest.warns(UserWarning, match=r"finite-differences.*6 extra log density calls") as seen:
        fd = qc.sample(logistic_log_density, "finite-differences", **common)
    # The warning points at the caller's line.
    assert [w.filename for w in seen if "finite-differences" in str(w.message)] == [__file__]
    hand = qc.sample(logistic_log_density, logistic_grad, **common)
    mean_fd, sd_fd, mcse_fd, mcse_sd_fd = _moments(fd)
    mean_hand, sd_hand, mcse_hand, mcse_sd_hand = _moments(hand)
    true_sd = SCALE * np.pi / np.sqrt(3.0)
    np.testing.assert_array_less(np.abs(mean_fd - LOC), 4 * mcse_fd)
    np.testing.assert_array_less(np.abs(sd_fd - true_sd), 4 * mcse_sd_fd)
    np.testing.assert_array_less(np.abs(mean_fd - mean_hand), 4 * np.hypot(mcse_fd, mcse_hand))
    np.testing.assert_array_less(np.abs(sd_fd - sd_hand), 4 * np.hypot(mcse_sd_fd, mcse_sd_hand))


def test_finite_difference_gradient_steps_inward_at_the_edge_of_the_support():
    # Closer to the edge x[0] = 0 than the central step: x[0] takes the
    # one-sided difference (exact for a linear term), x[1] the central one.
    grad = qc._gradients.FiniteDifferenceGradient(
        lambda x: 2.0 * x[0] - 0.5 * x[1] ** 2 if x[0] > 0 else -np.inf)
    x = np.array([1e-7, 1.0])
    np.testing.assert_allclose(grad(x), [2.0, -1.0], rtol=1e-8)
    np.testing.assert_array_equal(x, [1e-7, 1.0])  # the caller's point as it was


@pytest.mark.parametrize("grad, kwargs, error, match", [
    ("jaxx", {}, ValueError, "one of 'jax', 'finite-differences'; got 'jaxx'"),
    ("finite-differences", dict(fused=True), TypeError, "pass fused=False"),
    ("finite-differences", dict(init=np.zeros(101)), ValueError,
     "at most 100 parameters, but the point has 101"),
])
def test_sample_refuses_gradient_names(grad, kwargs, error, match):
    kwargs.setdefault("init", np.zeros(3))
    with pytest.raises(error, match=match):
        qc.sample(quartic, grad, draws=10, tune=10, chains=1, progress=False, **kwargs)


def test_from_jax_without_jax_names_the_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "jax", None)
    with pytest.raises(ImportError, match="pip install jax"):
        qc.from_jax(quartic)
    with pytest.raises(ImportError, match="pip install jax"):
        qc.sample(quartic, "jax", init=np.zeros(3), draws=10, chains=1, progress=False)


# The same models written with jax.numpy, for the JAX tests below.
def _jax_models():
    jnp = pytest.importorskip("jax.numpy")
    from jax.scipy.special import gammaln

    y, s2 = models.SCHOOLS_Y, models.SCHOOLS_SIGMA ** 2

    def eight_schools_noncentered(z):
        mu, log_tau, eta = z[0], z[1], z[2:]
        theta = mu + jnp.exp(log_tau) * eta
        prior_tau = -jnp.log1p(jnp.exp(2.0 * log_tau) / 25.0) + log_tau
        return (-0.5 * mu * mu / 25.0 + prior_tau - 0.5 * eta @ eta
                - 0.5 * jnp.sum((y - theta) ** 2 / s2))

    def funnel_10(z):
        v, x = z[0], z[1:]
        return -v * v / 18.0 - 0.5 * x.size * v - 0.5 * jnp.exp(-v) * (x @ x)

    fails, hours = models.PUMP_FAILURES, models.PUMP_HOURS
    n = fails.size

    def pumps(z):
        u, log_a, log_b = z[:n], z[n], z[n + 1]
        theta, a, b = jnp.exp(u), jnp.exp(log_a), jnp.exp(log_b)
        return (fails @ u - theta @ hours + n * (a * log_b - gammaln(a)) + a * jnp.sum(u)
                - b * jnp.sum(theta) - a + log_a + 0.1 * log_b - b)

    return {"eight_schools_noncentered": eight_schools_noncentered, "funnel_10": funnel_10,
            "pumps": pumps}


JAX_MODELS = ["eight_schools_noncentered", "funnel_10", "pumps"]


@needs_models
@pytest.mark.parametrize("name", JAX_MODELS)
def test_from_jax_gives_the_hand_value_and_gradient(name):
    target = qc.from_jax(_jax_models()[name])
    model = MODELS[name]
    rng = np.random.default_rng(5)
    for _ in range(3):
        x = model.init + rng.normal(0.0, 0.5, model.dim)
        value, grad = target(x)
        hand_value, hand_grad = model.logp_and_grad(x)
        assert type(value) is float and grad.dtype == np.float64 and grad.shape == (model.dim,)
        assert abs(value - hand_value) <= 1e-10 * max(1.0, abs(hand_value))
        np.testing.assert_allclose(grad, hand_grad, rtol=1e-10, atol=1e-10)
    # It pickles without the compiled function and compiles again.
    again = cloudpickle.loads(cloudpickle.dumps(target))
    assert again._compiled is None
    assert again(x)[0] == value


@needs_models
def test_jax_target_samples_the_same_in_this_process_and_in_workers():
    fn = _jax_models()["eight_schools_noncentered"]
    common = dict(init=np.zeros(10), draws=100, tune=100, chains=2, seed=3, progress=False,
                  var_names=MODELS["eight_schools_noncentered"].names, save_warmup=True)
    here = qc.sample(fn, "jax", cores=1, **common)
    workers = qc.sample(fn, "jax", cores=2, **common)
    hand = qc.sample(MODELS["eight_schools_noncentered"].logp_and_grad, fused=True, cores=1,
                     **common)
    for var in here.posterior.data_vars:
        np.testing.assert_array_equal(here.posterior[var].values, workers.posterior[var].values)
        # The hand gradient rounds differently: the paths part in the end,
        # but agree over the first iterations.
        np.testing.assert_allclose(here.warmup_posterior[var].values[:, :3],
                                   hand.warmup_posterior[var].values[:, :3], rtol=1e-6, atol=1e-9)


def _jax_quartic():
    jnp = pytest.importorskip("jax.numpy")
    return lambda x: -0.5 * x @ x - 0.25 * jnp.sum(x ** 4)


@pytest.mark.parametrize("grad", ["finite-differences", "jax"])
def test_resume_takes_the_gradient_by_name(grad, tmp_path):
    fn = _jax_quartic() if grad == "jax" else quartic
    path = str(tmp_path / "run.nc")
    common = dict(init=np.full(3, 0.5), tune=50, chains=2, cores=1, seed=4, progress=False)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "grad_log_density='finite-differences'")
        qc.sample(fn, grad, draws=20, checkpoint=path, **common)
        resumed = qc.resume(path, fn, grad, draws=60, cores=1, progress=False)
        straight = qc.sample(fn, grad, draws=60, **common)
    np.testing.assert_array_equal(resumed.posterior["x"].values, straight.posterior["x"].values)
