"""The progress bar: total iterations, iterations per second, divergences."""
import sys


def _interactive():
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
    def __init__(self, enabled, total, done=0):
        self._bar = None
        if enabled and _interactive():
            from tqdm.auto import tqdm
            self._bar = tqdm(total=total, initial=done, unit="it", smoothing=0.1,
                             dynamic_ncols=True)
            self._bar.set_postfix(divergences=0)

    def update(self, n, divergences):
        if self._bar is not None:
            self._bar.update(n)
            self._bar.set_postfix(divergences=divergences, refresh=False)

    def close(self):
        if self._bar is not None:
            self._bar.close()
