"""Shared targets, sampler descriptions and helpers for the module tests."""
import warnings

import numpy as np
import pytest

import quorvel

with warnings.catch_warnings():
    # ArviZ may announce API changes on import; that is not our concern here.
    warnings.simplefilter("ignore")
    import arviz


class Gaussian:
    """A correlated normal target with known moments."""

    def __init__(self, mean, cov):
        self.mean = np.asarray(mean, dtype=float)
        self.cov = np.asarray(cov, dtype=float)
        self.prec = np.linalg.inv(self.cov)

    def log_density(self, x):
        d = x - self.mean
        return -0.5 * d @ self.prec @ d

    def grad_log_density(self, x):
        return -self.prec @ (x - self.mean)


GAUSS_2D = Gaussian([1.0, -2.0], [[1.0, 0.8], [0.8, 2.0]])


def std_normal(x):
    return -0.5 * float(x @ x)


def std_normal_grad(x):
    return -x


# Constructor parameters in positional order, per class.
CTOR_ORDER = {
    "RWMH": ["x0", "n_burnin", "n_samples", "seed", "scale", "precond"],
    "MALA": ["x0", "n_burnin", "n_samples", "seed", "scale", "precond"],
    "HMC": ["x0", "n_burnin", "n_samples", "seed", "n_leap", "scale", "precond"],
    "NUTS": ["x0", "n_burnin", "n_samples", "n_adapt", "seed", "target_accept",
             "max_tree_depth", "gamma", "t0", "kappa", "scale", "precond"],
}

STATE_LEN = {"RWMH": 8, "MALA": 8, "HMC": 9, "NUTS": 13}

ALL = ["RWMH", "MALA", "HMC", "NUTS"]
GRADIENT = ["MALA", "HMC", "NUTS"]
COPYING = ["RWMH", "MALA", "HMC"]  # runs that leave the object's generator alone


def make(name, **kwargs):
    return getattr(quorvel, name)(**kwargs)


def run(sampler, log_density=std_normal, grad=std_normal_grad, **kwargs):
    """Calls sample with the argument shape of any class."""
    return sampler.sample(log_density, grad, **kwargs)


def ess(values):
    """Effective sample size of one chain of values, from ArviZ."""
    return float(arviz.ess(np.asarray(values, dtype=float)[None, :]))


def assert_moments(draws, target, z=4.5):
    """Every mean and covariance entry within z Monte Carlo standard errors of
    the truth. Each moment gets the effective sample size of its own terms:
    an antithetic chain can estimate means well and variances badly."""
    n = draws.shape[1]
    centred = draws - target.mean
    checks = [(draws[:, i], target.mean[i], "mean %d" % i) for i in range(n)]
    checks += [(centred[:, i] * centred[:, j], target.cov[i, j], "cov %d%d" % (i, j))
               for i in range(n) for j in range(i, n)]
    for terms, truth, what in checks:
        mcse = terms.std() / np.sqrt(max(ess(terms), 10.0))
        assert abs(terms.mean() - truth) < z * mcse, (what, terms.mean(), truth, mcse)


@pytest.fixture(params=ALL)
def name(request):
    return request.param


@pytest.fixture(params=GRADIENT)
def gradient_name(request):
    return request.param


@pytest.fixture
def state_calls(monkeypatch):
    """state_calls(n): chunks of n iterations, and the counts of chains made
    from a saved state and of states taken, as the run goes."""
    def start(chunk):
        from quorvel_chains import _core, _sample
        monkeypatch.setattr(_sample, "FIRST_CHUNK", chunk)
        monkeypatch.setattr(_sample, "MAX_CHUNK", chunk)
        calls = {"from_state": 0, "get_state": 0}
        from_state, get_state = _core.Chain.from_state, _core.Chain.get_state

        def counted_from_state(state):
            calls["from_state"] += 1
            return from_state(state)

        def counted_get_state(chain):
            calls["get_state"] += 1
            return get_state(chain)

        monkeypatch.setattr(_core.Chain, "from_state", staticmethod(counted_from_state))
        monkeypatch.setattr(_core.Chain, "get_state", counted_get_state)
        return calls

    return start


def same_run(a, b):
    """Two runs' draws and every statistic equal, bit for bit."""
    np.testing.assert_array_equal(a.posterior["x"].values, b.posterior["x"].values)
    for name in a.sample_stats.data_vars:
        np.testing.assert_array_equal(a.sample_stats[name].values, b.sample_stats[name].values)


# The warning of draws after warmup that diverged, left out of tests whose
# targets diverge by design (a hard boundary, a step far too large) and are
# about something else.
IGNORE_DIVERGENCES = (r"ignore:\d+ of \d+ draws after warmup diverged:"
                      "quorvel_chains.SamplingWarning")
DIVERGENCE_WARNING = r"^\d+ of \d+ draws after warmup diverged \(\d[\d.]*%\)\."


def noting_divergences(sample, *args, **kwargs):
    """sample(*args, **kwargs), checked to warn of divergences after warmup
    exactly when a draw diverged, with no other warning of the run's but
    the other checks' (a short run's ESS, say)."""
    import re
    import warnings
    from quorvel_chains import SamplingWarning
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        idata = sample(*args, **kwargs)
    # A ResourceWarning is the garbage collector's report on an earlier
    # test's objects, which it may finalise while this one runs.
    caught = [w for w in caught if not issubclass(w.category, ResourceWarning)]
    told = [w for w in caught if re.match(DIVERGENCE_WARNING, str(w.message))]
    assert all(w.category is SamplingWarning for w in told)
    others = [w for w in caught if w not in told and w.category is not SamplingWarning]
    assert not others, [str(w.message) for w in others]
    diverging = idata.sample_stats["diverging"].values if "diverging" in idata.sample_stats \
        else np.zeros(1, dtype=bool)
    assert len(told) == int(diverging.any()), [str(w.message) for w in told]
    if told:
        assert str(told[0].message).startswith("%d of %d " % (diverging.sum(), diverging.size))
    return idata


# A 3-D funnel: v ~ N(0, 1.5^2), each theta ~ N(0, exp(v)), in its centred
# form; its neck, at small v, is far narrower than a step that suits its
# mouth, so runs of it diverge.
FUNNEL_D = 3


def funnel(x):
    v, theta = x[0], x[1:]
    return -v ** 2 / 4.5 - 0.5 * np.exp(-v) * theta @ theta - 0.5 * FUNNEL_D * v


def funnel_grad(x):
    v, theta = x[0], x[1:]
    return np.concatenate([[-v / 2.25 + 0.5 * np.exp(-v) * theta @ theta - 0.5 * FUNNEL_D],
                           -np.exp(-v) * theta])


# The first test after which the process's Ctrl-C handling was not as a
# fresh interpreter has it: a run that leaves its handler installed would
# leave every later Ctrl-C without effect, in the tests and in a user's
# session alike.
_CTRL_C_CHANGED_BY = []


@pytest.fixture(autouse=True)
def _ctrl_c_left_as_found(request):
    yield
    import signal
    from quorvel_chains import _interrupt
    handler = signal.getsignal(signal.SIGINT)
    if ((handler is not signal.default_int_handler or _interrupt._active is not None)
            and not _CTRL_C_CHANGED_BY):
        _CTRL_C_CHANGED_BY.append("%s (SIGINT handler %r, active run %r)"
                                  % (request.node.nodeid, handler, _interrupt._active))


@pytest.fixture
def ctrl_c_as_found():
    """For tests that press Ctrl-C: fails at once, naming the culprit, rather
    than waiting for a run that a Ctrl-C can no longer stop."""
    import signal
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler, (
        "Ctrl-C handling was changed by an earlier test: %s" % _CTRL_C_CHANGED_BY)
