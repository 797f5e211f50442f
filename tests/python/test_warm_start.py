"""quorvel_chains: runs that go on from earlier ones. A finished run extended
with resume(draws=...) is the longer run; a warm start begins from an
earlier run's step sizes and metrics; a refused start point is drawn again."""
import re
import warnings

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import _sample, _store

from conftest import IGNORE_DIVERGENCES, GAUSS_2D, arviz, assert_moments, same_run


class Counted:
    """GAUSS_2D as a fused target, counting its calls (one per gradient
    evaluation, or per value-only check)."""

    def __init__(self, fail_after=None):
        self.calls = 0
        self.fail_after = fail_after

    def __call__(self, x):
        self.calls += 1
        if self.fail_after is not None and self.calls > self.fail_after:
            raise RuntimeError("the target failed")
        return GAUSS_2D.log_density(x), GAUSS_2D.grad_log_density(x)


def run(target=None, **kwargs):
    args = dict(init=np.zeros(2), draws=60, tune=80, chains=2, seed=5, progress=False,
                cores=1, fused=True)
    args.update(kwargs)
    return quorvel_chains.sample(target or Counted(), **args)


# ---------------------------------------------------------------------------
# Extending a finished run


@pytest.mark.parametrize("cores", [1, 2])
def test_extending_a_finished_run_gives_the_longer_run_without_a_second_warmup(tmp_path,
                                                                              cores):
    path = tmp_path / "run.nc"
    run(cores=cores, checkpoint=path)
    counted = Counted()
    extended = quorvel_chains.resume(path, counted, fused=True, draws=150, progress=False,
                                     cores=cores)
    longer = run(cores=cores, draws=150)
    same_run(extended, longer)
    # The file says so too, and reads back as the longer run.
    again = _store.read_checkpoint(path)
    assert again.draws == 150 and again.n_kept_min() == 150
    if cores == 1:
        # Only the new draws' gradients, and the check of each chain's saved
        # log density.
        new = longer.sample_stats["n_grad_evals"].values[:, 60:].sum()
        assert counted.calls == new + 2
    with pytest.raises(ValueError, match="draws=100 is fewer than the 150 draws the file "
                                         "already holds"):
        quorvel_chains.resume(path, Counted(), fused=True, draws=100, progress=False)


# ---------------------------------------------------------------------------
# Warm starts


@pytest.fixture(scope="module")
def earlier(tmp_path_factory):
    """A dense-metric run of GAUSS_2D, as returned, read back from netCDF,
    and as its checkpoint file."""
    directory = tmp_path_factory.mktemp("earlier")
    path = directory / "run.nc"
    idata = run(tune=300, draws=20, mass_matrix="dense", checkpoint=path)
    idata.to_netcdf(str(directory / "idata.nc"))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        back = arviz.from_netcdf(str(directory / "idata.nc"))
    return {"idata": idata, "netcdf": back, "checkpoint": path}


@pytest.mark.parametrize("source", ["idata", "netcdf", "checkpoint"])
def test_a_warm_start_begins_with_the_earlier_step_sizes_and_metrics(earlier, source):
    # Three chains from two: the third starts as the first did.
    warm = run(warm_start=earlier[source], tune=0, draws=400, chains=3, mass_matrix="dense",
               seed=9)
    adapted = earlier["idata"].adaptation
    steps = adapted["step_size"].values
    np.testing.assert_array_equal(warm.sample_stats["step_size"].values[:, 0],
                                  steps[[0, 1, 0]])
    # With no warmup the metric is the earlier one to the bit.
    for c, e in enumerate([0, 1, 0]):
        np.testing.assert_array_equal(warm.adaptation["inv_metric"].values[c],
                                      adapted["inv_metric"].values[e])
    assert_moments(warm.posterior["x"].values.reshape(-1, 2), GAUSS_2D)
    if source != "idata":
        same_run(warm, run(warm_start=earlier["idata"], tune=0, draws=400, chains=3,
                           mass_matrix="dense", seed=9))


@pytest.mark.parametrize("earlier_method, method", [("nuts", "nuts-local"),
                                                    ("nuts-local", "nuts")])
def test_the_two_metric_methods_warm_start_from_each_other(tmp_path, earlier_method, method):
    path = tmp_path / "earlier.nc"
    first = run(method=earlier_method, tune=200, draws=20, checkpoint=path)
    for source in (first, path):
        warm = run(method=method, warm_start=source, tune=0, draws=300, seed=9)
        assert warm.posterior.attrs["method"] == method
        # No warmup: the earlier step sizes and metrics, to the bit.
        np.testing.assert_array_equal(warm.sample_stats["step_size"].values[:, 0],
                                      first.adaptation["step_size"].values)
        np.testing.assert_array_equal(warm.adaptation["inv_metric"].values,
                                      first.adaptation["inv_metric"].values)
        assert list(warm.sample_stats.attrs["metric_kind"]) == \
            list(first.sample_stats.attrs["metric_kind"])
        assert ("step_halvings" in warm.sample_stats) == (method == "nuts-local")
        assert_moments(warm.posterior["x"].values.reshape(-1, 2), GAUSS_2D)


@pytest.mark.parametrize("tune", [None, 40], ids=["default", "tune-40"])
def test_a_warm_start_keeps_the_earlier_metric_and_settles_the_step_only_when_told(earlier,
                                                                                  tune):
    warm = quorvel_chains.sample(Counted(), fused=True, warm_start=earlier["idata"], tune=tune,
                                 draws=500, chains=2, seed=3, progress=False, cores=1)
    assert warm.posterior.attrs["tune"] == (_sample.WARM_START_TUNE if tune is None else tune)
    assert_moments(warm.posterior["x"].values.reshape(-1, 2), GAUSS_2D)
    adapted = earlier["idata"].adaptation
    np.testing.assert_array_equal(warm.adaptation["inv_metric"].values,
                                  adapted["inv_metric"].values)
    same_step = np.array_equal(warm.adaptation["step_size"].values, adapted["step_size"].values)
    assert same_step == (tune is None)


@pytest.mark.parametrize("fail_after", [0, 30], ids=["before-any-iteration", "mid-warmup"])
def test_a_warm_started_run_checkpoints_and_resumes_bit_for_bit(earlier, tmp_path,
                                                               fail_after):
    path = tmp_path / "warm.nc"
    with pytest.raises(RuntimeError, match="the target failed"):
        run(Counted(fail_after), warm_start=earlier["checkpoint"], tune=50, checkpoint=path)
    states = _store.read_checkpoint(path).states
    assert all(s["warm_start"] == 1 for s in states)
    if fail_after == 0:
        # The states saved before the first iteration carry the warm step.
        assert [s["step_size"] for s in states] == \
            list(earlier["idata"].adaptation["step_size"].values)
    resumed = quorvel_chains.resume(path, Counted(), fused=True, progress=False)
    same_run(resumed, run(warm_start=earlier["checkpoint"], tune=50))


def test_refusals_of_a_warm_start(earlier, tmp_path):
    hmc = run(method="hmc", draws=5, tune=5)
    unstarted = tmp_path / "unstarted.nc"
    with pytest.raises(RuntimeError):
        run(Counted(0), checkpoint=unstarted)
    cases = [
        (dict(warm_start=earlier["idata"], method="hmc"), ValueError,
         "method 'hmc' keeps no metric"),
        (dict(warm_start=hmc), ValueError, "no 'adaptation' group .* \\(method 'hmc' here\\)"),
        (dict(warm_start=earlier["idata"], init=np.zeros(3)), ValueError,
         "the earlier run's chains have 2 parameters, but the initial point has length 3"),
        (dict(warm_start=earlier["idata"], step_size=0.5), ValueError,
         "step_size cannot be set"),
        (dict(warm_start=5), TypeError, "warm_start must be an InferenceData"),
        (dict(warm_start=unstarted), ValueError, "chain 0 of the checkpoint file .* has not "
                                                 "started"),
        (dict(init=None), TypeError, "needs init, or warm_start"),
    ]
    for kwargs, error, match in cases:
        target = Counted()
        with pytest.raises(error, match=match):
            run(target, **kwargs)
        assert target.calls == 0, kwargs


# ---------------------------------------------------------------------------
# Start points where the log density is not finite


class HalfPlane:
    """GAUSS_2D cut to x[0] > 1: -inf on the rest (half the jittered starts
    around (1, 0))."""

    def log_density(self, x):
        return GAUSS_2D.log_density(x) if x[0] > 1.0 else -np.inf

    def grad_log_density(self, x):
        return GAUSS_2D.grad_log_density(x)


def half_plane_run(method, **kwargs):
    target = HalfPlane()
    args = dict(init=np.array([1.0, 0.0]), draws=30, tune=30, chains=6, seed=4, progress=False,
                cores=1, method=method)
    args.update(kwargs)
    return quorvel_chains.sample(target.log_density, target.grad_log_density, **args)


RETRY_WARNING = (r"^the log density is not finite at the start points? of chains? ([0-9, ]+); "
                 r"(it|they) started again from (a fresh point|fresh points) of init: "
                 r"(chain \d+ after \d+ retr(y|ies)(, )?)+\.$")


# NUTS trajectories that cross the cut count as divergences.
@pytest.mark.filterwarnings(IGNORE_DIVERGENCES)
@pytest.mark.parametrize("method", ["nuts", "mala"])
def test_starts_where_the_log_density_is_not_finite_are_drawn_again(method):
    with pytest.warns(UserWarning, match=RETRY_WARNING) as record:
        first = half_plane_run(method)
    retried = [w for w in record if re.match(RETRY_WARNING, str(w.message))]
    assert len(retried) == 1 and retried[0].category is UserWarning
    named = re.match(RETRY_WARNING, str(retried[0].message)).group(1)
    assert len(named.split(", ")) >= 1
    assert np.all(first.posterior["x"].values[..., 0] > 1.0)
    # The same seed gives the same starts, in this process or in workers.
    with pytest.warns(UserWarning, match=RETRY_WARNING):
        same_run(first, half_plane_run(method, cores=2))
    # A callable init is called again with the chain's generator.
    with pytest.warns(UserWarning, match=RETRY_WARNING):
        half_plane_run(method, init=lambda rng: np.array([1.0, 0.0]) + rng.uniform(-1, 1, 2))


@pytest.mark.parametrize("kwargs,match", [
    # Points given one per chain are the user's: refused as they are.
    (dict(init=np.array([[2.0, 0.0], [0.0, 0.0]]), chains=2),
     "chain 1: .*log density at the initial point is"),
    # A shared point without jitter has no other point to offer.
    (dict(jitter=0.0, init=np.array([0.5, 0.0])), r"chain \d: .*log density at the initial point"),
    (dict(init=np.array([-5.0, 0.0])), r"tried 100 start points"),
])
def test_starts_that_cannot_be_drawn_again_are_refused(kwargs, match):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        # The checks after the run may find it short; that is not a fault here.
        warnings.simplefilter("ignore", quorvel_chains.SamplingWarning)
        with pytest.raises(ValueError, match=match):
            half_plane_run("nuts", **kwargs)
