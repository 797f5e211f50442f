"""quorvel_chains: sampling to a precision. The run goes on past its first
chunk to the draws its targets need, decided from the draws before, as the
continuation of one run: the result is the plain run of that many draws, it
meets its targets when it says so, resumes exactly from a checkpoint, and
keeps the ranks of a true value uniform."""
import math
import re
import warnings

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import Precision

from conftest import arviz, same_run

# Standard deviations of an independent Gaussian: scales apart, so a metric
# must be learnt and parameters differ in ESS per draw.
SDS = np.array([1.0, 5.0, 0.2])


def gaussian(x):
    z = x / SDS
    return -0.5 * float(z @ z), -z / SDS


def run(until=Precision(ess=400), **kwargs):
    args = dict(init=np.zeros(3), draws=60, tune=150, chains=2, seed=3, progress=False,
                cores=1, fused=True, until=until)
    args.update(kwargs)
    return quorvel_chains.sample(gaussian, **args)


# ---------------------------------------------------------------------------
# Targets met, and checked independently


@pytest.mark.parametrize("precision", [
    Precision(ess=400),
    Precision(mcse_sd=0.04),
    Precision(ess=150, rhat=1.01, steps=1),
], ids=["ess", "mcse_sd", "ess+rhat"])
def test_met_targets_hold_on_the_returned_draws_by_arviz(precision):
    with warnings.catch_warnings():
        warnings.filterwarnings("error", message="until=Precision")
        idata = run(until=precision)
    attrs = idata.sample_stats.attrs
    n = idata.posterior.sizes["draw"]
    assert attrs["precision_met"] == 1
    assert attrs["precision_draws"] == n
    steps = list(attrs["precision_steps"])
    assert steps[0] == 60 and steps[-1] == n and len(steps) <= precision.steps + 1
    # The first chunk alone was not enough: the run went on.
    assert n > 60
    post = idata.posterior["x"]
    if precision.ess is not None:
        for method in ("bulk", "tail"):
            ess = arviz.ess(idata, method=method)["x"].values
            assert ess.min() >= precision.ess, (method, ess)
        assert attrs["precision_ess"] == pytest.approx(min(
            arviz.ess(idata, method=m)["x"].values.min() for m in ("bulk", "tail")))
    if precision.mcse_sd is not None:
        ratio = arviz.mcse(idata, method="mean")["x"].values / post.std(
            ("chain", "draw"), ddof=1).values
        assert ratio.max() <= precision.mcse_sd
    if precision.rhat is not None:
        assert arviz.rhat(idata)["x"].values.max() <= precision.rhat
    for name, value in precision.targets().items():
        assert attrs["precision_target_%s" % name] == value


def test_the_run_is_the_plain_run_of_as_many_draws_whatever_the_cores():
    """Extending continues the chains bit for bit: nothing is re-run, and
    the decisions read the same draws on one core or two."""
    one = run(cores=1)
    two = run(cores=2)
    same_run(one, two)
    assert dict(one.sample_stats.attrs).keys() == dict(two.sample_stats.attrs).keys()
    np.testing.assert_array_equal(one.sample_stats.attrs["precision_steps"],
                                  two.sample_stats.attrs["precision_steps"])
    plain = run(until=None, draws=int(one.sample_stats.attrs["precision_draws"]))
    same_run(one, plain)
    assert "precision_met" not in plain.sample_stats.attrs


@pytest.mark.parametrize("precision, max_draws, reason", [
    (Precision(ess=1e6), 90, r"the budget max_draws=90 ended first"),
    # One decision from a first chunk far too short to judge by: it plans
    # few draws, and with no second decision the run ends short.
    (Precision(ess=2000, safety=1.0, steps=1), 100_000,
     r"planned after 1 decision fell short"),
], ids=["budget", "planned"])
def test_targets_not_met_are_flagged_and_warned(precision, max_draws, reason):
    with pytest.warns(UserWarning, match=r"until=Precision\(\.\.\.\): the targets are not met") \
            as caught:
        idata = run(until=precision, max_draws=max_draws, draws=20 if max_draws > 90 else 60)
    message = str([w for w in caught if "until=Precision" in str(w.message)][0].message)
    assert re.search(reason, message), message
    assert re.search(r"ess \S+ \(x\[\d\], target", message), message
    attrs = idata.sample_stats.attrs
    assert attrs["precision_met"] == 0
    assert attrs["precision_draws"] == idata.posterior.sizes["draw"]
    if reason.startswith("the budget"):
        assert idata.posterior.sizes["draw"] == max_draws
    else:
        assert idata.posterior.sizes["draw"] < 2000


def test_targets_met_by_the_first_chunk_stop_there():
    idata = run(until=Precision(rhat=1.5), draws=200)
    assert idata.posterior.sizes["draw"] == 200
    assert list(idata.sample_stats.attrs["precision_steps"]) == [200]
    assert idata.sample_stats.attrs["precision_met"] == 1


# ---------------------------------------------------------------------------
# Checkpoints


class FailingAfter:
    """The Gaussian, raising after a number of calls (a run cut short, its
    checkpoint holding the iterations so far)."""

    def __init__(self, calls):
        self.left = calls

    def __call__(self, x):
        self.left -= 1
        if self.left < 0:
            raise RuntimeError("cut")
        return gaussian(x)


CHECKPOINTED = dict(init=np.zeros(3), draws=60, tune=150, chains=2, seed=3, progress=False,
                    cores=1, fused=True, until=Precision(ess=300))


@pytest.fixture(scope="module")
def finished(tmp_path_factory):
    """A run sampled to a precision with a checkpoint: its result, its file
    and the target's calls it took."""
    counted = FailingAfter(10**9)
    path = tmp_path_factory.mktemp("precision") / "run.nc"
    idata = quorvel_chains.sample(counted, checkpoint=path, **CHECKPOINTED)
    assert len(idata.sample_stats.attrs["precision_steps"]) > 1
    return idata, path, 10**9 - counted.left


@pytest.mark.parametrize("fraction", [0.2, 0.97], ids=["first-chunk", "extension"])
def test_a_checkpointed_run_cut_short_resumes_to_the_same_result(tmp_path, finished, fraction):
    whole, _, calls = finished
    path = tmp_path / "run.nc"
    with pytest.raises(RuntimeError, match="cut"):
        quorvel_chains.sample(FailingAfter(int(fraction * calls)), checkpoint=path,
                              **CHECKPOINTED)
    resumed = quorvel_chains.resume(path, gaussian, fused=True, progress=False, cores=1)
    same_run(whole, resumed)
    for key in ("precision_met", "precision_draws", "precision_ess"):
        assert resumed.sample_stats.attrs[key] == whole.sample_stats.attrs[key]
    np.testing.assert_array_equal(resumed.sample_stats.attrs["precision_steps"],
                                  whole.sample_stats.attrs["precision_steps"])


def test_a_finished_file_resumes_to_itself_and_with_draws_plainly(finished):
    whole, path, _ = finished
    again = quorvel_chains.resume(path, gaussian, fused=True, progress=False, cores=1,
                                  checkpoint=None)
    same_run(whole, again)
    assert again.sample_stats.attrs["precision_met"] == 1
    # With draws given the rule is dropped: a plain extension.
    n = whole.posterior.sizes["draw"]
    longer = quorvel_chains.resume(path, gaussian, fused=True, progress=False, cores=1,
                                   draws=n + 10, checkpoint=None)
    assert "precision_met" not in longer.sample_stats.attrs
    np.testing.assert_array_equal(longer.posterior["x"].values[:, :n],
                                  whole.posterior["x"].values)


def test_a_damaged_precision_record_is_refused_naming_the_file(tmp_path, finished):
    import shutil

    import h5py
    path = tmp_path / "damaged.nc"
    shutil.copy(finished[1], path)
    with h5py.File(path, "r+") as f:
        f.attrs["precision"] = '{"ess": -1}'
    with pytest.raises(ValueError, match=r"damaged\.nc is not a readable .*'precision' must "
                                         r"have the fields"):
        quorvel_chains.resume(path, gaussian, fused=True, progress=False)


# ---------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(ess=0), ValueError, r"Precision: ess must be a finite number > 0, got 0"),
    (dict(ess=math.nan), ValueError, r"ess must be a finite number > 0, got nan"),
    (dict(ess="400"), TypeError, r"ess must be a real number or None, got '400' \(str\)"),
    (dict(ess=True), TypeError, r"ess must be a real number or None, got True"),
    (dict(mcse_sd=-0.1), ValueError, r"mcse_sd must be a finite number > 0, got -0.1"),
    (dict(rhat=1.0), ValueError, r"rhat must be a finite number > 1, got 1.0"),
    (dict(ess=100, safety=0.5), ValueError, r"safety must be a finite number >= 1, got 0.5"),
    (dict(ess=100, safety=None), TypeError, r"safety must be a real number"),
    (dict(ess=100, steps=0), ValueError, r"steps must be an integer >= 1, got 0"),
    (dict(ess=100, steps=1.5), TypeError, r"steps must be an integer, got 1.5 \(float\)"),
    (dict(), ValueError, r"give at least one target \(ess, mcse_sd or rhat\)"),
])
def test_precision_refuses_bad_targets(kwargs, error, message):
    with pytest.raises(error, match=message):
        Precision(**kwargs)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(until=None, max_draws=500), TypeError, r"max_draws=500 .* without until"),
    (dict(until={"ess": 400}), TypeError, r"until must be a quorvel_chains.Precision or None"),
    (dict(max_draws=59), ValueError, r"max_draws=59 is fewer than draws=60"),
    (dict(max_draws=100.0), TypeError, r"max_draws must be an integer, got 100.0 \(float\)"),
    (dict(draws=3), ValueError, r"with until, draws \(the first chunk\) must be >= 4, got 3"),
    (dict(max_draws=2**62), ValueError, r"do not fit in a 64-bit count|more than this process"),
])
def test_sample_refuses_bad_precision_arguments_before_the_target_is_called(kwargs, error,
                                                                            message):
    def never(x):
        raise AssertionError("the target was called")

    args = dict(init=np.zeros(3), draws=60, progress=False, cores=1, fused=True,
                until=Precision(ess=400))
    args.update(kwargs)
    with pytest.raises(error, match=message):
        quorvel_chains.sample(never, **args)


# ArviZ before 0.17 warns of groups outside its scheme (adaptation) on reading.
@pytest.mark.filterwarnings("ignore:adaptation group is not defined:UserWarning")
def test_precision_attributes_survive_netcdf(tmp_path):
    idata = run(until=Precision(ess=100, rhat=1.05))
    idata.to_netcdf(str(tmp_path / "out.nc"))
    back = arviz.from_netcdf(str(tmp_path / "out.nc"))
    assert back.sample_stats.attrs["precision_met"] == 1
    assert back.sample_stats.attrs["precision_target_rhat"] == 1.05


# ---------------------------------------------------------------------------
# The rule keeps ranks uniform


# Short budgets without a margin fall short at times; that is not the point.
@pytest.mark.filterwarnings("ignore:until=Precision:UserWarning")
def test_ranks_of_a_true_value_among_the_draws_stay_uniform():
    """A value drawn from the target, ranked among thinned draws of a run
    sampled to a precision, is uniform on the ranks when the rule selects
    no draws by how they look. Many short runs of a 1-D Gaussian; the
    ranks' chi-square against uniform must not be extreme."""
    from scipy import stats

    def normal(x):
        return -0.5 * float(x @ x), -x

    rng = np.random.default_rng(11)
    n_rep, n_thin = 100, 9
    ranks = []
    for rep in range(n_rep):
        idata = quorvel_chains.sample(normal, init=np.zeros(1), draws=20, tune=60, chains=2,
                                      seed=rep, progress=False, cores=1, fused=True,
                                      until=Precision(ess=40, safety=1.0), max_draws=400)
        draws = idata.posterior["x"].values.reshape(2, -1)
        # Evenly spaced draws of each chain: near-independent at this ESS.
        idx = np.linspace(0, draws.shape[1] - 1, (n_thin + 1) // 2).round().astype(int)
        thinned = draws[:, idx].ravel()[:n_thin]
        ranks.append(int(np.sum(thinned < rng.standard_normal())))
    counts = np.bincount(ranks, minlength=n_thin + 1)
    p = stats.chisquare(counts).pvalue
    assert p > 1e-3, (counts, p)
