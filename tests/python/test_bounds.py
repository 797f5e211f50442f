"""sample(bounds=...): the chains move in an unbounded space with the
Jacobian of the map, so bounded targets come out right without a hand-made
transform; draws are on the bounded scale, the unbounded ones on request;
bounded runs checkpoint and resume bit for bit; bad bounds are refused
naming the entry."""
import math
import re

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import _core

from conftest import IGNORE_DIVERGENCES, arviz, same_run

# Five independent bounded coordinates with closed-form mean and variance.
A_TN, B_TN = -1.0, 2.0


def _phi(z):
    return math.exp(-0.5 * z * z) / math.sqrt(2 * math.pi)


def _trunc_normal_moments(a, b):
    mass = 0.5 * (math.erf(b / math.sqrt(2)) - math.erf(a / math.sqrt(2)))
    mean = (_phi(a) - _phi(b)) / mass
    var = 1 + (a * _phi(a) - b * _phi(b)) / mass - mean ** 2
    return mean, var


# name: (bounds, mean, variance)
MODELS = {
    "sigma": ((0, None), math.sqrt(2 / math.pi), 1 - 2 / math.pi),  # half-normal
    "p": ((0, 1), 0.4, 0.04),                                        # Beta(2, 3)
    "lam": ((0, None), 0.5, 0.25),                                   # exponential, rate 2
    "z": ((A_TN, B_TN),) + _trunc_normal_moments(A_TN, B_TN),        # truncated normal
    "g": ((0, None), 3.0, 3.0),                                      # Gamma(3, 1)
}
VAR_NAMES = {name: None for name in MODELS}
LOW = np.array([0.0, 0.0, 0.0, A_TN, 0.0])
HIGH = np.array([np.inf, 1.0, np.inf, B_TN, np.inf])


def log_density(x):
    sigma, p, lam, z, g = x
    return (-0.5 * sigma ** 2 + math.log(p) + 2 * math.log1p(-p) - 2 * lam - 0.5 * z ** 2
            + 2 * math.log(g) - g)


def grad_log_density(x):
    sigma, p, lam, z, g = x
    return np.array([-sigma, 1 / p - 2 / (1 - p), -2.0, -z, 2 / g - 1])


# Near the bounds: a shared start's jitter is drawn in the unbounded space.
INIT = np.array([0.05, 0.98, 0.3, 1.9, 2.0])


def bounded_run(method="nuts", **kwargs):
    args = dict(init=INIT, draws=600, tune=300, chains=4, seed=11, method=method,
                var_names=VAR_NAMES, bounds={n: m[0] for n, m in MODELS.items()},
                progress=False, cores=1)
    args.update(kwargs)
    return quorvel_chains.sample(log_density, grad_log_density, **args)


@pytest.fixture(scope="module", params=["nuts", "mala"])
def moment_run(request):
    draws = 600 if request.param == "nuts" else 3000
    return bounded_run(request.param, draws=draws, tune=500, keep_unconstrained=True)


def test_closed_form_moments_within_their_monte_carlo_errors(moment_run):
    for name, (_, mean, var) in MODELS.items():
        x = moment_run.posterior[name]
        values = x.values
        lo, hi = MODELS[name][0]
        assert np.all(values > (lo if lo is not None else -np.inf))
        assert np.all(values < (hi if hi is not None else np.inf))
        for terms, truth, what in ((x, mean, "mean"), ((x - mean) ** 2, var, "variance")):
            estimate = float(terms.mean())
            mcse = float(arviz.mcse(terms.to_dataset(name="t"), method="mean")["t"])
            assert abs(estimate - truth) < 4.5 * mcse, (name, what, estimate, truth, mcse)


def test_draws_are_the_inverse_map_of_the_unconstrained_ones(moment_run):
    free = moment_run[quorvel_chains._store.UNCONSTRAINED_GROUP]
    flat = np.stack([free[n].values for n in MODELS], axis=-1).reshape(-1, len(MODELS))
    kept = np.stack([moment_run.posterior[n].values for n in MODELS], axis=-1).reshape(
        -1, len(MODELS))
    np.testing.assert_array_equal(_core.box_map(flat, LOW, HIGH, False), kept)
    assert free["sigma"].dims == moment_run.posterior["sigma"].dims
    # lp is the density the chains ran on: the target's plus the log-Jacobian.
    lp = moment_run.sample_stats["lp"].values.reshape(-1)
    log_jac = flat[:, [0, 2, 4]].sum(axis=1) + np.sum(
        np.log(HIGH[[1, 3]] - LOW[[1, 3]]) + flat[:, [1, 3]]
        - 2 * np.logaddexp(0, flat[:, [1, 3]]), axis=1)
    np.testing.assert_allclose(lp, [log_density(x) for x in kept] + log_jac, atol=1e-8)


def test_without_keep_unconstrained_there_is_no_such_group():
    idata = bounded_run(draws=20, tune=20, chains=1)
    assert quorvel_chains._store.UNCONSTRAINED_GROUP not in idata.groups()


def test_bounds_of_none_are_the_unbounded_run():
    def normal(x):
        return -0.5 * float(x @ x)

    def normal_grad(x):
        return -x

    args = dict(init=np.zeros(2), draws=30, tune=30, chains=2, seed=3, progress=False, cores=1)
    same_run(quorvel_chains.sample(normal, normal_grad, **args),
             quorvel_chains.sample(normal, normal_grad, bounds=[(None, None)] * 2, **args))


@pytest.mark.parametrize("method", ["nuts", "rwmh"])
def test_a_bounded_run_resumes_bit_for_bit(tmp_path, method):
    args = dict(bounds=[m[0] for m in MODELS.values()], var_names=None,
                keep_unconstrained=True, method=method, chains=2, tune=40)
    whole = bounded_run(draws=60, **args)
    path = tmp_path / "run.nc"
    bounded_run(draws=25, checkpoint=path, **args)
    resumed = quorvel_chains.resume(path, log_density, grad_log_density, draws=60, cores=1,
                                    progress=False)
    same_run(whole, resumed)
    group = quorvel_chains._store.UNCONSTRAINED_GROUP
    np.testing.assert_array_equal(whole[group]["x"].values, resumed[group]["x"].values)


@pytest.mark.filterwarnings(IGNORE_DIVERGENCES)
def test_a_warm_start_needs_the_earlier_runs_bounds():
    earlier = bounded_run(draws=20, tune=60, chains=2)
    again = bounded_run(draws=20, tune=0, chains=2, init=None, warm_start=earlier)
    assert np.all(again.posterior["p"].values < 1)
    other = {n: m[0] for n, m in MODELS.items()}
    other["z"] = (-2.0, 2.0)
    for bounds in (other, None):
        with pytest.raises(ValueError, match="the earlier chain ran with (other bounds than "
                                             "this one's|bounds, this one has none)"):
            bounded_run(draws=5, tune=0, chains=2, init=INIT, warm_start=earlier,
                        bounds=bounds)


@pytest.mark.parametrize("kwargs, message", [
    (dict(bounds={"p": (1, 0)}), "bounds of p are (1.0, 0.0): the lower bound must lie below"),
    (dict(bounds={"p": (0, 0)}), "bounds of p are (0.0, 0.0)"),
    (dict(bounds={"sigma": (float("nan"), None)}), "bounds of sigma are (nan, inf): NaN"),
    (dict(bounds={"tau": (0, None)}), "bounds['tau']: there is no variable 'tau'"),
    (dict(bounds={"p": 0.5}), "bounds['p'] must be a pair (low, high)"),
    (dict(bounds={"p": ("a", 1)}), "bounds['p']: the lower bound must be a number"),
    (dict(bounds=[(0, None)] * 4, var_names=None), "one (low, high) pair per coordinate: "
                                                   "the point has 5, bounds has 4"),
    (dict(bounds={"p": (0, 1)}, var_names=None), "bounds given by variable name need var_names"),
    (dict(bounds="positive"), "bounds must be None, a list of (low, high) pairs"),
    (dict(init=np.array([-0.5, 0.5, 0.3, 0.0, 2.0])), "init for chain 0: sigma is -0.5, not "
                                                      "strictly inside its bounds (0.0, inf)"),
    (dict(init=np.array([0.5, 1.0, 0.3, 0.0, 2.0])), "init for chain 0: p is 1.0, not strictly"),
    (dict(init=np.tile([0.5, 0.5, 0.3, 2.5, 2.0], (2, 1)), chains=2),
     "init for chain 0: z is 2.5"),
    (dict(bounds=None, keep_unconstrained=True), "give bounds with it"),
])
def test_refusals_name_the_entry(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        bounded_run(draws=5, tune=5, **kwargs)


def test_per_entry_bounds_of_a_vector_variable():
    idata = quorvel_chains.sample(
        lambda x: -0.5 * float(x @ x), lambda x: -x, init=np.array([0.5, -0.5, 0.0]),
        var_names={"v": 3}, bounds={"v": ([0, None, -1], [None, 0, 1])}, draws=50, tune=50,
        chains=1, seed=2, progress=False)
    v = idata.posterior["v"].values
    assert np.all(v[..., 0] > 0) and np.all(v[..., 1] < 0)
    assert np.all(np.abs(v[..., 2]) < 1)
    with pytest.raises(ValueError, match=re.escape("bounds['v']: the upper bound has shape "
                                                   "(2,), but the variable has shape (3,)")):
        quorvel_chains.sample(lambda x: 0.0, lambda x: 0 * x, init=np.array([0.5, -0.5, 0.0]),
                              var_names={"v": 3}, bounds={"v": (0, [1, 2])}, draws=5)


@pytest.mark.parametrize("edit, message", [
    (lambda c: c["bounds"]["upper"].__setitem__(1, 2.0), "chain 0: the state's upper_bounds"),
    (lambda c: c.pop("bounds"), "without 'bounds'"),
    (lambda c: c["bounds"]["lower"].pop(), "'lower' must be 5 finite numbers or None"),
], ids=["other_upper_bound", "no_bounds", "short_lower_bounds"])
def test_a_checkpoint_whose_bounds_do_not_fit_is_refused(tmp_path, edit, message):
    import json

    import h5py
    path = tmp_path / "run.nc"
    bounded_run(draws=5, tune=5, chains=1, checkpoint=path, keep_unconstrained=True)
    with h5py.File(path, "r+") as f:
        config = json.loads(f.attrs["config"])
        edit(config)
        f.attrs["config"] = json.dumps(config)
    with pytest.raises(ValueError, match=re.escape(message)):
        quorvel_chains.resume(path, log_density, grad_log_density, cores=1, progress=False)
