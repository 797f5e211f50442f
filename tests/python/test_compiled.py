"""quorvel_chains with compiled targets: a C function pointer (from numba or
a shared library) runs the same chains as the same target in Python, in
threads, stops on Ctrl-C and reports its error codes."""
import concurrent.futures as cf
import ctypes
import os
import pickle
import shutil
import signal
import subprocess
import threading
import time

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import CompiledTarget, CompiledTargetError

from conftest import same_run

numba = pytest.importorskip("numba")

METHODS = list(quorvel_chains.METHODS)

# A correlated Gaussian as one array: the precision matrix (row-major) then
# the mean, the layout the C and numba versions read.
PREC = np.array([[1.0 / 0.36, -0.8 / 0.36 / np.sqrt(2.0)],
                 [-0.8 / 0.36 / np.sqrt(2.0), 1.0 / 0.72]])
MEAN = np.array([1.0, -2.0])
DATA = np.concatenate([PREC.ravel(), MEAN])

C_SOURCE = r"""
#include <stdint.h>

/* The Gaussian of DATA: every sum in the order the Python version uses. */
int gauss(const double* x, int64_t n, double* logp, double* grad, void* user_data)
{
    const double* prec = (const double*)user_data;
    const double* mean = prec + n * n;
    double lp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < n; ++j) {
            s += prec[i * n + j] * (x[j] - mean[j]);
        }
        if (grad) {
            grad[i] = -s;
        }
        lp += (x[i] - mean[i]) * -s;
    }
    *logp = 0.5 * lp;
    return 0;
}

/* A standard normal whose first call announces itself in flags[1] and waits
   for the caller to set flags[0]; it gives up with 9 after a few seconds of
   spinning, which it only does if the caller cannot run meanwhile. */
int wait_for_caller(const double* x, int64_t n, double* logp, double* grad, void* user_data)
{
    int64_t* flags = (int64_t*)user_data;
    __atomic_store_n(&flags[1], 1, __ATOMIC_SEQ_CST);
    for (long long k = 0; __atomic_load_n(&flags[0], __ATOMIC_SEQ_CST) == 0; ++k) {
        if (k > 2000000000LL) {
            return 9;
        }
    }
    double lp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        lp -= 0.5 * x[i] * x[i];
        if (grad) {
            grad[i] = -x[i];
        }
    }
    *logp = lp;
    return 0;
}

/* A standard normal that returns 7 once its call budget (user data) is spent. */
int budget(const double* x, int64_t n, double* logp, double* grad, void* user_data)
{
    if (__atomic_sub_fetch((int64_t*)user_data, 1, __ATOMIC_RELAXED) < 0) {
        return 7;
    }
    double lp = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        lp -= 0.5 * x[i] * x[i];
        if (grad) {
            grad[i] = -x[i];
        }
    }
    *logp = lp;
    return 0;
}
"""


@numba.njit
def gauss_loops(x, grad, data):
    """The Gaussian of DATA in plain loops; the Python target runs the same
    code uncompiled (gauss_loops.py_func)."""
    n = x.shape[0]
    lp = 0.0
    for i in range(n):
        s = 0.0
        for j in range(n):
            s += data[i * n + j] * (x[j] - data[n * n + j])
        grad[i] = -s
        lp += (x[i] - data[n * n + i]) * -s
    return 0.5 * lp


def gauss_value(x, data):
    return gauss_loops(x, np.empty(x.shape[0]), data)


def py_log_density(x):
    return gauss_loops.py_func(x, np.empty(2), DATA)


def py_grad(x):
    g = np.empty(2)
    gauss_loops.py_func(x, g, DATA)
    return g


def gauss_writes_x(x, grad, data):
    """Scribbles over its point after use; the chain must not notice."""
    lp = gauss_loops(x, grad, data)
    x[:] = 1e6
    return lp


def slow_gauss(x, grad, data):
    """The Gaussian, after data[-1] rounds of busy work that cost about a
    nanosecond each and leave the result as it is."""
    acc = 0.0
    for _ in range(int(data[-1])):
        acc = acc * 0.5 + 1.0
    return gauss_loops(x, grad, data) + 0.0 * acc


def raises_when_far(x, grad, data):
    if abs(x[0]) > data[0]:
        raise ValueError("too far")
    for i in range(x.shape[0]):
        grad[i] = -x[i]
    return -0.5 * np.sum(x * x)


@pytest.fixture(scope="module")
def clib(tmp_path_factory):
    cc = shutil.which(os.environ.get("CC", "cc"))
    if cc is None:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("ctarget")
    (folder / "target.c").write_text(C_SOURCE)
    lib = folder / "libtarget.so"
    done = subprocess.run([cc, "-shared", "-fPIC", "-O2", "-ffp-contract=off", "-o", str(lib),
                           str(folder / "target.c")], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("the C compiler failed: " + done.stderr[-500:])
    return ctypes.CDLL(str(lib))


@pytest.fixture(scope="module")
def targets(clib):
    """Compiled versions of the Gaussian, by how they are made."""
    return {
        "numba": quorvel_chains.numba_target(gauss_loops, 2, DATA),
        "numba-value-function": quorvel_chains.numba_target(gauss_loops, 2, DATA,
                                                            logp=gauss_value),
        "numba-writes-x": quorvel_chains.numba_target(gauss_writes_x, 2, DATA),
        "ctypes-library": CompiledTarget(clib.gauss, 2, DATA),
    }


def run(target, method="hmc", grad=None, **kwargs):
    args = dict(init=np.zeros(2), draws=120, tune=80, chains=2, method=method, seed=5,
                progress=False, cores=1)
    args.update(kwargs)
    return quorvel_chains.sample(target, grad, **args)


@pytest.fixture(scope="module")
def python_run():
    """The run of the Python target by method, made once."""
    runs = {}

    def get(method):
        if method not in runs:
            runs[method] = run(py_log_density, method, py_grad)
        return runs[method]

    return get


# ---------------------------------------------------------------------------
# The same chains as in Python


@pytest.mark.parametrize("kind", ["numba", "numba-value-function", "numba-writes-x",
                                  "ctypes-library"])
@pytest.mark.parametrize("method", METHODS)
def test_a_compiled_target_gives_the_python_targets_draws(targets, python_run, kind, method):
    same_run(run(targets[kind], method), python_run(method))


def test_the_compiled_function_called_from_python_matches_the_python_target(targets):
    x = np.array([0.3, -1.7])
    for kind, target in targets.items():
        logp, grad = target(x)
        assert logp == py_log_density(x), kind
        np.testing.assert_array_equal(grad, py_grad(x))
        assert target(x, grad=False) == logp


# ---------------------------------------------------------------------------
# Threads


@pytest.mark.parametrize("how", ["cores", "thread-executor"])
def test_chains_in_threads_give_the_one_thread_run(targets, how):
    target = targets["numba"]
    one = run(target, "nuts", chains=3)
    if how == "cores":
        many = run(target, "nuts", chains=3, cores=2)
    else:
        with cf.ThreadPoolExecutor(3) as pool:
            many = run(target, "nuts", chains=3, executor=pool)
    same_run(one, many)


def test_chains_in_threads_live_on_between_chunks(targets, state_calls):
    # Chunks of 7 iterations, two chains in two threads: each chain is made
    # from its saved state once and saved once at the end.
    reference = run(targets["numba"], "mala")
    calls = state_calls(7)
    same_run(run(targets["numba"], "mala", cores=2), reference)
    assert calls == {"from_state": 2, "get_state": 2 + 2}


def test_the_interpreter_lock_is_free_while_a_compiled_chain_runs(clib):
    flags = np.zeros(2, dtype=np.int64)
    target = CompiledTarget(clib.wait_for_caller, 2, flags)
    result = {}

    def sample():
        try:
            result["idata"] = run(target, "rwmh", chains=1, draws=5, tune=0)
        except BaseException as exc:  # noqa: B902 - shown by the assert below
            result["error"] = exc

    worker = threading.Thread(target=sample)
    worker.start()
    # Python runs here while the chain waits inside its target.
    while not flags[1] and worker.is_alive():
        time.sleep(0.001)
    flags[0] = 1
    worker.join()
    assert "error" not in result, result["error"]
    assert result["idata"].posterior["x"].shape == (1, 5, 2)


def test_chains_run_in_worker_threads_and_a_python_ctypes_callback_still_works():
    # A ctypes callback made from a Python function takes the interpreter
    # lock on each call, so it runs correctly (if slowly) in the threads.
    threads = []
    proto = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_double), ctypes.c_int64,
                             ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_double),
                             ctypes.c_void_p)

    def callback(x, n, logp, grad, data):
        threads.append(threading.get_ident())
        point = np.ctypeslib.as_array(x, (n,))
        g = np.empty(n)
        logp[0] = gauss_loops.py_func(point, g, DATA)
        if grad:
            for i in range(n):
                grad[i] = g[i]
        return 0

    target = CompiledTarget(proto(callback), None)
    in_threads = run(target, "mala", cores=2, draws=30, tune=20)
    assert threads and threading.get_ident() not in threads
    del threads[:]
    inline = run(target, "mala", cores=1, draws=30, tune=20)
    assert set(threads) == {threading.get_ident()}
    python = run(py_log_density, "mala", py_grad, draws=30, tune=20)
    same_run(in_threads, python)
    same_run(inline, python)


# ---------------------------------------------------------------------------
# Errors and Ctrl-C


@pytest.mark.parametrize("cores", [1, 2])
def test_an_error_code_comes_back_as_an_exception_naming_the_chain(clib, cores):
    calls_left = np.array([300], dtype=np.int64)
    target = CompiledTarget(clib.budget, 2, calls_left)
    with pytest.raises(CompiledTargetError,
                       match=r"^chain [01]: the compiled target returned error code 7 "
                             r"at the point \[") as info:
        run(target, "hmc", cores=cores, draws=1000)
    assert info.value.code == 7


def test_an_exception_in_a_numba_target_is_error_code_1():
    target = quorvel_chains.numba_target(raises_when_far, 2, np.array([1.5]))
    with pytest.raises(CompiledTargetError, match=r"chain \d: .*error code 1") as info:
        run(target, "rwmh", draws=2000, scale=3.0)
    assert info.value.code == 1
    with pytest.raises(CompiledTargetError, match="error code 1"):
        target(np.array([2.0, 0.0]))


@pytest.fixture(scope="module")
def slow_target():
    # Some 10 microseconds a call: a long run is hours, a thousand iterations
    # well under a second.
    return quorvel_chains.numba_target(slow_gauss, 2, np.append(DATA, 2000.0))


@pytest.mark.parametrize("cores", [1, 2])
def test_sigint_stops_a_compiled_run_promptly_and_resume_finishes_it(tmp_path, slow_target,
                                                                     cores, ctrl_c_as_found):
    path = tmp_path / "run.nc"
    done = threading.Event()

    def ctrl_c_while_chains_run():
        # The run writes its first checkpoint before any chain runs.
        while not path.exists() and not done.wait(0.01):
            pass
        if not done.wait(1.0):
            os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=ctrl_c_while_chains_run)
    timer.start()
    try:
        with pytest.warns(RuntimeWarning, match="interrupted"):
            # Unstopped, this run would take hours.
            partial = run(slow_target, "mala", draws=10 ** 8, cores=cores, checkpoint=path)
    finally:
        done.set()
        timer.join()
    n = partial.posterior["x"].shape[1]
    assert 0 < n < 10 ** 8
    held = quorvel_chains._store.read_checkpoint(path).n_kept_max()
    resumed = quorvel_chains.resume(path, slow_target, draws=held + 10, progress=False,
                                    cores=cores)
    same_run(resumed, run(slow_target, "mala", draws=held + 10, cores=cores))


@pytest.mark.parametrize("method", METHODS)
def test_checkpoint_and_resume_with_a_compiled_target_continue_bit_for_bit(tmp_path, targets,
                                                                           python_run, method):
    path = tmp_path / "run.nc"
    run(targets["numba"], method, draws=50, checkpoint=path)
    resumed = quorvel_chains.resume(path, targets["ctypes-library"], draws=120, progress=False)
    same_run(resumed, python_run(method))


# ---------------------------------------------------------------------------
# Refusals


def test_a_target_of_another_dimension_is_refused_before_any_run(targets, tmp_path):
    three = quorvel_chains.numba_target(gauss_loops, 3, np.zeros(12))
    with pytest.raises(ValueError, match="takes points of length 3, but the initial point "
                                         "has length 2"):
        run(three)
    path = tmp_path / "run.nc"
    run(targets["numba"], draws=5, tune=5, checkpoint=path)
    with pytest.raises(ValueError, match="takes points of length 3, but the checkpointed run "
                                         "has length 2"):
        quorvel_chains.resume(path, three, progress=False)


def _prototype(restype, n_type):
    return ctypes.CFUNCTYPE(restype, ctypes.c_void_p, n_type, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p)


@pytest.mark.parametrize("make,error,match", [
    (lambda t: CompiledTarget(_prototype(ctypes.c_double, ctypes.c_int64)(lambda *a: 0.0), 2),
     TypeError, "returns c_double, not int"),
    (lambda t: CompiledTarget(_prototype(ctypes.c_int, ctypes.c_int32)(lambda *a: 0), 2),
     TypeError, "argument 2 is c_int, not int64_t"),
    (lambda t: CompiledTarget(ctypes.CFUNCTYPE(ctypes.c_int)(lambda: 0), 2),
     TypeError, "takes 0 arguments, not 5"),
    (lambda t: CompiledTarget(0, 2), ValueError, "address is 0"),
    (lambda t: CompiledTarget("gauss", 2), TypeError, "numba cfunc, a ctypes function"),
    (lambda t: CompiledTarget(t.address, 0), ValueError, "n must be a positive integer"),
    (lambda t: CompiledTarget(t.address, 2, np.zeros((3, 3))[:, 0]), ValueError,
     "C-contiguous"),
    (lambda t: CompiledTarget(t.address, 2, "data"), TypeError, "user_data must be"),
])
def test_unusable_compiled_targets_are_refused(targets, make, error, match):
    with pytest.raises(error, match=match):
        make(targets["numba"])


@pytest.mark.parametrize("use,error,match", [
    (lambda t: run(t, grad=py_grad), TypeError, "grad_log_density must be None"),
    (lambda t: run(t, fused=True), TypeError, "fused False"),
    (lambda t: pickle.dumps(t), TypeError, "cannot be pickled"),
])
def test_compiled_targets_are_refused_where_they_cannot_work(targets, use, error, match):
    with pytest.raises(error, match=match):
        use(targets["numba"])


def test_a_process_pool_is_refused_for_a_compiled_target(targets):
    with cf.ProcessPoolExecutor(1) as pool:
        with pytest.raises(TypeError, match="runs in this process only"):
            run(targets["numba"], executor=pool)


# Several data arrays: a logistic regression with an integer response and
# a boolean mask of the rows that count.
LOGIT_X = np.random.default_rng(3).normal(size=(40, 2))
LOGIT_Y = (LOGIT_X @ [1.5, -1.0] > 0).astype(np.int64)
LOGIT_KEEP = np.arange(40) % 5 != 0


@numba.njit
def logit_both(beta, grad, X, y, keep):
    lp = -0.5 * (beta @ beta)
    grad[:] = -beta
    for i in range(X.shape[0]):
        if keep[i]:
            eta = X[i, 0] * beta[0] + X[i, 1] * beta[1]
            # y & 1: integer arithmetic, which numba refuses for floats, so
            # the array must arrive with its own dtype.
            lp += (y[i] & 1) * eta - np.logaddexp(0.0, eta)
            r = (y[i] & 1) - 1.0 / (1.0 + np.exp(-eta))
            grad[0] += r * X[i, 0]
            grad[1] += r * X[i, 1]
    return lp


@numba.njit
def logit_value(beta, X, y, keep):
    return logit_both(beta, np.empty(2), X, y, keep)


@pytest.mark.parametrize("data,logp", [
    ((LOGIT_X, LOGIT_Y, LOGIT_KEEP), None),
    ([LOGIT_X, LOGIT_Y, LOGIT_KEEP], logit_value),
    ({"keep": LOGIT_KEEP, "X": LOGIT_X, "y": LOGIT_Y}, None),
    ({"y": LOGIT_Y, "keep": LOGIT_KEEP, "X": LOGIT_X}, logit_value),
], ids=["tuple", "list-with-logp", "dict", "dict-with-logp"])
def test_several_data_arrays_reach_the_function_by_position_or_name(data, logp):
    copies = ({k: v.copy() for k, v in data.items()} if isinstance(data, dict)
              else type(data)(a.copy() for a in data))
    target = quorvel_chains.numba_target(logit_both, 2, copies, logp=logp)
    # The target holds its own copy: later changes to the caller's arrays
    # do not reach it.
    for a in (copies.values() if isinstance(copies, dict) else copies):
        a[...] = 0
    beta = np.array([0.3, -0.7])
    grad = np.empty(2)
    want = logit_both(beta, grad, LOGIT_X, LOGIT_Y, LOGIT_KEEP)
    value, got_grad = target(beta)
    assert value == want and np.array_equal(got_grad, grad)
    assert target(beta, grad=False) == want


@pytest.mark.parametrize("data,logp,error,match", [
    ({"X": LOGIT_X, "y": LOGIT_Y}, None, ValueError,
     r"keys \['X', 'y'\] are not the parameters \['X', 'y', 'keep'\]"),
    ({"X": LOGIT_X, "y": LOGIT_Y, "keep": LOGIT_KEEP},
     lambda beta, y, X, keep: 0.0, ValueError, "same names in the same order"),
    ((LOGIT_X, [1, 2], LOGIT_KEEP), None, TypeError, r"data\[1\] must be a NumPy array"),
    ((LOGIT_X, np.array(["a"]), LOGIT_KEEP), None, TypeError,
     r"data\[1\] must hold booleans, integers or floats"),
    ({1, 2}, None, TypeError, "tuple, list or dict"),
])
def test_unusable_data_is_refused_naming_the_entry(data, logp, error, match):
    with pytest.raises(error, match=match):
        quorvel_chains.numba_target(logit_both, 2, data, logp=logp)


def test_a_cached_target_is_kept_on_disk_beside_its_source(tmp_path, monkeypatch):
    source = tmp_path / "cached_model.py"
    source.write_text("def gauss(x, grad):\n    grad[:] = -x\n    return -0.5 * (x @ x)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delenv("NUMBA_CACHE_DIR", raising=False)
    import cached_model

    target = quorvel_chains.numba_target(cached_model.gauss, 2, cache=True)
    assert target(np.array([1.0, 2.0]))[0] == -2.5
    assert list((tmp_path / "__pycache__").glob("cached_model.gauss-*.nbi"))
