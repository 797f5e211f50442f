"""quorvel_chains statistics beyond the draws: the NUTS's energy errors and
depth-limit flag, the warmup's averaged step, the metric each chain ends
with and the metric's course through warmup, checked where their values
are known, and kept across a checkpoint and resume."""
import warnings

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import _store

from conftest import (FUNNEL_D, GAUSS_2D, funnel as funnel_log_density, funnel_grad,
                      noting_divergences, same_run)

# A 3-D Gaussian with scales far from the identity, so the metric adapts.
SCALES = np.array([0.5, 2.0, 6.0])


def log_density(x):
    return -0.5 * float(np.sum((x / SCALES) ** 2))


def grad_log_density(x):
    return -x / SCALES ** 2


def run(**kwargs):
    args = dict(init=np.zeros(3), draws=200, tune=200, chains=2, method="nuts", seed=5,
                progress=False, cores=1)
    args.update(kwargs)
    return quorvel_chains.sample(log_density, grad_log_density, **args)


def stat(idata, name, group="sample_stats"):
    return idata[group][name].values


# ---------------------------------------------------------------------------
# Energy errors and the depth limit


@pytest.mark.parametrize("settings, reached", [
    # One doubling of small steps: the depth limit ends every tree.
    (dict(max_tree_depth=1, step_size=0.1, tune=0, mass_matrix="none"), "all"),
    # Seven small steps along the wide coordinates never turn.
    (dict(max_tree_depth=3, step_size=0.02, tune=0, mass_matrix="none"), "all"),
    # A tuned chain turns back long before 2**10 steps.
    (dict(), "none"),
    # Steps too long to be stable: trees end in divergences instead.
    (dict(step_size=3.0, tune=0, mass_matrix="none", max_tree_depth=4), "none"),
], ids=["depth-1", "depth-3-small-steps", "tuned", "unstable"])
def test_reached_max_treedepth_means_the_limit_and_not_a_turn_ended_the_tree(settings, reached):
    idata = noting_divergences(run, **settings)
    flag = stat(idata, "reached_max_treedepth")
    assert flag.dtype == bool
    assert flag.all() if reached == "all" else not flag.any()
    depth = stat(idata, "tree_depth")
    limit = settings.get("max_tree_depth", 10)
    assert (depth[flag] == limit).all()
    assert not stat(idata, "diverging")[flag].any()


@pytest.mark.parametrize("settings, divergent", [
    (dict(mass_matrix="none", tune=0, step_size=0.7), False),
    (dict(mass_matrix="diag"), False),
    (dict(mass_matrix="dense"), False),
    (dict(mass_matrix="none", tune=0, step_size=3.0, max_tree_depth=4), True),
], ids=["identity", "diag", "dense", "unstable"])
def test_energy_errors_agree_with_the_energy_and_the_momentum(settings, divergent):
    idata = noting_divergences(run, draws=600, **settings)
    energy = stat(idata, "energy")
    error = stat(idata, "energy_error")
    largest = stat(idata, "max_energy_error")
    lp = stat(idata, "lp")
    moved = stat(idata, "accepted")
    diverging = stat(idata, "diverging")

    # A chain that stays keeps its start state, of error 0.
    assert (error[~moved] == 0.0).all()
    assert (largest >= np.abs(error)).all()
    assert not np.isnan(largest).any()
    # A divergence strays past the bound; no other trajectory does here.
    assert diverging.any() == divergent
    assert (largest[diverging] > 1000.0).all()
    assert (largest[~diverging] <= 1000.0).all()

    # The start energy, energy - energy_error, is the last draw's -lp plus
    # the kinetic energy of a fresh momentum, which is chi-square with d
    # degrees of freedom over 2 whatever the metric.
    kinetic = (energy - error)[:, 1:] + lp[:, :-1]
    assert (kinetic >= 0.0).all()
    n = kinetic.size
    assert abs(kinetic.mean() - 1.5) < 5 * np.sqrt(1.5 / n), kinetic.mean()


# ---------------------------------------------------------------------------
# The averaged step


@pytest.mark.parametrize("method", ["nuts", "hmc", "mala", "rwmh"])
def test_the_averaged_step_ends_warmup_as_the_first_kept_step(method):
    idata = quorvel_chains.sample(
        GAUSS_2D.log_density, GAUSS_2D.grad_log_density, init=np.zeros(2), draws=20,
        tune=80, chains=2, method=method, seed=2, progress=False, cores=1, save_warmup=True)
    warm = stat(idata, "step_size_bar", "warmup_sample_stats")
    np.testing.assert_array_equal(warm[:, -1], stat(idata, "step_size")[:, 0])
    np.testing.assert_array_equal(stat(idata, "step_size_bar"), stat(idata, "step_size"))
    # During warmup the average is not the iterate.
    assert (warm[:, :-1] != stat(idata, "step_size", "warmup_sample_stats")[:, 1:]).any()


@pytest.mark.parametrize("method", ["nuts-slice", "automala"])
def test_methods_without_an_averaged_step_do_not_report_one(method):
    idata = quorvel_chains.sample(
        GAUSS_2D.log_density, GAUSS_2D.grad_log_density, init=np.zeros(2), draws=5, tune=5,
        chains=1, method=method, seed=2, progress=False, cores=1)
    for name in ("step_size_bar", "energy_error", "max_energy_error", "reached_max_treedepth"):
        assert name not in idata.sample_stats


# ---------------------------------------------------------------------------
# The metric


@pytest.mark.parametrize("mass_matrix, kind", [
    ("diag", "diag"), ("grad-diag", "diag"), ("dense", "dense"), ("none", "identity"),
])
def test_each_chains_metric_kind_is_an_attribute(mass_matrix, kind):
    idata = run(chains=3, draws=5, tune=60, mass_matrix=mass_matrix)
    assert list(idata.sample_stats.attrs["metric_kind"]) == [kind] * 3


def test_methods_without_a_metric_have_no_metric_kind():
    idata = quorvel_chains.sample(
        GAUSS_2D.log_density, GAUSS_2D.grad_log_density, init=np.zeros(2), draws=5, tune=5,
        chains=1, method="hmc", seed=2, progress=False, cores=1, save_warmup=True)
    assert "metric_kind" not in idata.sample_stats.attrs
    assert "inv_metric_diag" not in idata.warmup_sample_stats


@pytest.mark.parametrize("mass_matrix", ["diag", "dense", "grad-diag", "none"])
def test_the_warmup_metric_starts_at_the_identity_and_ends_at_the_chains_metric(tmp_path,
                                                                               mass_matrix):
    path = tmp_path / "run.nc"
    idata = run(draws=5, mass_matrix=mass_matrix, save_warmup=True, checkpoint=path)
    rows = idata.warmup_sample_stats["inv_metric_diag"]
    assert rows.dims[:2] == ("chain", "draw") and rows.shape == (2, 200, 3)
    rows = rows.values
    np.testing.assert_array_equal(rows[:, 0], 1.0)
    for c, state in enumerate(_store.read_checkpoint(path).states):
        inv = np.asarray(state["inv_metric"])
        np.testing.assert_array_equal(rows[c, -1], np.diag(inv) if inv.ndim == 2 else inv)
        changes = int(np.any(rows[c, 1:] != rows[c, :-1], axis=1).sum())
        if mass_matrix == "none":
            assert changes == 0
        else:
            # The widest coordinate's variance is found.
            assert changes >= 1 and rows[c, -1, 2] > 4.0


def test_resume_within_warmup_gives_the_uninterrupted_warmup_group(tmp_path):
    path = tmp_path / "run.nc"

    class Interrupts:
        calls = 0

        def __call__(self, x):
            self.calls += 1
            if self.calls > 1500:
                raise KeyboardInterrupt
            return log_density(x)

    with pytest.warns(RuntimeWarning, match="interrupted"):
        quorvel_chains.sample(Interrupts(), grad_log_density, init=np.zeros(3), draws=50,
                              tune=200, chains=2, seed=5, progress=False, cores=1,
                              save_warmup=True, checkpoint=path)
    held = _store.read_checkpoint(path)
    assert 0 < min(held.n_done(i) for i in range(2)) < 200, "not cut within warmup"
    resumed = quorvel_chains.resume(path, log_density, grad_log_density, progress=False,
                                    cores=1)
    whole = run(draws=50, save_warmup=True)
    same_run(resumed, whole)
    for name in whole.warmup_sample_stats.data_vars:
        np.testing.assert_array_equal(resumed.warmup_sample_stats[name].values,
                                      whole.warmup_sample_stats[name].values, err_msg=name)
    assert "inv_metric_diag" in resumed.warmup_sample_stats
    assert resumed.sample_stats.attrs["metric_kind"] == whole.sample_stats.attrs["metric_kind"]


@pytest.mark.parametrize("save_warmup", [True, False])
def test_a_checkpoint_holds_the_warmup_metric_exactly_when_the_run_records_it(tmp_path,
                                                                             save_warmup):
    import h5py
    path = tmp_path / "run.nc"
    run(draws=5, tune=30, save_warmup=save_warmup, checkpoint=path)
    with h5py.File(path, "r") as f:
        assert (_store.WARMUP_METRIC in f["chains"]) == save_warmup
    # Flip the config's save_warmup: the file then lacks the variable or
    # holds one it should not.
    with h5py.File(path, "r+") as f:
        f.attrs["config"] = f.attrs["config"].replace(
            '"save_warmup": %s' % str(save_warmup).lower(),
            '"save_warmup": %s' % str(not save_warmup).lower())
    with pytest.raises(ValueError, match="chains/%s" % _store.WARMUP_METRIC):
        quorvel_chains.resume(path, log_density, grad_log_density, progress=False, cores=1)


# ---------------------------------------------------------------------------
# Where divergences start

FUNNEL_NAMES = {"v": (), "theta": (FUNNEL_D,)}
FUNNEL_LABELS = ["v"] + ["theta[%d]" % k for k in range(FUNNEL_D)]
DIVERGING_METHODS = [m for m in quorvel_chains.METHODS
                     if "diverging" in quorvel_chains._core.METHODS[m]["stats"]]


def funnel_run(method, **kwargs):
    """A short run on the funnel with a step too long for its neck (a low
    target_accept), warmup kept."""
    args = dict(init=np.zeros(FUNNEL_D + 1), draws=150, tune=20, chains=2, seed=8,
                progress=False, cores=1, method=method, target_accept=0.3,
                var_names=FUNNEL_NAMES, save_warmup=True)
    args.update(kwargs)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=r"\d+ of \d+ draws after warmup diverged")
        # The funnel's mouth overflows exp() on the way to a divergence.
        warnings.simplefilter("ignore", RuntimeWarning)
        return quorvel_chains.sample(funnel_log_density, funnel_grad, **args)


def flat(idata, group):
    return np.concatenate([idata[group]["v"].values[..., None], idata[group]["theta"].values],
                          axis=-1)


@pytest.mark.parametrize("method", DIVERGING_METHODS)
def test_divergence_starts_are_nan_exactly_where_no_draw_diverged(method):
    # Allowed one halving, the local steps still diverge in the neck.
    idata = funnel_run(method, **({"max_step_halvings": 1} if method == "nuts-local" else {}))
    starts, diverging = [], []
    for group in ("warmup_sample_stats", "sample_stats"):
        start = idata[group]["divergence_start"]
        assert start.dims == ("chain", "draw", "param")
        assert list(start.coords["param"].values) == FUNNEL_LABELS
        flags = idata[group]["diverging"].values
        assert np.isnan(start.values[~flags]).all(), group
        assert np.isfinite(start.values[flags]).all(), group
        starts.append(start.values)
        diverging.append(flags)
    starts, diverging = np.concatenate(starts, axis=1), np.concatenate(diverging, axis=1)
    assert diverging.any()
    # Each iteration starts at the draw before it.
    previous = np.concatenate([flat(idata, "warmup_posterior"), flat(idata, "posterior")],
                              axis=1)[:, :-1]
    at_previous = np.all(starts[:, 1:] == previous, axis=-1)[diverging[:, 1:]]
    if method in ("nuts", "nuts-local"):
        # The start of the diverging leapfrog step, a point the trajectory
        # reached: mostly past the iteration's start.
        assert not at_previous.all()
        assert np.isfinite([funnel_log_density(s) for s in starts[diverging]]).all()
    else:
        assert at_previous.all()


@pytest.mark.parametrize("method", DIVERGING_METHODS)
def test_divergence_starts_survive_a_checkpoint_and_resume(tmp_path, method):
    path = tmp_path / "run.nc"
    funnel_run(method, draws=60, checkpoint=path)
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=r"\d+ of \d+ draws after warmup diverged")
        warnings.simplefilter("ignore", RuntimeWarning)
        resumed = quorvel_chains.resume(path, funnel_log_density, funnel_grad, draws=150,
                                        progress=False, cores=1)
    whole = funnel_run(method)
    for group in ("sample_stats", "warmup_sample_stats"):
        for name in whole[group].data_vars:
            np.testing.assert_array_equal(resumed[group][name].values, whole[group][name].values,
                                          err_msg="%s/%s" % (group, name))


def test_a_checkpoint_without_divergence_starts_resumes_with_them_unknown(tmp_path):
    # As files were written before the starts were kept: the same run goes
    # on, and the divergences the file holds have starts of NaN.
    path, older = tmp_path / "run.nc", tmp_path / "older.nc"
    funnel_run("hmc", draws=60, checkpoint=path)
    record = _store.read_checkpoint(path)
    record.records_divergence = False
    _store.write_checkpoint(older, record)
    import h5py
    with h5py.File(older, "r") as f:
        assert _store.KEPT_DIVERGENCE not in f["chains"]
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", message=r"\d+ of \d+ draws after warmup diverged")
        warnings.simplefilter("ignore", RuntimeWarning)
        resumed = quorvel_chains.resume(older, funnel_log_density, funnel_grad, draws=150,
                                        progress=False, cores=1)
    whole = funnel_run("hmc")
    np.testing.assert_array_equal(flat(resumed, "posterior"), flat(whole, "posterior"))
    got = resumed.sample_stats["divergence_start"].values
    want = whole.sample_stats["divergence_start"].values
    diverging = whole.sample_stats["diverging"].values
    assert diverging[:, :60].any() and diverging[:, 60:].any()
    assert np.isnan(got[:, :60]).all()
    np.testing.assert_array_equal(got[:, 60:], want[:, 60:])
    assert np.isnan(resumed.warmup_sample_stats["divergence_start"].values).all()
    # Written again, the file keeps what it knows: the rows, of NaN.
    again = _store.read_checkpoint(older)
    assert [len(d) for d in again.divergence("kept")] == list(diverging.sum(axis=1))


@pytest.mark.parametrize("var_names, labels", [
    (None, ["x[0]", "x[1]", "x[2]"]),
    (["a", "b", "c"], ["a", "b", "c"]),
    ({"a": (), "b": (1, 2)}, ["a", "b[0,0]", "b[0,1]"]),
    ({"a": 2, "b": None}, ["a[0]", "a[1]", "b"]),
])
def test_divergence_starts_name_each_flat_coordinate(var_names, labels):
    idata = run(draws=3, tune=3, var_names=var_names, dims=None)
    assert list(idata.sample_stats["divergence_start"].coords["param"].values) == labels


def test_methods_that_cannot_diverge_report_no_divergence_starts():
    idata = quorvel_chains.sample(
        GAUSS_2D.log_density, GAUSS_2D.grad_log_density, init=np.zeros(2), draws=5, tune=5,
        chains=1, method="mala", seed=2, progress=False, cores=1, save_warmup=True)
    assert "divergence_start" not in idata.sample_stats
    assert "divergence_start" not in idata.warmup_sample_stats


# ---------------------------------------------------------------------------
# The local steps


def test_the_local_steps_report_their_halvings_and_smallest_step():
    idata = funnel_run("nuts-local", max_step_halvings=10)
    halvings = stat(idata, "step_halvings")
    assert halvings.dtype == np.int64 and halvings.max() >= 1 and halvings.max() <= 10
    np.testing.assert_array_equal(stat(idata, "min_step_size"),
                                  stat(idata, "step_size") * 2.0 ** -halvings)
    assert stat(idata, "reverse_check_failed").dtype == bool
    plain = funnel_run("nuts")
    for name in ("step_halvings", "min_step_size", "reverse_check_failed"):
        assert name not in plain.sample_stats
