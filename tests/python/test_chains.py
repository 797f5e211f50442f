"""quorvel_chains: many chains in one call, reproducible whatever runs them,
resumable from checkpoint files, with ArviZ output."""
import concurrent.futures as cf
import os
import signal
import threading
import traceback
import warnings

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import _sample
from quorvel_chains import _store

from conftest import GAUSS_2D, arviz, same_run

# Every method the package offers, with settings that keep the runs short.
METHODS = ["nuts", "nuts-local", "nuts-slice", "hmc", "mala", "automala", "rwmh"]
AVAILABLE = [m for m in METHODS if m in quorvel_chains.METHODS]


def run(method="hmc", log_density=GAUSS_2D.log_density,
        grad_log_density=GAUSS_2D.grad_log_density, **kwargs):
    args = dict(init=np.zeros(2), draws=150, tune=100, chains=3, method=method, seed=11,
                progress=False, cores=1)
    args.update(kwargs)
    if args.get("fused"):
        grad_log_density = None
    return quorvel_chains.sample(log_density, grad_log_density, **args)


# ---------------------------------------------------------------------------
# Reproducibility and scheduling


@pytest.mark.parametrize("method", AVAILABLE)
def test_the_same_seed_gives_the_same_run_and_chains_differ(method):
    a = run(method)
    b = run(method)
    same_run(a, b)
    x = a.posterior["x"].values
    assert not np.array_equal(x[0], x[1])
    assert not np.array_equal(run(method, seed=12).posterior["x"].values, x)


@pytest.mark.parametrize("how", ["processes", "threads-executor", "dask"])
def test_results_do_not_depend_on_who_runs_the_chains(how):
    reference = run("hmc")
    if how == "processes":
        other = run("hmc", cores=2)
    elif how == "threads-executor":
        with cf.ThreadPoolExecutor(2) as pool:
            other = run("hmc", executor=pool)
    else:
        distributed = pytest.importorskip("distributed")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                          dashboard_address=None) as cluster, \
                    distributed.Client(cluster) as client:
                other = run("hmc", executor=client.get_executor())
    same_run(reference, other)


@pytest.mark.parametrize("checkpoint", [False, True], ids=["no-checkpoint", "checkpoint"])
def test_chains_in_this_process_live_on_between_chunks(state_calls, tmp_path, checkpoint):
    # Chunks of 7 iterations: 36 per chain. A chain is made from its saved
    # state once, at its first chunk, and saved again only where a state is
    # needed: every chunk for a checkpoint, else once at the end. The run is
    # the one of the usual chunking.
    reference = run("mala")
    calls = state_calls(7)
    path = tmp_path / "run.nc" if checkpoint else None
    same_run(run("mala", checkpoint=path), reference)
    chains, chunks = 3, 3 * -(-250 // 7)
    assert calls["from_state"] == chains
    # States of the new chains, then the ones the run takes (and the first
    # checkpoint's, written before any chain runs).
    assert calls["get_state"] == chains + (chunks if checkpoint else chains)


# ---------------------------------------------------------------------------
# Output


def test_inference_data_has_arviz_names_and_passes_through_names_coords_dims():
    idata = run("nuts" if "nuts" in AVAILABLE else "hmc", save_warmup=True,
                var_names={"a": (), "b": (1,)}, coords={"k": ["only"]}, dims={"b": ["k"]})
    assert set(idata.groups()) >= {"posterior", "sample_stats", "warmup_posterior",
                                   "warmup_sample_stats"}
    assert idata.posterior["a"].shape == (3, 150)
    assert idata.posterior["b"].dims == ("chain", "draw", "k")
    assert idata.warmup_posterior["a"].shape == (3, 100)
    stats = idata.sample_stats
    for name in ("lp", "acceptance_rate", "step_size", "n_steps", "diverging", "energy"):
        assert name in stats
    assert stats["diverging"].dtype == bool
    # Each chain's final step size and inverse mass matrix, as the warmup left them.
    final = np.asarray(stats.attrs["final_step_size"])
    assert final.shape == (3,) and np.array_equal(final, stats["step_size"].values[:, -1])
    # A diagonal (for a low-rank metric, its diagonal), or a dense matrix
    # flattened.
    kind = stats.attrs["metric_kind"][0]
    assert np.asarray(stats.attrs["inv_mass_matrix_chain_0"]).shape == (
        (4,) if kind == "dense" else (2,))
    # lp is the target's log density at the kept draw.
    x = np.concatenate([idata.posterior["a"].values[..., None], idata.posterior["b"].values],
                       axis=-1)
    lp = np.apply_along_axis(GAUSS_2D.log_density, -1, x)
    np.testing.assert_allclose(stats["lp"].values, lp, rtol=1e-12, atol=1e-12)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        summary = arviz.summary(idata)
    assert list(summary.index) == ["a", "b[only]"]


@pytest.mark.parametrize("method", AVAILABLE)
def test_moments_of_a_correlated_gaussian_within_monte_carlo_error(method):
    idata = run(method, draws=1500, tune=700, chains=4, cores=2)
    x = idata.posterior["x"].values
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for k in range(2):
            terms = {
                "mean": x[..., k],
                "var": (x[..., k] - GAUSS_2D.mean[k]) ** 2,
            }
            truth = {"mean": GAUSS_2D.mean[k], "var": GAUSS_2D.cov[k, k]}
            for name, values in terms.items():
                ess = float(arviz.ess(values))
                se = values.std() / np.sqrt(ess)
                z = (values.mean() - truth[name]) / se
                assert abs(z) < 4.5, (method, name, k, z, ess)


# ---------------------------------------------------------------------------
# Initial points


def test_init_forms_and_their_errors():
    per_chain = np.array([[0.0, 0.0], [1.0, 1.0], [-1.0, 2.0]])
    idata = run(init=per_chain, draws=5, tune=0)
    assert idata.posterior["x"].shape == (3, 5, 2)
    seen = []

    def init(rng):
        seen.append(rng)
        return rng.normal(size=2)

    run(init=init, draws=5, tune=0)
    assert len(seen) == 3 and all(isinstance(r, np.random.Generator) for r in seen)

    for bad, match in [
        (np.zeros((2, 2)), "one point per chain"),
        (np.array([0.0, np.nan]), "non-finite"),
        (np.zeros(0), "non-empty"),
    ]:
        with pytest.raises(ValueError, match=match):
            run(init=bad)


@pytest.mark.parametrize("kwargs,error,match", [
    (dict(method="gibbs"), ValueError, "method must be one of"),
    (dict(draws=-1), ValueError, "draws"),
    (dict(chains=0), ValueError, "chains"),
    (dict(seed=-3), ValueError, "seed"),
    (dict(cores=0), ValueError, "cores"),
    (dict(no_such_setting=1), TypeError, "no_such_setting"),
    (dict(jitter=-1.0), ValueError, "jitter"),
    (dict(target_accept=1.5), ValueError, "target_accept"),
    # Names for fewer parameters would silently drop the rest from the result.
    (dict(var_names=["a"]), ValueError, "var_names describe 1 parameters"),
    (dict(var_names={"a": 3}), ValueError, "var_names describe 3 parameters"),
    (dict(var_names={"a": (1, 3)}), ValueError, "var_names describe 3 parameters"),
])
def test_bad_arguments_are_refused_before_any_run(kwargs, error, match):
    with pytest.raises(error, match=match):
        run(**kwargs)


def test_gradient_methods_need_a_gradient():
    with pytest.raises(TypeError, match="grad_log_density"):
        quorvel_chains.sample(GAUSS_2D.log_density, init=np.zeros(2), method="hmc",
                              progress=False)


# ---------------------------------------------------------------------------
# Errors and interruption


class FailsAfter:
    """A target whose log density raises (or interrupts) after n calls."""

    def __init__(self, n, exc):
        self.n = n
        self.exc = exc
        self.calls = 0

    def log_density(self, x):
        self.calls += 1
        if self.calls > self.n:
            raise self.exc
        return GAUSS_2D.log_density(x)


@pytest.mark.parametrize("cores", [1, 2])
def test_an_error_in_a_chain_comes_back_with_its_type_and_the_chain_named(cores):
    target = FailsAfter(200, ZeroDivisionError("boom"))
    with pytest.raises(ZeroDivisionError, match=r"chain \d+: boom"):
        quorvel_chains.sample(target.log_density, GAUSS_2D.grad_log_density,
                              init=np.zeros(2), method="hmc", chains=2, cores=cores,
                              progress=False, seed=1)


@pytest.mark.parametrize("cores", [1, 2])
def test_a_target_error_shows_the_users_file_and_line_and_its_message_once(cores):
    # Functions made here travel to worker processes by value, where their
    # file is unknown: the report must still name this file and line.
    def scaled(x):
        return np.ones((3, 4)) @ x  # the model's bug: x has 2 entries

    def log_density(x):
        return -0.5 * float(scaled(x) @ scaled(x))

    with pytest.raises(ValueError, match=r"^chain \d+: matmul") as info:
        quorvel_chains.sample(log_density, GAUSS_2D.grad_log_density, init=np.zeros(2),
                              chains=2, cores=cores, progress=False, seed=1)
    report = "".join(traceback.format_exception(info.type, info.value, info.tb))
    line = scaled.__code__.co_firstlineno + 1
    assert 'File "%s", line %d, in scaled' % (__file__, line) in report
    assert "np.ones((3, 4)) @ x  # the model's bug" in report
    assert report.count("mismatch in its core dimension") == 1


# The processes that called the target, as this process sees them: calls in
# worker processes are not recorded here.
CALLERS = []


def recording_log_density(x):
    CALLERS.append(os.getpid())
    return GAUSS_2D.log_density(x)


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="worker processes need 2 cores")
def test_by_default_a_run_goes_to_workers_only_when_they_pay(monkeypatch):
    def calls_in_here(pool_start, **kwargs):
        monkeypatch.setattr(_sample, "POOL_START_SECONDS", pool_start)
        monkeypatch.setattr(_sample, "SPAWN_POOL_START_SECONDS", pool_start)
        CALLERS.clear()
        idata = run("mala", log_density=recording_log_density, draws=200, seed=5, **kwargs)
        assert set(CALLERS) == {os.getpid()}
        return len(CALLERS), idata

    every_call, inline = calls_in_here(0.0, cores=1)
    # Workers cost more than this run: it all runs here, as with cores=1.
    here, cheap = calls_in_here(1e9, cores=None)
    assert here == every_call
    # Workers pay: only the first chunk of chain 0 (timed here) and the
    # chains' starts ran here.
    here, costly = calls_in_here(0.0, cores=None)
    assert 0 < here < every_call / 2
    same_run(cheap, inline)
    same_run(costly, inline)


def test_interrupt_returns_draws_so_far_and_resume_finishes_the_same_run(tmp_path):
    path = tmp_path / "run.nc"
    # Ctrl-C arrives from inside the target after a while, as a signal would.
    target = FailsAfter(30000, KeyboardInterrupt())
    with pytest.warns(RuntimeWarning, match="interrupted"):
        partial = quorvel_chains.sample(
            target.log_density, GAUSS_2D.grad_log_density, init=np.zeros(2), method="hmc",
            draws=150, tune=100, chains=3, seed=11, progress=False, cores=1, checkpoint=path)
    assert partial.posterior["x"].shape[1] < 150
    resumed = quorvel_chains.resume(path, GAUSS_2D.log_density, GAUSS_2D.grad_log_density,
                                    progress=False, cores=1)
    same_run(resumed, run("hmc"))


def test_sigint_stops_worker_processes_promptly_and_keeps_finished_work(ctrl_c_as_found):
    def slow_log_density(x):
        import time
        time.sleep(0.002)
        return GAUSS_2D.log_density(x)

    timer = threading.Timer(1.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.warns(RuntimeWarning, match="interrupted"):
            idata = quorvel_chains.sample(
                slow_log_density, GAUSS_2D.grad_log_density, init=np.zeros(2), method="mala",
                draws=100000, tune=10, chains=2, cores=2, progress=False, seed=3)
    finally:
        timer.cancel()
    n = idata.posterior["x"].shape[1]
    assert 0 < n < 100000


@pytest.mark.parametrize("method", AVAILABLE)
def test_checkpoint_and_resume_continue_bit_for_bit(tmp_path, method):
    path = tmp_path / "run.nc"
    run(method, draws=60, checkpoint=path)
    longer = quorvel_chains.resume(path, GAUSS_2D.log_density, GAUSS_2D.grad_log_density,
                                   draws=150, progress=False, cores=1)
    same_run(longer, run(method))
    # The file now holds the longer run.
    assert _store.read_checkpoint(path).n_kept_min() == 150


def test_foreign_truncated_or_missing_checkpoint_files_are_refused(tmp_path):
    path = tmp_path / "run.nc"
    run(draws=10, tune=5, checkpoint=path)
    data = path.read_bytes()
    (tmp_path / "cut.nc").write_bytes(data[: len(data) // 2])
    (tmp_path / "text.nc").write_text("not a checkpoint")
    import xarray
    xarray.Dataset({"v": ("d", np.arange(3.0))}).to_netcdf(tmp_path / "other.nc",
                                                            engine="h5netcdf")
    for name in ("cut.nc", "text.nc", "other.nc"):
        with pytest.raises(ValueError, match="not a readable quorvel_chains checkpoint"):
            quorvel_chains.resume(tmp_path / name, GAUSS_2D.log_density,
                                  GAUSS_2D.grad_log_density, progress=False)
    with pytest.raises(FileNotFoundError):
        quorvel_chains.resume(tmp_path / "none.nc", GAUSS_2D.log_density,
                              GAUSS_2D.grad_log_density)


def test_a_crash_while_writing_leaves_the_previous_checkpoint_intact(tmp_path, monkeypatch):
    path = tmp_path / "run.nc"
    run(draws=10, tune=5, checkpoint=path)
    before = path.read_bytes()
    record = _store.read_checkpoint(path)

    # The disk fills after the root and the draws are written, before the
    # chains' states.
    write_group = _store._write_group
    groups = []

    def crash(group, variables, attrs):
        groups.append(group)
        if len(groups) == 3:
            raise OSError("disk full")
        write_group(group, variables, attrs)

    monkeypatch.setattr(_store, "_write_group", crash)
    with pytest.raises(OSError, match="disk full"):
        _store.write_checkpoint(path, record)
    assert path.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["run.nc"]


@pytest.mark.parametrize("method", AVAILABLE)
def test_a_fused_target_gives_the_same_run_with_one_call_per_gradient(method):
    calls = {"fused": 0, "separate": 0}

    def logp_and_grad(x):
        calls["fused"] += 1
        return GAUSS_2D.log_density(x), GAUSS_2D.grad_log_density(x)

    def log_density(x):
        calls["separate"] += 1
        return GAUSS_2D.log_density(x)

    def grad_log_density(x):
        calls["separate"] += 1
        return GAUSS_2D.grad_log_density(x)

    fused = run(method, fused=True, draws=40, tune=20, log_density=logp_and_grad)
    separate = run(method, draws=40, tune=20, log_density=log_density,
                   grad_log_density=grad_log_density)
    same_run(fused, separate)
    if method != "rwmh":
        # Python calls saved: one per gradient evaluation, warmup included.
        grads = int(fused.sample_stats["n_grad_evals"].sum())
        assert grads > 0
        assert calls["separate"] - calls["fused"] >= grads
    with pytest.raises(TypeError, match="fused"):
        quorvel_chains.sample(logp_and_grad, np.negative, fused=True, init=np.zeros(2),
                              method=method, progress=False)
