"""The worker side of a run: advance one chain by one chunk of iterations.

This module is what worker processes import, so it stays small: NumPy,
cloudpickle and the compiled core, nothing from ArviZ or xarray.
"""
import dis
import linecache
import multiprocessing
import os
import re
import signal
import threading
import time
import traceback
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import cloudpickle
import numpy as np
from numpy.typing import NDArray

from . import _core
from ._compiled import CompiledTarget

# A Python target as the chains call it: (log_density, grad_log_density or
# None, fused).
PythonTarget = Tuple[Callable[..., Any], Optional[Callable[..., Any]], bool]
Target = Union[PythonTarget, CompiledTarget]
# A chain's state as `_core.Chain.get_state` gives it and `from_state` takes it.
ChainState = Dict[str, Any]

# The statistics column that flags a diverging iteration.
DIVERGING = _core.STAT_NAMES.index("diverging")

# Deserialised targets, keyed by the run's token: a worker that runs many
# chunks of one run unpickles its target once.
_TARGETS: Dict[str, Target] = {}


# In a worker process: set by Ctrl-C (the terminal's, or the one the parent
# forwards to the workers of its own pool), and watched by the chunks of the
# run it was set in.
_WORKER_STOP: Optional[_core.StopFlag] = None
_WORKER_RUN: Optional[str] = None


def _on_worker_sigint(signum: int, frame: Any) -> None:
    if _WORKER_STOP is not None:
        _WORKER_STOP.set()


def worker_init() -> None:
    """Initialiser of worker processes: Ctrl-C asks the chunk in progress to
    stop after its current iteration and hand back what it has, rather than
    killing the worker half-way."""
    signal.signal(signal.SIGINT, _on_worker_sigint)


def _worker_stop(token: str) -> _core.StopFlag:
    """This worker's stop flag for the run `token`: a fresh one for each run,
    so that a Ctrl-C of an earlier run stops none of a later one."""
    global _WORKER_STOP, _WORKER_RUN
    if _WORKER_STOP is None or _WORKER_RUN != token:
        _WORKER_STOP, _WORKER_RUN = _core.StopFlag(), token
    return _WORKER_STOP


# Chains this process has run, keyed by (run token, chain index). A chunk
# handed a chain's state continues the live chain when it stands at that
# state's iteration, instead of rebuilding the chain (and its kernel's matrix
# factorisations) from the state.
_LIVE: Dict[Tuple[str, int], _core.Chain] = {}


def live_chain(token: str, chain_index: int, state: Union[ChainState, _core.Chain]) -> _core.Chain:
    if isinstance(state, _core.Chain):
        return state
    key = (token, chain_index)
    chain = _LIVE.get(key)
    if chain is not None and chain.iteration == int(state["iteration"]):
        return chain
    if len(_LIVE) > 64:
        _LIVE.clear()
    chain = _LIVE[key] = _core.Chain.from_state(state)
    return chain


def forget_run(token: str) -> None:
    """Drops this process's live chains of a finished run."""
    for key in [k for k in _LIVE if k[0] == token]:
        del _LIVE[key]


def load_target(token: str, blob: Union[bytes, CompiledTarget, None]) -> Target:
    if isinstance(blob, CompiledTarget):
        # Compiled targets run in this process and travel as themselves.
        return blob
    target = _TARGETS.get(token)
    if target is None:
        if len(_TARGETS) > 8:
            _TARGETS.clear()
        target = _TARGETS[token] = cloudpickle.loads(blob)
    return target


class ChunkResult:
    """What one chunk hands back to the parent process."""

    __slots__ = ("chain", "state", "live", "draws", "stats", "interrupted", "error", "seconds",
                 "metric", "divergence", "traceback", "unconstrained")

    def __init__(self, chain: int, state: Optional[ChainState], live: Optional[_core.Chain],
                 draws: NDArray[np.float64], stats: NDArray[np.float64], interrupted: bool,
                 error: Optional[BaseException], seconds: float,
                 metric: Optional[NDArray[np.float64]] = None,
                 divergence: Optional[NDArray[np.float64]] = None,
                 traceback: Optional[str] = None,
                 unconstrained: Optional[NDArray[np.float64]] = None) -> None:
        self.chain = chain
        # The chain's state after the chunk, when it was asked for.
        self.state = state
        # The chain itself, when the chunk ran in the caller's process.
        self.live = live
        self.draws = draws
        self.stats = stats
        self.interrupted = interrupted
        self.error = error
        self.seconds = seconds
        # The inverse mass diagonal after each iteration, when asked for.
        self.metric = metric
        # When asked for: where each diverging iteration's divergence
        # started, one row per divergence in the order of the iterations.
        self.divergence = divergence
        # From a worker process, where the error's own traceback cannot
        # travel: the error's traceback as text, without this package's
        # frames (see WorkerTraceback).
        self.traceback = traceback
        # A bounded chain's positions in its unbounded space, when asked for.
        self.unconstrained = unconstrained


class WorkerTraceback(Exception):
    """The traceback of an error raised in a worker process, as text: the
    cause of the error `sample` raises, so that the user's own file and
    line show as they would in this process."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _traceback_text(exc: BaseException) -> str:
    """exc's traceback (its causes included) without this package's frames,
    and without its own last line, the message the parent raises again."""
    report = traceback.TracebackException.from_exception(exc)
    link: Optional[traceback.TracebackException] = report
    seen = set()
    while link is not None and id(link) not in seen:
        seen.add(id(link))
        link.stack = traceback.StackSummary.from_list(
            [f for f in link.stack if not os.path.abspath(f.filename).startswith(_PACKAGE_DIR)])
        link = link.__cause__ or link.__context__
    lines = list(report.format())
    message = list(report.format_exception_only())
    if lines[-len(message):] == message:
        lines = lines[:-len(message)]
    return "".join(lines).rstrip("\n")


# cloudpickle sends a function of the user's script by value, and names its
# code's file so in the worker.
_DYNAMIC_FRAME = re.compile(r'^(\s*)File "<dynamic-code>", line (\d+), in (\S+)$', re.M)


def _filename(f: Any) -> Optional[str]:
    try:
        return f.__code__.co_filename  # type: ignore[no-any-return]
    except Exception:  # not a function, or one whose attributes raise
        return None


def _code_objects(target: Any) -> List[Any]:
    """The code of the target's Python functions, of the functions of the
    same files they can call by name, and of the functions nested in them."""
    functions = [f for f in (target if isinstance(target, tuple) else (target,))
                 if callable(f)]
    codes: List[Any] = []
    seen = set()
    while functions:
        f = functions.pop()
        f = getattr(f, "__func__", getattr(f, "func", f))
        code = getattr(f, "__code__", None)
        if code is None or id(code) in seen:
            continue
        seen.add(id(code))
        codes.append(code)
        # Functions it can call: those of its own file by their global
        # names, and those it closes over.
        called = [g for g in getattr(f, "__globals__", {}).values()
                  if _filename(g) == code.co_filename]
        called += [c.cell_contents for c in (getattr(f, "__closure__", None) or ())
                   if callable(getattr(c, "cell_contents", None))]
        functions.extend(called)
    i = 0
    while i < len(codes):
        codes.extend(c for c in codes[i].co_consts if hasattr(c, "co_filename"))
        i += 1
    return codes


def locate_worker_frames(text: str, target: Any) -> str:
    """A worker's traceback text with the file and source line of each
    frame of the user's functions that arrived there by value."""
    spans: Dict[str, List[Tuple[str, int, int]]] = {}
    for code in _code_objects(target):
        lines = [line for _, line in dis.findlinestarts(code) if line is not None]
        if lines:
            spans.setdefault(code.co_name, []).append(
                (code.co_filename, min(lines + [code.co_firstlineno]), max(lines)))

    def located(match: "re.Match[str]") -> str:
        indent, line, name = match.group(1), int(match.group(2)), match.group(3)
        for filename, first, last in spans.get(name, []):
            if first <= line <= last:
                source = linecache.getline(filename, line).strip()
                return '%sFile "%s", line %d, in %s%s' % (
                    indent, filename, line, name, "\n%s  %s" % (indent, source) if source
                    else "")
        return match.group(0)

    return _DYNAMIC_FRAME.sub(located, text)


def _portable(exc: BaseException) -> BaseException:
    """The exception itself when it survives pickling, else a stand-in
    carrying its type name and message."""
    try:
        cloudpickle.loads(cloudpickle.dumps(exc))
        return exc
    except Exception:
        return RuntimeError("%s: %s" % (type(exc).__name__, exc))


def run_chunk(chain_index: int, token: str, blob: Union[bytes, CompiledTarget, None],
              state: Union[ChainState, _core.Chain], n_iter: int, in_process: bool = False,
              stop: Optional[_core.StopFlag] = None, want_state: bool = True,
              want_metric: bool = False, want_divergence: bool = False,
              want_unconstrained: bool = False) -> ChunkResult:
    """Runs up to n_iter iterations of one chain from `state` (a chain's
    saved state, or the chain itself when it lives in this process).

    Draws and statistics of every completed iteration come back even when
    the target raises or the run is interrupted; the state (when
    `want_state`) is the one after the last completed iteration, so nothing
    is run twice. `stop`, a StopFlag, ends the chunk early as an
    interruption once set. `want_metric`: also the inverse mass diagonal
    after each iteration (ChunkResult.metric). `want_divergence`: also where
    each divergence started, the rows of the diverging iterations only
    (ChunkResult.divergence).
    """
    if stop is None and threading.current_thread() is threading.main_thread():
        if signal.getsignal(signal.SIGINT) is not _on_worker_sigint:
            # A worker process of the caller's own pool: a Ctrl-C from the
            # terminal reaches it too, and raised anywhere but in a chunk
            # (while it sends a result, say) it can wedge the pool.
            if multiprocessing.parent_process() is not None:
                worker_init()
        if signal.getsignal(signal.SIGINT) is _on_worker_sigint:
            stop = _worker_stop(token)
    target = load_target(token, blob)
    native = target._native if isinstance(target, CompiledTarget) else target
    chain = live_chain(token, chain_index, state)
    draws = np.empty((n_iter, chain.n_params))
    stats = np.empty((n_iter, len(_core.STAT_NAMES)))
    metric = np.empty((n_iter, chain.n_params)) if want_metric else None
    divergence = np.empty((n_iter, chain.n_params)) if want_divergence else None
    unconstrained = np.empty((n_iter, chain.n_params)) if want_unconstrained else None
    interrupted = False
    error: Optional[BaseException] = None
    error_traceback: Optional[str] = None
    start = time.perf_counter()
    try:
        chain.run(n_iter, native, draws, stats, stop, metric, divergence, unconstrained)
    except KeyboardInterrupt:
        if not (in_process or (stop is not None and stop.is_set)):
            raise
        interrupted = True
        if stop is not None:
            # Ctrl-C reached this chunk first: the chunks in other threads,
            # and any not started yet, stop too.
            stop.set()
    except Exception as exc:  # handed to the parent, which names the chain
        if in_process:
            error = exc
        else:
            error = _portable(exc)
            error_traceback = _traceback_text(exc)
        if chain.iteration == 0:
            # Refused at its start: the parent may start it again from
            # another point, at the same iteration.
            _LIVE.pop((token, chain_index), None)
    n_done = chain.n_done
    if n_done < n_iter:
        # A short chunk keeps only its rows, not the whole buffer.
        draws = draws[:n_done].copy()
        stats = stats[:n_done].copy()
        if metric is not None:
            metric = metric[:n_done].copy()
        if unconstrained is not None:
            unconstrained = unconstrained[:n_done].copy()
    if divergence is not None:
        # Divergences are rare: only their rows travel and are kept.
        divergence = divergence[:n_done][stats[:n_done, DIVERGING] != 0]
    return ChunkResult(
        chain_index,
        chain.get_state() if want_state else None,
        chain if in_process else None,
        draws,
        stats,
        interrupted,
        error,
        time.perf_counter() - start,
        metric,
        divergence,
        error_traceback,
        unconstrained,
    )
