"""The progress bar: total iterations, iterations per second, divergences."""
import sys
from typing import Any


def _interactive() -> bool:
    """True in a terminal or a notebook; a log file or CI gets no bar."""
    try:
        from IPython import get_ipython  # noqa: F401 - only present in IPython
        shell = get_ipython()
        if shell is not None and type(shell).__name__ == "ZMQInteractiveShell":
            return True
    except Exception:
        pass
    return bool(getattr(sys.stderr, "isatty", lambda: False)())


class Progress:
    """A tqdm bar over every chain's iterations, or nothing when disabled or
    not interactive."""

    def __init__(self, enabled: bool, total: int, done: int = 0) -> None:
        self._bar: Any = None
        if enabled and _interactive():
            from tqdm.auto import tqdm
            self._bar = tqdm(total=total, initial=done, unit="it", smoothing=0.1,
                             dynamic_ncols=True)
            self._bar.set_postfix(divergences=0)

    def update(self, n: int, divergences: int) -> None:
        if self._bar is not None:
            self._bar.update(n)
            self._bar.set_postfix(divergences=divergences, refresh=False)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
