"""Compiled chains of quorvel_chains.

One chain of any method, run in chunks from Python and saved as a dict of
plain values, a stop flag shared by the chains of a run, and the handle of a
compiled target. Internal: `quorvel_chains.sample` and `resume` drive these;
only `CompiledTargetError` is part of the public API (as
`quorvel_chains.CompiledTargetError`).
"""

from typing import Any, Callable, Dict, Optional, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

# A chain's saved state by field name: integers, floats, text, and float64
# arrays (1-D vectors, 2-D matrices).
_StateValue = Union[int, float, str, NDArray[np.float64]]
# A Python target: (log_density, grad_log_density or None, fused).
_PythonTarget = Tuple[Callable[..., Any], Optional[Callable[..., Any]], bool]

STAT_NAMES: Tuple[str, ...]
"""The statistics a chain writes per iteration, in the order of the columns
of `Chain.run`'s `stats`."""

STAT_KINDS: Tuple[str, ...]
"""The kind of each column of STAT_NAMES: ``"real"``, ``"count"`` or
``"flag"``."""

METHODS: Dict[str, Dict[str, Any]]
"""The method table: name -> ``{"needs_gradient": bool, "settings": {name:
default or None}, "kinds": {name: "real", "count", "text" or "matrix"},
"stats": (the STAT_NAMES the method fills, ...)}``."""

class CompiledTargetError(RuntimeError):
    """A compiled target returned a non-zero code; the code is in `code`.

    Raised by `quorvel_chains.sample` and `resume` with the chain named, and
    by calling a `CompiledTarget` from Python.

    Attributes
    ----------
    code
        The value the compiled function returned.
    """

    code: int

class StopFlag:
    """A stop request shared by every chain of a run.

    The thread that catches Ctrl-C sets it, and each chain checks it between
    steps without the interpreter lock. Pickles with its state.
    """

    def __init__(self) -> None: ...
    def set(self) -> None:
        """Requests a stop: chains checking this flag stop at their next
        check."""
    @property
    def is_set(self) -> bool:
        """Whether a stop has been requested."""
    def __getstate__(self) -> Tuple[bool]: ...
    def __setstate__(self, state: Tuple[bool], /) -> None: ...

class NativeTarget:
    """The compiled function of a target and the pointer passed to it, as
    plain addresses.

    Parameters
    ----------
    address
        Address of the function `int f(const double *x, int64_t n, double
        *logp_out, double *grad_out, void *user_data)`.
    user_data
        The address passed to every call as `user_data` (0 for NULL).
    n
        The point length the function takes, or -1 for any.
    """

    def __init__(self, address: int, user_data: int, n: int) -> None: ...
    @property
    def address(self) -> int:
        """Address of the function."""
    @property
    def user_data(self) -> int:
        """The address passed as `user_data` (0 for NULL)."""
    @property
    def n(self) -> int:
        """The point length the function takes, or -1 for any."""

def box_map(points: ArrayLike, lower: ArrayLike, upper: ArrayLike,
            to_unbounded: bool) -> NDArray[np.float64]:
    """The chains' box transform of each row of `points` (to_unbounded) or
    its inverse, with one bound per column (``-inf`` / ``inf``: open)."""

class Chain:
    """One chain of one method, run in chunks.

    Parameters
    ----------
    method
        ``"nuts"``, ``"nuts-local"``, ``"nuts-slice"``, ``"hmc"``,
        ``"mala"``, ``"automala"`` or ``"rwmh"``.
    x0
        The initial point, a 1-D array of floats.
    settings
        The method's settings by name (``target_accept``, ``step_size``,
        ``precond`` and so on); an unknown name raises TypeError.
    seed
        Seed of the chain's generator.
    tune
        Number of warmup iterations.
    bounds
        None, or ``(lower, upper)``: one bound per coordinate, ``-inf`` /
        ``inf`` for an open side. The chain then moves in the unbounded
        space of the box transforms (log for one bound, log-odds for two)
        on the target plus the log-Jacobian; `x0` is in the target's space
        and strictly inside the bounds.
    """

    def __init__(
        self, method: str, x0: ArrayLike, settings: Dict[str, Any], seed: int, tune: int,
        bounds: Optional[Tuple[ArrayLike, ArrayLike]] = None
    ) -> None: ...
    @staticmethod
    def from_state(state: Dict[str, Any]) -> Chain:
        """A chain continuing from a state that `get_state` returned.

        Parameters
        ----------
        state
            The saved state.

        Returns
        -------
        Chain
            The chain, as it was when the state was saved.
        """
    @staticmethod
    def warm_start(
        earlier: Dict[str, Any],
        method: str,
        x0: ArrayLike,
        settings: Dict[str, Any],
        seed: int,
        tune: int,
        bounds: Optional[Tuple[ArrayLike, ArrayLike]] = None,
    ) -> Chain:
        """A new chain that starts from an earlier chain's step size and
        metric (of any kind) instead of its own; its warmup, if any,
        searches the step from the earlier one and adapts on from there.

        Parameters
        ----------
        earlier
            The earlier chain's state (`get_state`) or adaptation
            (`get_adaptation`).
        method
            ``"nuts"`` or ``"nuts-local"``: the methods with a metric to start
        from (from a chain of either).
        x0
            The initial point, a 1-D array of floats.
        settings
            As for `Chain`; ``step_size`` is not read.
        seed
            Seed of the chain's generator.
        tune
            Number of warmup iterations; 0 keeps the earlier step and metric.
        bounds
            As for `Chain`; they must be those the earlier chain ran with
            (its metric is one of their unbounded space), else ValueError.

        Returns
        -------
        Chain
            The chain, not yet run.
        """
    def get_adaptation(self) -> Dict[str, _StateValue]:
        """What `warm_start` reads of this chain: ``pos``, ``step_size`` and
        the metric's fields, under the names `get_state` gives them; empty
        for a chain that has not started or has no metric.

        Returns
        -------
        dict
            Field name -> float, text or float64 array.
        """
    def get_state(self) -> Dict[str, _StateValue]:
        """The whole state of the chain, as plain values.

        Returns
        -------
        dict
            Field name -> integer, float, text or float64 array; the
            ``"iteration"`` field counts the iterations done so far.
        """
    def recheck_log_density(
        self, target: Union[_PythonTarget, NativeTarget]
    ) -> Optional[Tuple[float, float]]:
        """The log density the chain's state holds and the target's value at
        its position (one value-only call), or None for a chain that has not
        run.

        Parameters
        ----------
        target
            As for `run`.

        Returns
        -------
        tuple or None
            ``(saved, recomputed)``, both of the target itself, or for a
            bounded chain both of the density it runs on (the target's
            plus the log-Jacobian).
        """
    def run(
        self,
        n_iter: int,
        target: Union[_PythonTarget, NativeTarget],
        draws: NDArray[np.float64],
        stats: NDArray[np.float64],
        stop: Optional[StopFlag] = None,
        metric: Optional[NDArray[np.float64]] = None,
        divergence: Optional[NDArray[np.float64]] = None,
        unconstrained: Optional[NDArray[np.float64]] = None,
    ) -> None:
        """Runs up to `n_iter` iterations, writing one row of `draws` and
        one of `stats` per iteration (and of `metric` and `divergence`,
        when given).

        An exception from the target, or a stop, ends the run after the last
        completed iteration; `n_done` counts the rows written.

        Parameters
        ----------
        n_iter
            Iterations to run.
        target
            A Python target, ``(log_density, grad_log_density, fused)``, or
            a `NativeTarget`.
        draws
            Output, C-contiguous, shape ``(n, n_params)`` with ``n >= n_iter``.
        stats
            Output, C-contiguous, shape ``(n, len(STAT_NAMES))`` with
            ``n >= n_iter``.
        stop
            A flag that, once set, stops the run with KeyboardInterrupt.
        metric
            Optional output, C-contiguous, shape ``(n, n_params)`` with
            ``n >= n_iter``: row k receives the diagonal of the inverse mass
            matrix after iteration k (``"nuts"`` and ``"nuts-local"``; NaN
            for the other methods, which have no metric that warmup
            changes).
        divergence
            Optional output, C-contiguous, shape ``(n, n_params)`` with
            ``n >= n_iter``: row k receives where iteration k's divergence
            started (for ``"nuts"`` and ``"nuts-local"`` the start of the
            diverging leapfrog step, for the other methods the iteration's
            start), or NaN when it did not diverge.
        unconstrained
            Optional output, as `draws`: row k receives the position after
            iteration k in the unbounded space a bounded chain moves in (for
            an unbounded chain, the draw again). `draws` and `divergence`
            are in the target's space whatever the bounds.
        """
    @property
    def n_done(self) -> int:
        """Iterations completed by the last `run`."""
    @property
    def n_params(self) -> int:
        """Length of the chain's points."""
    @property
    def iteration(self) -> int:
        """Iterations done since the chain started, warmup included."""
