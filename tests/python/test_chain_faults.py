"""quorvel_chains on targets and settings that used to give silent wrong or
runaway runs: a gradient that is not finite (or not written) where the log
density is, and a dense mass matrix estimated from too few warmup draws."""
import functools
import warnings

import numpy as np
import pytest

import quorvel_chains

from conftest import IGNORE_DIVERGENCES

GRADIENT_METHODS = [m for m, (needs_grad, _) in quorvel_chains.METHODS.items() if needs_grad]


def run(log_density, grad=None, method="hmc", **kwargs):
    args = dict(init=np.zeros(2), draws=60, tune=40, chains=1, method=method, seed=3,
                progress=False, cores=1)
    args.update(kwargs)
    return quorvel_chains.sample(log_density, grad, **args)


# ---------------------------------------------------------------------------
# A gradient that is not finite where the log density is

# A standard normal whose gradient's entry 1 is NaN (or, compiled, left
# unwritten) to the right of x0 = 0.3, which every method reaches within a
# few iterations from the origin. The log density stays finite there.
def bad_lp(x):
    return -0.5 * float(x @ x)


def bad_grad(x):
    g = -np.asarray(x, dtype=float)
    if x[0] > 0.3:
        g[1] = np.nan
    return g


def bad_fused(x):
    return bad_lp(x), bad_grad(x)


# Outside the half-plane x0 > -0.5 the log density is -inf or NaN and the
# gradient NaN: a support boundary, not a fault.
def bounded_lp(x):
    if x[0] <= -0.5:
        return -np.inf if x[1] < 0 else np.nan
    return -0.5 * float(x @ x)


def bounded_grad(x):
    return np.full(2, np.nan) if x[0] <= -0.5 else -np.asarray(x, dtype=float)


def bounded_fused(x):
    return bounded_lp(x), bounded_grad(x)


@functools.lru_cache(maxsize=None)
def _numba_targets():
    numba = pytest.importorskip("numba")

    @numba.njit
    def nan_grad(x, grad):
        grad[0] = -x[0]
        grad[1] = np.nan if x[0] > 0.3 else -x[1]
        return -0.5 * (x[0] * x[0] + x[1] * x[1])

    @numba.njit
    def unwritten_grad(x, grad):
        grad[0] = -x[0]
        if x[0] <= 0.3:
            grad[1] = -x[1]
        return -0.5 * (x[0] * x[0] + x[1] * x[1])

    @numba.njit
    def bounded(x, grad):
        if x[0] <= -0.5:
            # The gradient is left unwritten outside the support.
            return -np.inf
        grad[0] = -x[0]
        grad[1] = -x[1]
        return -0.5 * (x[0] * x[0] + x[1] * x[1])

    return {
        "numba-nan": quorvel_chains.numba_target(nan_grad, 2),
        "numba-unwritten": quorvel_chains.numba_target(unwritten_grad, 2),
        "numba-bounded": quorvel_chains.numba_target(bounded, 2),
    }


def target_args(form, kind):
    """(log_density, grad, fused) of the faulty ("bad") or bounded target."""
    if form == "separate":
        return (bad_lp, bad_grad, False) if kind == "bad" else (bounded_lp, bounded_grad, False)
    if form == "fused":
        return (bad_fused, None, True) if kind == "bad" else (bounded_fused, None, True)
    return _numba_targets()[form if kind == "bad" else "numba-bounded"], None, False


GRADIENT_MESSAGE = (r"^chain 0: The target's gradient is not finite at the point \[[^]]*\], "
                    r"where its log density is finite \([^)]*\): entry 1 is nan\. Outside the "
                    r"support return a log density of -inf")


@pytest.mark.parametrize("form", ["separate", "fused", "numba-nan", "numba-unwritten"])
@pytest.mark.parametrize("method", GRADIENT_METHODS)
def test_a_gradient_not_finite_where_the_log_density_is_stops_every_method(method, form):
    log_density, grad, fused = target_args(form, "bad")
    with pytest.raises(ValueError, match=GRADIENT_MESSAGE) as info:
        run(log_density, grad, method, fused=fused)
    # The point named is one where the gradient is bad.
    point = [float(v) for v in str(info.value).split("[")[1].split("]")[0].split(",")]
    assert point[0] > 0.3


@pytest.mark.filterwarnings(IGNORE_DIVERGENCES)
@pytest.mark.parametrize("form", ["separate", "fused", "numba-bounded"])
@pytest.mark.parametrize("method", GRADIENT_METHODS)
def test_a_nan_gradient_outside_the_support_is_no_fault(method, form):
    log_density, grad, fused = target_args(form, "bounded")
    # Started at the boundary's side, every method proposes points beyond it.
    idata = run(log_density, grad, method, fused=fused, init=np.array([-0.3, 0.0]), draws=100)
    x = idata.posterior["x"].values
    assert np.all(x[..., 0] > -0.5)
    assert np.any(np.diff(x[0, :, 0]) != 0)


# ---------------------------------------------------------------------------
# A dense mass matrix from too few warmup draws

def std_normal(x):
    return -0.5 * float(x @ x)


def std_normal_grad(x):
    return -x


# 60 tuning iterations have one metric window, of 45 draws: too few for a
# dense estimate in 30 dimensions, enough in 20.
FALLBACK_MESSAGE = (r"^mass_matrix='dense': chains 0, 1 estimated their mass matrices from a "
                    r"warmup window of only 45 draws for 30 parameters, too few for a dense "
                    r"estimate, and use a diagonal one instead\. Use a longer tune for a dense "
                    r"mass matrix, or mass_matrix='diag'\.$")


def dense_run(dim, **kwargs):
    return run(std_normal, std_normal_grad, "nuts", init=np.full(dim, 0.2), tune=60, draws=20,
               chains=2, mass_matrix="dense", **kwargs)


def test_a_dense_mass_matrix_from_too_few_draws_falls_back_to_the_diagonal_and_warns(tmp_path):
    path = tmp_path / "run.nc"
    with pytest.warns(UserWarning, match=FALLBACK_MESSAGE):
        idata = dense_run(30, checkpoint=path)
    for c in range(2):
        inv_mass = idata.sample_stats.attrs["inv_mass_matrix_chain_%d" % c]
        assert inv_mass.shape == (30,)
        assert 0.3 < inv_mass.min() and inv_mass.max() < 3.0
    # The checkpoint keeps it: the resumed run says so too.
    with pytest.warns(UserWarning, match=FALLBACK_MESSAGE):
        quorvel_chains.resume(path, std_normal, std_normal_grad, draws=30, progress=False,
                              cores=1, checkpoint=None)


@pytest.mark.parametrize("dim,mass_matrix", [(20, "dense"), (30, "diag")])
def test_windows_long_enough_or_a_diagonal_mass_matrix_give_no_warning(dim, mass_matrix):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        # The checks after the run may find it short; that is not a fault here.
        warnings.simplefilter("ignore", quorvel_chains.SamplingWarning)
        idata = run(std_normal, std_normal_grad, "nuts", init=np.full(dim, 0.2), tune=60,
                    draws=20, chains=2, mass_matrix=mass_matrix)
    shape = (dim * dim,) if mass_matrix == "dense" else (dim,)
    assert idata.sample_stats.attrs["inv_mass_matrix_chain_0"].shape == shape
