"""Ctrl-C during a run, as the process that drives the chains sees it."""
import functools
import signal
import threading
from contextlib import contextmanager
from typing import Any, Callable, Iterator, Optional, TypeVar

from . import _core


class CtrlC:
    """While installed, the first Ctrl-C sets `stop` and is noted, not
    raised: chains stop after the iteration they are in and hand back what
    they drew, and the book-keeping between chunks (adding a chunk to the
    run, writing a checkpoint, an import) is never cut half-way.

    A second Ctrl-C raises KeyboardInterrupt, but only inside `may_raise`
    (while waiting for chunks, or inside a chunk run in this thread, which
    keeps its finished iterations); elsewhere it is held until the next such
    place.

    Signal handlers can only be set from the main thread, and a handler the
    caller installed is theirs: in either case nothing is installed, and
    Ctrl-C raises KeyboardInterrupt wherever it lands, as it always does.
    """

    def __init__(self) -> None:
        # Chains running in this process watch this flag.
        self.stop = _core.StopFlag()
        self.presses = 0
        self.installed = False
        self._open = 0
        self._depth = 0
        self._held = False
        self._previous: Any = None

    def __enter__(self) -> "CtrlC":
        # Re-entrant: the outermost entry installs, the outermost exit
        # restores.
        global _active
        self._depth += 1
        if (self._depth == 1 and threading.current_thread() is threading.main_thread()
                and signal.getsignal(signal.SIGINT) is signal.default_int_handler):
            self._previous = signal.signal(signal.SIGINT, self._on_sigint)
            self.installed = True
            _active = self
        return self

    def __exit__(self, *exc_info: Any) -> None:
        global _active
        self._depth -= 1
        if self._depth == 0 and self.installed:
            signal.signal(signal.SIGINT, self._previous)
            self.installed = False
            _active = None

    def _on_sigint(self, signum: int, frame: Any) -> None:
        self.presses += 1
        self.stop.set()
        if self.presses > 1:
            if self._open:
                raise KeyboardInterrupt
            self._held = True

    @property
    def pressed(self) -> bool:
        return self.presses > 0

    @contextmanager
    def may_raise(self) -> Iterator[None]:
        """A place where a second Ctrl-C may raise KeyboardInterrupt."""
        self._open += 1
        try:
            if self._held:
                self._held = False
                raise KeyboardInterrupt
            yield
        finally:
            self._open -= 1

    def poll_seconds(self) -> Optional[float]:
        """How long to wait for chunks before looking at Ctrl-C again."""
        return 0.1 if self.installed else None


# The handler installed in the main thread, if any.
_active: Optional[CtrlC] = None


def current() -> CtrlC:
    """The Ctrl-C handler of the call in progress (see `handled`); a new,
    uninstalled one outside such a call."""
    return _active if _active is not None else CtrlC()


_F = TypeVar("_F", bound=Callable[..., Any])


def handled(fn: _F) -> _F:
    """Runs `fn` under a CtrlC from its first line: a Ctrl-C while the
    arguments are checked or modules imported is noted like one while the
    chains run, and cuts nothing half-way."""
    @functools.wraps(fn)
    def wrapper(*args: Any, **kwargs: Any) -> Any:
        if _active is not None:
            return fn(*args, **kwargs)
        with CtrlC():
            return fn(*args, **kwargs)
    return wrapper  # type: ignore[return-value]
