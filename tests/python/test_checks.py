"""The checks after a run, on runs built to fail each one (a divergent
funnel, a stuck chain, a depth limit too low, a short run, one chain) and on
one that passes them all: the warnings `sample` and `resume` give, and the
same findings from `diagnose`, also on data read back from netCDF or made
by another sampler."""
import re
import warnings

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import SamplingWarning, diagnose

from conftest import (FUNNEL_D, Gaussian, arviz, funnel, funnel_grad, std_normal,
                      std_normal_grad)

NARROW = Gaussian([0.0, 0.0], [[1.0, 0.99], [0.99, 1.0]])

# name -> (log density, gradient, arguments of sample)
RUNS = {
    # A step too long for the neck: divergences that start at small v.
    "funnel": (funnel, funnel_grad, dict(init=np.zeros(FUNNEL_D + 1), draws=300, tune=200,
                                         target_accept=0.6,
                                         var_names={"v": (), "theta": (FUNNEL_D,)})),
    # One chain starts far out and, with a tiny fixed step, stays there.
    "stuck": (std_normal, std_normal_grad,
              dict(init=np.array([[0.0, 0.0]] * 3 + [[30.0, 30.0]]), method="mala",
                   step_size=0.01, tune=0, draws=200)),
    # Four leapfrog steps cannot cross a narrow ridge without a metric.
    "depth": (NARROW.log_density, NARROW.grad_log_density,
              dict(init=np.zeros(2), max_tree_depth=2, mass_matrix="none", draws=500)),
    "short": (std_normal, std_normal_grad, dict(init=np.zeros(2), draws=30)),
    "one-chain": (std_normal, std_normal_grad, dict(init=np.zeros(2), chains=1)),
    "clean": (std_normal, std_normal_grad, dict(init=np.zeros(5), draws=1000)),
}


def recorded(call, *args, **kwargs):
    """call(*args, **kwargs) and the SamplingWarnings it gave, each checked
    to point at this file (the user's call)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(*args, **kwargs)
    told = [w for w in caught if issubclass(w.category, SamplingWarning)]
    for w in told:
        assert w.category is SamplingWarning and w.filename == __file__, (w.filename, w.message)
    return result, [str(w.message) for w in told]


def sample(name, **kwargs):
    log_density, grad, args = RUNS[name]
    args = dict(dict(seed=3, progress=False, cores=1, chains=4), **args)
    args.update(kwargs)
    return recorded(quorvel_chains.sample, log_density, grad, **args)


@pytest.fixture(scope="module")
def runs():
    """Each run, once: (idata, the warnings it gave)."""
    return {name: sample(name) for name in RUNS}


# name -> (the checks that fail, with a pattern each one's warning matches;
# checks that may fail too, as a short or broken run's statistics do)
FAILS = {
    "funnel": ({"divergences": r"^\d+ of 1200 draws after warmup diverged \(\d+\.\d%\)\. "
                               r"They start at small values of v .*method=\"nuts-local\""},
               {"E-BFMI", "R-hat", "bulk ESS", "tail ESS"}),
    "stuck": ({"R-hat": r"^R-hat is above 1\.01 for 2 of 2 parameters \(x\[\d\] \d\.\d+, "
                        r"x\[\d\] \d\.\d+\).*arviz\.plot_rank",
               "bulk ESS": r"^Bulk ESS is below 100 per chain \(400 in all\) for 2 of 2 "
                           r"parameters .*Draw more",
               "tail ESS": r"^Tail ESS is below 100 per chain \(400 in all\) for 2 of 2 "},
              set()),
    "depth": ({"tree depth": r"^\d+ of 2000 draws after warmup \(\d+%\) stopped at the "
                             r"maximum tree depth \(max_tree_depth=2\).*Raise max_tree_depth"},
              {"R-hat", "bulk ESS", "tail ESS"}),
    "short": ({"bulk ESS": r"\(x\[\d\] \d+, x\[\d\] \d+\)",
               "tail ESS": r"\(x\[\d\] \d+, x\[\d\] \d+\)"}, {"R-hat"}),
    "one-chain": ({"chains": r"^Only 1 chain ran, so R-hat cannot .* \(chains=4\)"}, set()),
    "clean": ({}, set()),
}


@pytest.mark.parametrize("name", list(RUNS))
def test_each_failed_check_warns_once_and_diagnose_finds_the_same(runs, name):
    idata, told = runs[name]
    fails, may_fail = FAILS[name]
    report = diagnose(idata)
    failed = [f.check for f in report.failed]
    assert set(fails) <= set(failed) <= set(fails) | may_fail, failed
    assert report.ok == (not failed)
    # One warning per failed check, in order, saying what diagnose found.
    assert len(told) == len(failed), told
    for finding, message in zip(report.failed, told):
        assert message.startswith(finding.detail + " ")
        assert re.search(fails.get(finding.check, ""), message), (finding.check, message)
    # A check that passes says so, within its bound.
    for finding in report:
        assert finding.status in ("ok", "warn", "n/a")
        if finding.status == "ok":
            assert finding.value is not None
            assert (finding.value >= finding.threshold if finding.check in
                    ("chains", "E-BFMI", "bulk ESS", "tail ESS") else
                    finding.value <= finding.threshold), finding


def test_the_divergence_count_and_share_are_those_of_the_draws(runs):
    idata, told = runs["funnel"]
    diverging = idata.sample_stats["diverging"].values
    n = int(diverging.sum())
    assert 0 < n < diverging.size
    assert told[0].startswith("%d of %d draws after warmup diverged (%.1f%%)."
                              % (n, diverging.size, 100.0 * n / diverging.size))
    assert diagnose(idata)["divergences"].value == n


def test_statistics_are_arviz_own(runs):
    idata, _ = runs["stuck"]
    report = diagnose(idata)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rhat = arviz.rhat(idata)["x"].values
        bulk = arviz.ess(idata, method="bulk")["x"].values
        tail = arviz.ess(idata, method="tail")["x"].values
    assert report["R-hat"].value == rhat.max() > 1.5
    assert report["bulk ESS"].value == bulk.min()
    assert report["tail ESS"].value == tail.min()
    assert report["bulk ESS"].threshold == report["tail ESS"].threshold == 400


def test_no_checks_no_warnings():
    idata, told = sample("funnel", checks=False)
    assert told == []
    assert not diagnose(idata).ok


def test_resume_checks_the_whole_run(tmp_path):
    path = tmp_path / "run.nc"
    log_density, grad, _ = RUNS["one-chain"]
    _, told = sample("one-chain", draws=20, checkpoint=path)
    assert any(m.startswith("Only 1 chain") for m in told)
    resumed, told = recorded(quorvel_chains.resume, path, log_density, grad, draws=500,
                             progress=False, cores=1)
    assert [m.split(",")[0] for m in told] == ["Only 1 chain ran"]
    assert resumed.posterior.sizes["draw"] == 500
    _, told = recorded(quorvel_chains.resume, path, log_density, grad, progress=False,
                       checkpoint=None, checks=False)
    assert told == []


@pytest.mark.parametrize("call", [quorvel_chains.sample, quorvel_chains.resume])
def test_checks_must_be_a_flag(call, tmp_path):
    args = (tmp_path / "none.nc",) if call is quorvel_chains.resume else ()
    with pytest.raises(TypeError, match="checks"):
        call(*args, std_normal, std_normal_grad,
             **(dict(init=np.zeros(1)) if call is quorvel_chains.sample else {}),
             checks="yes")


def netcdf_round_trip(idata, folder):
    path = str(folder / "run.nc")
    idata.to_netcdf(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return arviz.from_netcdf(path)


def as_datatree(idata, folder):
    if not hasattr(idata, "to_datatree"):
        pytest.skip("this ArviZ has no InferenceData.to_datatree")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return idata.to_datatree()


@pytest.mark.parametrize("convert", [netcdf_round_trip, as_datatree], ids=["netcdf", "datatree"])
def test_diagnose_finds_the_same_in_a_run_read_back_or_converted(runs, tmp_path, convert):
    idata, _ = runs["funnel"]
    other = convert(idata, tmp_path)
    assert list(diagnose(other)) == list(diagnose(idata))
    # Where the divergences start is read from the data too.
    assert "They start at small values of v" in diagnose(other)["divergences"].detail


def random_walk(rng, shape, scale):
    return np.cumsum(rng.normal(scale=scale, size=shape), axis=-1)


def test_another_samplers_statistics_by_their_usual_names():
    # As another sampler names them: an energy that moves in small steps
    # (E-BFMI well below 0.3 in chains 1 and 3), a few divergences, and
    # trees cut at its own depth limit of 6.
    rng = np.random.default_rng(0)
    chains, draws = 4, 500
    energy = rng.normal(size=(chains, draws))
    energy[[1, 3]] = random_walk(rng, (2, draws), 0.1)
    diverging = np.zeros((chains, draws), dtype=bool)
    diverging[2, :7] = True
    depth = np.full((chains, draws), 3)
    depth[0, :50] = 6
    idata = arviz.from_dict(
        posterior={"mu": rng.normal(size=(chains, draws)),
                   "tau": rng.normal(size=(chains, draws, 2))},
        sample_stats={"energy": energy, "diverging": diverging, "tree_depth": depth,
                      "reached_max_treedepth": depth == 6})
    report = diagnose(idata)
    assert [f.check for f in report.failed] == ["divergences", "tree depth", "E-BFMI"]
    assert report["divergences"].detail == "7 of 2000 draws after warmup diverged (0.35%)."
    assert "Raise target_accept or" in report["divergences"].advice
    assert re.match(r"^50 of 2000 draws after warmup \(2\.5%\) stopped at the maximum tree "
                    r"depth \(max_tree_depth=6\)", report["tree depth"].detail)
    assert re.match(r"^E-BFMI is below 0\.3 in chains 1, 3 \(0\.\d+, 0\.\d+\)",
                    report["E-BFMI"].detail)
    assert "non-centred" in report["E-BFMI"].advice
    assert report["E-BFMI"].value < 0.1


def test_a_run_without_draws_has_nothing_to_check():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # ArviZ: more chains than draws
        idata = arviz.from_dict(posterior={"x": np.zeros((2, 0, 2))},
                                sample_stats={"diverging": np.zeros((2, 0), dtype=bool),
                                              "energy": np.zeros((2, 0))})
    report = diagnose(idata)
    assert [f.status for f in report] == ["ok"] + ["n/a"] * 6
    assert report.ok


def test_statistics_a_run_lacks_are_not_applicable():
    rng = np.random.default_rng(1)
    idata = arviz.from_dict(posterior={"x": rng.normal(size=(4, 400, 3))})
    report = diagnose(idata)
    assert [f.status for f in report] == ["ok", "n/a", "n/a", "n/a", "ok", "ok", "ok"]
    assert report.ok
    # The table: a header, one line per check, the columns aligned.
    lines = str(report).splitlines()
    assert lines[0].split() == ["check", "status", "value", "threshold", "detail"]
    assert [line.split("  ")[0] for line in lines[1:]] == [f.check for f in report]
    at = lines[0].index("status")
    assert all(line[at:].split()[0] in ("status", "ok", "n/a") for line in lines)


def test_a_failed_check_shows_its_advice_under_it_in_the_table(runs):
    report = diagnose(runs["one-chain"][0])
    lines = str(report).splitlines()
    assert lines[1].startswith("chains") and "warn" in lines[1]
    assert lines[2].strip() == "-> " + report["chains"].advice
    assert report["R-hat"].status == "n/a"


@pytest.mark.parametrize("value, bound, shown", [
    (1.0312, 1.01, "1.031"), (1.0104, 1.01, "1.0104"), (1.01000004, 1.01, "1.01000004"),
    (1.01, 1.01, "1.010"), (0.2999, 0.3, "0.2999"), (37.25, 400, "37.2"), (2252.4, 400, "2252"),
])
def test_a_value_past_its_bound_is_never_shown_as_the_bound(value, bound, shown):
    from quorvel_chains import _checks
    assert _checks._shown(value, bound) == shown


@pytest.mark.parametrize("data, error, match", [
    (np.zeros((4, 100)), TypeError, "diagnose needs an arviz.InferenceData .* got ndarray"),
    ("idata", TypeError, "got str"),
], ids=["array", "string"])
def test_diagnose_refuses_what_is_not_a_run(data, error, match):
    with pytest.raises(error, match=match):
        diagnose(data)


def test_diagnose_needs_a_posterior():
    idata = arviz.from_dict(sample_stats={"diverging": np.zeros((2, 10), dtype=bool)})
    with pytest.raises(ValueError, match="posterior"):
        diagnose(idata)
    with pytest.raises(KeyError, match="no check 'rhat'; the checks are 'chains'"):
        diagnose(arviz.from_dict(posterior={"x": np.zeros((2, 10))}))["rhat"]
