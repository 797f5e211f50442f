"""What a run shows while it goes: a row per chain (or a summary of many),
in a terminal or a notebook, and the user's callback after every chunk.

Everything here is computed from the chunks the driver receives, in the
process that drives the chains; nothing here touches a chain, so the draws
are the same with or without it.
"""
import html
import shutil
import sys
import time
import types
from dataclasses import dataclass
from typing import (TYPE_CHECKING, Any, Callable, List, Mapping, Optional, Sequence, TextIO,
                    Tuple, Union)

import numpy as np
from numpy.typing import NDArray

from . import _core
from ._run import ChunkResult

if TYPE_CHECKING:
    from ._store import RunRecord

# With more chains than this, the rows give way to a summary of them all.
MAX_ROWS = 8
# The least time between two redraws: in a terminal, in a notebook, and in a
# stream that is not a terminal (a log), which gets a block of plain lines.
TERMINAL_SECONDS = 0.1
NOTEBOOK_SECONDS = 0.5
LOG_SECONDS = 30.0
# The weight of the newest chunk in a chain's draws per second and gradients
# per draw: recent, not since the start.
RECENT = 0.3
BAR_WIDTH = 10

_DIVERGING = _core.STAT_NAMES.index("diverging")
_STEP_SIZE = _core.STAT_NAMES.index("step_size")
_GRAD_EVALS = _core.STAT_NAMES.index("n_grad_evals")
_STAT_DTYPES = {"real": np.float64, "count": np.int64, "flag": np.bool_}

# What `progress` may be: a flag, or a text stream to show the rows in.
ProgressOption = Union[bool, TextIO]


@dataclass(frozen=True)
class ChunkInfo:
    """What the `callback` of `sample` or `resume` is given after each chunk
    of each chain. Read-only: its fields cannot be set, nor its arrays
    written to.

    Attributes
    ----------
    chain
        The chain's index.
    phase
        ``"warmup"`` or ``"sampling"``: the phase of the chunk's last
        iteration (a chunk may begin in warmup and end after it; `first`
        and `tune` tell which of its rows are warmup).
    iteration
        The chain's iterations done, warmup and kept (an earlier run's
        included, for `resume`).
    total
        The chain's iterations in all, ``tune + draws``.
    tune
        Warmup iterations per chain.
    first
        The chain's iteration index of the chunk's first row: row ``k`` is
        a warmup iteration when ``first + k < tune``.
    draws
        The chunk's draws, shape ``(rows, n_params)``, warmup rows included.
    stats
        The chunk's statistics by name (those ``sample_stats`` has for the
        method), one entry per row, of the types ``sample_stats`` gives.
    divergences_warmup
        The chain's divergent warmup iterations so far.
    divergences_sampling
        The chain's divergent iterations after warmup so far: those that
        matter, warmup ones being expected while the step size settles.
    step_size
        The step size of the chunk's last iteration (NaN for a method with
        none).
    grad_evals
        The chain's gradient evaluations so far (0 for a method that takes
        no gradient).
    seconds
        The time the chunk took to run.
    elapsed
        Seconds since this call of `sample` or `resume` began.
    """

    chain: int
    phase: str
    iteration: int
    total: int
    tune: int
    first: int
    draws: NDArray[np.float64]
    stats: Mapping[str, NDArray[Any]]
    divergences_warmup: int
    divergences_sampling: int
    step_size: float
    grad_evals: int
    seconds: float
    elapsed: float


Callback = Callable[[ChunkInfo], Any]


class CallbackFailed(Exception):
    """The callback raised `error`: told apart from the errors of showing
    the rows."""

    def __init__(self, error: Exception) -> None:
        super().__init__(error)
        self.error = error


def check_progress(value: object) -> ProgressOption:
    """`progress` as given, once found to be a flag or a text stream."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if callable(getattr(value, "write", None)):
        return value  # type: ignore[return-value]
    raise TypeError("progress must be True or False, got %r (%s); or give a text stream (an "
                    "object with a write method) to write the progress rows to."
                    % (value, type(value).__name__))


def check_callback(value: object) -> Optional[Callback]:
    if value is not None and not callable(value):
        raise TypeError("callback must be callable or None, got %r (%s)."
                        % (value, type(value).__name__))
    return value


def _read_only(a: NDArray[Any]) -> NDArray[Any]:
    view = a.view()
    view.flags.writeable = False
    return view


def _recent(old: float, new: float) -> float:
    return new if not np.isfinite(old) else (1 - RECENT) * old + RECENT * new


class _Chain:
    """One chain's counts, as the chunks received tell them."""

    __slots__ = ("done", "div_warmup", "div_kept", "grad_evals", "step_size",
                 "grads_per_draw", "rate", "started")

    def __init__(self, stats: NDArray[np.float64], n_warm: int) -> None:
        self.done = 0
        self.div_warmup = self.div_kept = self.grad_evals = 0
        self.step_size = self.grads_per_draw = self.rate = float("nan")
        if len(stats):
            self.add(stats, n_warm, 0.0, recent=False)
        # Iterations done before this call (an earlier run's, for resume).
        self.started = self.done

    def add(self, stats: NDArray[np.float64], n_warm: int, seconds: float,
            recent: bool = True) -> None:
        n = len(stats)
        self.done += n
        self.div_warmup += int(np.count_nonzero(stats[:n_warm, _DIVERGING]))
        self.div_kept += int(np.count_nonzero(stats[n_warm:, _DIVERGING]))
        grads = int(stats[:, _GRAD_EVALS].sum())
        self.grad_evals += grads
        self.step_size = float(stats[-1, _STEP_SIZE])
        if recent:
            self.grads_per_draw = _recent(self.grads_per_draw, grads / n)
            if seconds > 0:
                self.rate = _recent(self.rate, n / seconds)


def _duration(seconds: float) -> str:
    if not np.isfinite(seconds) or seconds < 0:
        return "?"
    s = int(round(seconds))
    h, rest = divmod(s, 3600)
    m, s = divmod(rest, 60)
    return "%d:%02d:%02d" % (h, m, s) if h else "%d:%02d" % (m, s)


def _number(value: float, fmt: str = "%.3g") -> str:
    return fmt % value if np.isfinite(value) else "-"


def _bar(done: int, total: int) -> str:
    filled = BAR_WIDTH if total <= 0 else int(BAR_WIDTH * done / total)
    return "[" + "#" * filled + "." * (BAR_WIDTH - filled) + "]"


HEADER = ("chain", "phase", "progress", "iterations", "divergent", "in warmup", "step size",
          "grads/draw", "draws/s", "ETA")


class Progress:
    """The run's progress rows and its callback. `update` after every chunk
    the run records; `close` once at the end, which draws the rows a last
    time. Shown only when asked for and there is somewhere to show them: a
    terminal, a notebook, or the stream given as `progress`."""

    def __init__(self, progress: ProgressOption, run: "RunRecord",
                 callback: Optional[Callback] = None) -> None:
        self._run = run
        self._callback = callback
        self._start = time.monotonic()
        self._reported = _core.METHODS[run.method]["stats"]
        self._has_grad = "n_grad_evals" in self._reported
        self._has_step = "step_size" in self._reported
        self._chains = [_Chain(np.concatenate([w[1], k[1]]), len(w[1]))
                        for w, k in zip(run.warmup, run.kept)]
        self._sink = _sink(progress)
        # A terminal or notebook shows the rows at once; a log has nothing
        # worth a block before the first chunks.
        self._last_draw = self._start if isinstance(self._sink, _Log) else -float("inf")
        self._draw()

    def update(self, res: ChunkResult, first: int) -> bool:
        """Counts the chunk `res` of chain ``res.chain``, which began at its
        iteration `first`, redraws the rows when due and calls the callback.
        False when the callback asks the run to stop. An error the callback
        raises comes as CallbackFailed, and the callback is not called
        after it."""
        n = len(res.stats)
        if n == 0:
            return True
        run = self._run
        n_warm = max(0, min(n, run.tune - first))
        chain = self._chains[res.chain]
        chain.add(res.stats, n_warm, res.seconds)
        self._draw()
        callback = self._callback
        if callback is None:
            return True
        info = ChunkInfo(
            chain=res.chain, phase="warmup" if first + n <= run.tune else "sampling",
            iteration=chain.done, total=run.tune + run.draws, tune=run.tune, first=first,
            draws=_read_only(res.draws), stats=self._stats(res.stats),
            divergences_warmup=chain.div_warmup, divergences_sampling=chain.div_kept,
            step_size=chain.step_size if self._has_step else float("nan"),
            grad_evals=chain.grad_evals if self._has_grad else 0,
            seconds=res.seconds, elapsed=time.monotonic() - self._start)
        try:
            answer = callback(info)
        except Exception as exc:
            self._callback = None
            raise CallbackFailed(exc) from exc
        return answer is not False

    def _stats(self, stats: NDArray[np.float64]) -> Mapping[str, NDArray[Any]]:
        out = {}
        for col, (name, kind) in enumerate(zip(_core.STAT_NAMES, _core.STAT_KINDS)):
            if name in self._reported:
                column = stats[:, col]
                out[name] = _read_only(column if kind == "real"
                                       else column.astype(_STAT_DTYPES[kind]))
        return types.MappingProxyType(out)

    def close(self) -> None:
        self._draw(final=True)

    def _draw(self, final: bool = False) -> None:
        sink = self._sink
        if sink is None:
            return
        now = time.monotonic()
        if not final and now - self._last_draw < sink.seconds:
            return
        self._last_draw = now
        sink.show(*self.table(now - self._start))

    def table(self, elapsed: float) -> Tuple[List[Sequence[str]], List[str]]:
        """The rows (the header first, the total last) and the lines of
        summary that go before the total: a row per chain with up to
        MAX_ROWS chains, a summary of them past that. `elapsed`: the seconds
        this call has run, for the total's draws per second and ETA."""
        run = self._run
        total = run.tune + run.draws
        rows: List[Sequence[str]] = [HEADER]
        notes: List[str] = []
        chains = self._chains
        if len(chains) <= MAX_ROWS:
            for i, c in enumerate(chains):
                left = total - c.done
                rows.append(self._row(str(i), self._phase(c), c.done, total, c.div_kept,
                                      c.div_warmup, c.step_size, c.grads_per_draw, c.rate,
                                      0.0 if left <= 0 else left / c.rate))
        else:
            notes = self._summary(total)
        done = sum(c.done for c in chains)
        new = done - sum(c.started for c in chains)
        rate = new / elapsed if elapsed > 0 and new > 0 else float("nan")
        left = len(chains) * total - done
        rows.append(self._row(
            "all", "done" if left <= 0 else "", done, len(chains) * total,
            sum(c.div_kept for c in chains), sum(c.div_warmup for c in chains),
            float("nan"), float("nan"), rate, 0.0 if left <= 0 else left / rate))
        return rows, notes

    def _phase(self, c: _Chain) -> str:
        run = self._run
        return "done" if c.done >= run.tune + run.draws else (
            "warmup" if c.done < run.tune else "sampling")

    def _row(self, name: str, phase: str, done: int, total: int, div_kept: int,
             div_warm: int, step: float, grads: float, rate: float,
             eta: float) -> Sequence[str]:
        return (name, phase, _bar(done, total), "%d/%d" % (done, total), str(div_kept),
                str(div_warm), _number(step) if self._has_step else "-",
                _number(grads, "%.1f") if self._has_grad else "-", _number(rate, "%.0f"),
                _duration(eta))

    def _summary(self, total: int) -> List[str]:
        chains = self._chains
        phases = [self._phase(c) for c in chains]
        counts = ", ".join("%d %s" % (phases.count(p), "in warmup" if p == "warmup" else p)
                           for p in ("warmup", "sampling", "done") if p in phases)
        behind = min(range(len(chains)), key=lambda i: chains[i].done)
        lines = ["%d chains: %s; the furthest behind is chain %d at %d/%d." % (
            len(chains), counts, behind, chains[behind].done, total)]
        spans = []
        for label, shown, values, fmt in (
                ("step size", self._has_step, [c.step_size for c in chains], "%.3g"),
                ("grads/draw", self._has_grad, [c.grads_per_draw for c in chains], "%.1f"),
                ("draws/s", True, [c.rate for c in chains], "%.0f")):
            finite = [v for v in values if np.isfinite(v)]
            if shown and finite:
                spans.append("%s %s to %s" % (label, fmt % min(finite), fmt % max(finite)))
        if spans:
            lines.append("Per chain: " + ", ".join(spans) + ".")
        divergent = [i for i, c in enumerate(chains) if c.div_kept]
        lines.append("Divergent after warmup: %d%s; in warmup: %d." % (
            sum(c.div_kept for c in chains),
            " (chains %s)" % ", ".join(map(str, divergent)) if divergent else "",
            sum(c.div_warmup for c in chains)))
        return lines


def as_text(rows: List[Sequence[str]], notes: List[str]) -> List[str]:
    """The table as aligned lines, the summary lines before the total."""
    widths = [max(len(r[k]) for r in rows) for k in range(len(rows[0]))]
    lines = ["  ".join(cell.rjust(w) if k >= 3 else cell.ljust(w)
                       for k, (cell, w) in enumerate(zip(r, widths))).rstrip()
             for r in rows]
    return lines[:-1] + notes + lines[-1:]


def as_html(rows: List[Sequence[str]], notes: List[str]) -> str:
    """The table as HTML, the summary lines below it."""
    head = "".join("<th>%s</th>" % html.escape(h) for h in rows[0])
    body = "".join("<tr>%s</tr>" % "".join("<td>%s</td>" % html.escape(c) for c in r)
                   for r in rows[1:])
    extra = "".join("<p>%s</p>" % html.escape(n) for n in notes)
    return ("<table><thead><tr>%s</tr></thead><tbody>%s</tbody></table>%s"
            % (head, body, extra))


class _Terminal:
    """Redraws the rows in place: the cursor goes back up over the block it
    drew last. Lines are cut to the terminal's width, since a wrapped line
    would throw that count off."""

    seconds = TERMINAL_SECONDS

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream
        self._lines = 0

    def show(self, rows: List[Sequence[str]], notes: List[str]) -> None:
        width = shutil.get_terminal_size((100, 24)).columns - 1
        lines = [line[:width] for line in as_text(rows, notes)]
        up = "\r\x1b[%dA" % self._lines if self._lines else ""
        self._stream.write(up + "".join("\x1b[2K%s\n" % line for line in lines))
        self._stream.flush()
        self._lines = len(lines)


class _Log:
    """A stream that is not a terminal: a block of plain lines now and then,
    and at the end."""

    seconds = LOG_SECONDS

    def __init__(self, stream: TextIO) -> None:
        self._stream = stream

    def show(self, rows: List[Sequence[str]], notes: List[str]) -> None:
        self._stream.write("\n".join(as_text(rows, notes)) + "\n\n")
        self._stream.flush()


class _Notebook:
    """An HTML table in the cell's output, updated in place."""

    seconds = NOTEBOOK_SECONDS

    def __init__(self) -> None:
        from IPython import display
        self._html = display.HTML
        self._handle = display.display(display.HTML(""), display_id=True)

    def show(self, rows: List[Sequence[str]], notes: List[str]) -> None:
        self._handle.update(self._html(as_html(rows, notes)))


_Sink = Union[_Terminal, _Log, _Notebook]


def _in_notebook() -> bool:
    try:
        from IPython import get_ipython  # noqa: F401 - only present in IPython
        shell = get_ipython()
        return shell is not None and type(shell).__name__ == "ZMQInteractiveShell"
    except Exception:
        return False


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except Exception:
        return False


def _sink(progress: ProgressOption) -> Optional[_Sink]:
    """Where to show the rows: the stream given (redrawn in place when it is
    a terminal), else a notebook, else stderr when it is a terminal; a log
    file or CI gets nothing unless given as the stream."""
    if progress is False:
        return None
    if progress is not True:
        return _Terminal(progress) if _isatty(progress) else _Log(progress)
    if _in_notebook():
        try:
            return _Notebook()
        except Exception:
            return None
    return _Terminal(sys.stderr) if _isatty(sys.stderr) else None
