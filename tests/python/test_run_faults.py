"""quorvel_chains under faults met in real use: Ctrl-C at any moment, worker
processes that die, checkpoint files that cannot be written. Nothing drawn is
lost or counted twice, nothing hangs, and a checkpoint always resumes into
the run that was never disturbed."""
import concurrent.futures.process
import contextlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import _store

from conftest import GAUSS_2D, same_run


def run(method="hmc", log_density=GAUSS_2D.log_density, **kwargs):
    args = dict(init=np.zeros(2), draws=150, tune=100, chains=3, method=method, seed=11,
                progress=False, cores=1)
    args.update(kwargs)
    return quorvel_chains.sample(log_density, GAUSS_2D.grad_log_density, **args)


def resume(path, log_density=GAUSS_2D.log_density, **kwargs):
    return quorvel_chains.resume(path, log_density, GAUSS_2D.grad_log_density, progress=False,
                                 **kwargs)


@pytest.fixture(scope="module")
def reference():
    return run()


class Counting:
    """The target, counting its calls in this process."""

    def __init__(self):
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return GAUSS_2D.log_density(x)


# ---------------------------------------------------------------------------
# Checkpoints


@contextlib.contextmanager
def checkpoint_copies(tmp_path, monkeypatch, written):
    """A checkpoint after every chunk, a copy of each kept in `written` with
    the iterations each chain had done."""
    monkeypatch.setattr(_store, "CHECKPOINT_SECONDS", 0.0)
    write = _store.write_checkpoint

    def keep_copies(path, record):
        write(path, record)
        copy = tmp_path / ("copy%03d.nc" % len(written))
        with open(path, "rb") as fh:
            copy.write_bytes(fh.read())
        written.append((copy, [record.n_done(i) for i in range(record.chains)]))

    monkeypatch.setattr(_store, "write_checkpoint", keep_copies)
    try:
        yield
    finally:
        monkeypatch.setattr(_store, "write_checkpoint", write)


@pytest.mark.parametrize("cores", [1, 2])
def test_every_checkpoint_holds_every_chain_and_resumes_the_same_run(tmp_path, monkeypatch,
                                                                     reference, cores):
    # A checkpoint after every chunk, copies kept: among them the first,
    # written before any chain ran, and (with more chains than workers) ones
    # where some chains have run and others not yet.
    written = []
    write = _store.write_checkpoint
    with checkpoint_copies(tmp_path, monkeypatch, written):
        same_run(run(cores=cores, checkpoint=tmp_path / "run.nc"), reference)
    assert written[0][1] == [0, 0, 0]
    # Which checkpoints catch some chains before their first chunk depends
    # on the scheduling; one such is also made for certain, from the first
    # checkpoint and a later one: chain 0 has run, the others not yet.
    start = _store.read_checkpoint(written[0][0])
    later = _store.read_checkpoint(written[len(written) // 2][0])
    mixed_path = tmp_path / "mixed.nc"
    write(mixed_path, _store.RunRecord(
        method=start.method, settings=start.settings, draws=start.draws, tune=start.tune,
        chains=start.chains, seed_entropy=start.seed_entropy, n_params=start.n_params,
        var_names=None, coords=None, dims=None, save_warmup=False,
        states=[later.states[0]] + start.states[1:],
        warmup=[later.warmup[0]] + start.warmup[1:], kept=[later.kept[0]] + start.kept[1:]))
    mixed = [w[0] for w in written if 0 in w[1] and any(w[1])]
    for path in [written[0][0], mixed_path] + mixed[:2] + [written[len(written) // 2][0]]:
        same_run(resume(path, checkpoint=None), reference)


@pytest.mark.parametrize("mass_matrix", ["auto", "low-rank"])
def test_checkpoints_of_warmups_that_keep_draws_resume_the_same_run(tmp_path, monkeypatch,
                                                                   mass_matrix):
    # These warmups keep their window's draws, as many per chain as moved:
    # chains' states differ in shape from one another in most checkpoints.
    from quorvel_chains import _sample
    monkeypatch.setattr(_sample, "FIRST_CHUNK", 7)
    monkeypatch.setattr(_sample, "MAX_CHUNK", 7)
    settings = dict(method="nuts", mass_matrix=mass_matrix, tune=60, draws=20)
    whole = run(**settings)
    written = []
    with checkpoint_copies(tmp_path, monkeypatch, written):
        same_run(run(checkpoint=tmp_path / "run.nc", **settings), whole)
    written = [w[0] for w in written]
    ragged = [p for p in written
              if len({np.shape(s.get("gw_draws")) for s in _store.read_checkpoint(p).states}) > 1]
    assert ragged, "no checkpoint with chains of different shapes"
    for path in ragged[:3] + written[-2:]:
        same_run(resume(path, checkpoint=None), whole)


@pytest.mark.parametrize("where", [
    lambda tmp: tmp / "missing-folder" / "run.nc",
    lambda tmp: tmp,  # a directory
    lambda tmp: "/proc/quorvel-run.nc",  # a folder nobody can create files in
], ids=["missing-folder", "directory", "unwritable-folder"])
def test_a_checkpoint_path_that_cannot_be_written_is_refused_before_sampling(tmp_path, where):
    target = Counting()
    path = where(tmp_path)
    with pytest.raises(OSError, match="cannot write the checkpoint file %s" % os.fspath(path)):
        run(log_density=target, checkpoint=path)
    assert target.calls == 0


def test_coordinates_a_checkpoint_cannot_hold_are_refused_before_sampling(tmp_path):
    target = Counting()
    with pytest.raises((ValueError, TypeError), match="coords|checkpoint"):
        run(log_density=target, checkpoint=tmp_path / "run.nc", var_names={"a": 2},
            dims={"a": ["k"]}, coords={"k": [object(), object()]})
    assert target.calls == 0


def test_a_write_that_fails_mid_run_keeps_the_draws_and_the_last_good_file(
        tmp_path, monkeypatch, reference):
    monkeypatch.setattr(_store, "CHECKPOINT_SECONDS", 0.0)
    path = tmp_path / "run.nc"
    write = _store.write_checkpoint
    writes = []

    def disk_full_after_two(p, record):
        writes.append(record.n_done(0))
        if len(writes) > 2:
            raise OSError(28, "No space left on device")
        write(p, record)

    monkeypatch.setattr(_store, "write_checkpoint", disk_full_after_two)
    with pytest.warns(RuntimeWarning, match="could not write the checkpoint file .*No space"):
        idata = run(checkpoint=path)
    monkeypatch.setattr(_store, "write_checkpoint", write)
    same_run(idata, reference)
    assert len(writes) > 3
    # The file is the last one written whole, and resumes the same run.
    assert _store.read_checkpoint(path).n_done(0) == writes[1]
    same_run(resume(path, checkpoint=None), reference)


# ---------------------------------------------------------------------------
# Ctrl-C


def test_ctrl_c_while_a_chunk_is_added_neither_loses_nor_repeats_draws(tmp_path, monkeypatch,
                                                                       reference,
                                                                       ctrl_c_as_found):
    # Ctrl-C lands in the middle of adding the third chunk to the run: after
    # its draws are appended, before the chain's state is stored.
    count = _store._n_divergent
    calls = []

    def ctrl_c_on_third(block, col):
        calls.append(len(block[0]))
        if len([n for n in calls if n]) == 3:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(0.05)  # the handler runs here
        return count(block, col)

    monkeypatch.setattr(_store, "_n_divergent", ctrl_c_on_third)
    path = tmp_path / "run.nc"
    with pytest.warns(RuntimeWarning, match="interrupted"):
        run(checkpoint=path)
    monkeypatch.setattr(_store, "_n_divergent", count)
    same_run(resume(path), reference)


def slow_hmc_target(x):
    time.sleep(0.02)
    return GAUSS_2D.log_density(x)


def test_ctrl_c_stops_worker_processes_within_an_iteration(ctrl_c_as_found):
    # A first chunk of 10 iterations of 40 leapfrog steps costs 8 s here;
    # Ctrl-C stops the workers within a leapfrog step or so.
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    try:
        with pytest.warns(RuntimeWarning, match="interrupted"):
            idata = run(log_density=slow_hmc_target, draws=10, tune=0, chains=2, cores=2,
                        n_leap=40)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 5.0
    assert idata.posterior["x"].shape[1] < 10


SCRIPT = textwrap.dedent("""
    import sys, time
    import numpy as np
    import quorvel_chains

    def stuck(x):
        # Deaf to a stop request: only a second Ctrl-C ends this.
        print("in the target", flush=True)
        time.sleep(600)
        return -0.5 * float(x @ x)

    if __name__ == "__main__":
        quorvel_chains.sample(stuck, lambda x: -x, init=np.zeros(2), chains=2, cores=2,
                              method="mala", progress=False, seed=1)
        print("returned", flush=True)
""")


def test_a_second_ctrl_c_ends_a_stuck_run_and_the_interpreter_exits(tmp_path):
    script = tmp_path / "stuck.py"
    script.write_text(SCRIPT)
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        # Both workers print it; their lines may run together.
        assert "in the target" in proc.stdout.readline()
        proc.send_signal(signal.SIGINT)
        time.sleep(1.0)
        assert proc.poll() is None  # the first one waits for the chunks
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert "returned" in out, err
    assert "interrupted" in err


# ---------------------------------------------------------------------------
# Worker processes that die


class DiesAfter:
    """A target whose worker process dies at its n-th call there."""

    def __init__(self, n, how):
        self.n, self.how, self.calls = n, how, 0

    def __call__(self, x):
        self.calls += 1
        if self.calls == self.n:
            if self.how == "sigkill":
                os.kill(os.getpid(), signal.SIGKILL)
            elif self.how == "exit":
                os._exit(3)
            else:
                import ctypes
                import faulthandler
                faulthandler.disable()  # no traceback dump: the parent reports it
                ctypes.string_at(0)  # a segfault in C code
        return GAUSS_2D.log_density(x)


@pytest.mark.parametrize("how,cause", [("sigkill", "killed by signal 9"),
                                       ("exit", "exit code 3"),
                                       ("segfault", "killed by signal 11")])
def test_a_worker_that_dies_is_named_and_what_was_received_is_kept(tmp_path, monkeypatch,
                                                                    reference, how, cause):
    monkeypatch.setattr(_store, "CHECKPOINT_SECONDS", 0.0)
    path = tmp_path / "run.nc"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the segfault's fault handler
        with pytest.raises(concurrent.futures.process.BrokenProcessPool,
                           match=r"a worker process died \(.*%s.*\) while running chain.*%s"
                           % (cause, path.name)):
            run(log_density=DiesAfter(3000, how), cores=2, checkpoint=path)
    held = _store.read_checkpoint(path)
    assert sum(held.n_done(i) for i in range(held.chains)) > 0
    same_run(resume(path, checkpoint=None), reference)


TERMINAL_SCRIPT = textwrap.dedent("""
    # Trials of a user's script that the terminal's Ctrl-C stops, side by
    # side. Each is forked from this interpreter once it has imported what a
    # run and its result need, into a session of its own as a script started
    # from a shell is: eight interpreters importing ArviZ each would take
    # most of the test's time on two cores. Prints each trial's exit code,
    # or None for one still running 60 s after the last Ctrl-C.
    import concurrent.futures as cf
    import json, os, signal, sys, time, traceback
    import numpy as np
    import quorvel_chains
    import arviz

    def slow(x):
        time.sleep(0.001)
        return -0.5 * float(x @ x)

    def trial(pool, ready):
        args = dict(init=np.zeros(2), draws=10 ** 6, chains=3, method="mala", progress=False,
                    seed=1)
        # Ready once the caller's own set-up is done: a Ctrl-C while its pool
        # is being made falls in the caller's code, before any run.
        if pool == "own-pool":
            ready()
            idata = quorvel_chains.sample(slow, lambda x: -x, cores=2, **args)
        else:
            with cf.ProcessPoolExecutor(2) as executor:
                ready()
                idata = quorvel_chains.sample(slow, lambda x: -x, executor=executor, **args)
        print("returned", idata.posterior.sizes["draw"], flush=True)

    def start(pool, out_path, err_path):
        read_end, write_end = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid:
            os.close(write_end)
            return pid, read_end
        os.close(read_end)
        os.setsid()
        for fd, path in ((1, out_path), (2, err_path)):
            os.dup2(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC), fd)
        code = 0
        try:
            trial(pool, lambda: os.write(write_end, b"1"))
        except BaseException:
            traceback.print_exc()
            code = 1
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(code)

    def exit_code(pid, deadline):
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)
            if time.monotonic() > deadline:
                os.killpg(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return None
            time.sleep(0.05)

    if __name__ == "__main__":
        pool, folder, delays = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
        trials = [start(pool, os.path.join(folder, "%d.out" % i),
                        os.path.join(folder, "%d.err" % i)) for i in range(len(delays))]
        for _, read_end in trials:
            os.read(read_end, 1)
        begin = time.monotonic()
        for delay, (pid, _) in sorted(zip(delays, trials)):
            time.sleep(max(0.0, delay - (time.monotonic() - begin)))
            os.killpg(pid, signal.SIGINT)
        deadline = time.monotonic() + 60
        print(json.dumps([exit_code(pid, deadline) for pid, _ in trials]))
""")


@pytest.mark.parametrize("pool", ["own-pool", "callers-pool"])
def test_ctrl_c_from_the_terminal_never_hangs_a_run_on_worker_processes(tmp_path, pool):
    # The terminal sends Ctrl-C to the whole process group, workers included,
    # at any moment of the run: repeated trials, side by side.
    script = tmp_path / "terminal.py"
    script.write_text(TERMINAL_SCRIPT)
    delays = np.random.default_rng(7).uniform(0.0, 1.5, size=8)
    done = subprocess.run([sys.executable, str(script), pool, str(tmp_path),
                           json.dumps(delays.tolist())],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for i, code in enumerate(json.loads(done.stdout)):
        err = (tmp_path / ("%d.err" % i)).read_text()
        assert code == 0, "trial %d %s:\n%s" % (i, "hung" if code is None else "exited with %d" % code,
                                                 err)
        assert "returned" in (tmp_path / ("%d.out" % i)).read_text(), err
        assert "interrupted" in err
