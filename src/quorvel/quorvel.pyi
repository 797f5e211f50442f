"""quorvel - light-weight MCMC sampling in Python.

One class per sampler, each running one chain with its own random generator
(a 64-bit Mersenne Twister), so a given seed gives the same draws, bit for
bit, from run to run:

- [`RWMH`][quorvel.RWMH]: random-walk Metropolis-Hastings;
- [`MALA`][quorvel.MALA]: the Metropolis-adjusted Langevin algorithm;
- [`HMC`][quorvel.HMC]: Hamiltonian Monte Carlo with a fixed number of
  leapfrog steps;
- [`NUTS`][quorvel.NUTS]: the No-U-Turn sampler with dual-averaging step-size
  adaptation.

Every class has a constructor with keyword defaults, a property for each
setting, `sample(...)` returning one row per kept draw, and pickling that
continues the same random stream. A refused setting raises an error naming
it and leaves the object exactly as it was.
"""

from typing import Any, Callable, Optional, SupportsFloat, SupportsIndex, Tuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

# A log density: called with a fresh 1-D float64 array (a copy of the point,
# which the callable may keep or change), returning a real number (a float, an
# int, a NumPy scalar or 0-d array; an array with axes is refused).
_LogDensity = Callable[[NDArray[np.float64]], SupportsFloat]
# Its gradient: called the same way, returning a 1-D array-like of real
# numbers (integers are converted) of the point's length.
_GradLogDensity = Callable[[NDArray[np.float64]], ArrayLike]

class RWMH:
    """Random-walk Metropolis-Hastings.

    The proposal is the current point plus `scale * L @ xi`, with `xi`
    standard normal and `L` the lower Cholesky factor of `precond`, the
    proposal covariance. A proposal whose log density is not finite counts as
    `-inf`. A run does not advance the object's generator: two runs from the
    same `x0` with the same settings give the same draws, so draw a chain in
    one call.

    Parameters
    ----------
    x0
        Start point: a non-empty 1-D array of finite numbers, or None to give
        it later (as the property or to `sample`).
    n_burnin
        Iterations run first and not returned (0 to 2**64-1).
    n_samples
        Iterations returned, one row each (0 to 2**64-1; a run needs at
        least 1).
    seed
        Seed of the object's generator (0 to 2**64-1).
    scale
        Scale of the random-walk step.
    precond
        Proposal covariance: a symmetric positive definite n x n matrix for
        points of length n. None, or an array of any other size, means the
        identity. The best choice is close to the target's covariance.

    Raises
    ------
    ValueError
        A negative or too large count or seed, or an empty or non-finite
        `x0`; the message names the setting.
    TypeError
        A count or seed that is not an integer, or an argument of the wrong
        type.
    """

    def __init__(
        self,
        x0: Optional[ArrayLike] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        seed: SupportsIndex = 42,
        scale: float = 1.0,
        precond: Optional[ArrayLike] = None,
    ) -> None: ...
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Current position of the chain (None until a start point is given).

        `sample` continues from it and leaves its last draw here. Setting it
        takes a non-empty array of finite numbers; it cannot be set back to
        None (`TypeError`)."""
    @x0.setter
    def x0(self, value: ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations run first and not returned (0 to 2**64-1)."""
    @n_burnin.setter
    def n_burnin(self, value: SupportsIndex) -> None: ...
    @property
    def n_samples(self) -> int:
        """Iterations returned by `sample`, one row each (0 to 2**64-1)."""
    @n_samples.setter
    def n_samples(self, value: SupportsIndex) -> None: ...
    @property
    def scale(self) -> float:
        """Scale of the random-walk step."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Proposal covariance, a 2-D array; shape (0, 0) means the identity.

        A matrix with n*n entries for points of length n must be symmetric
        positive definite (checked by `sample`, `ValueError`); one of any
        other size is taken as the identity."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept iterations of the last run
        (read-only)."""
    @property
    def seed(self) -> int:
        """Seed of the generator; setting it restarts the generator from that
        seed (0 to 2**64-1)."""
    @seed.setter
    def seed(self, value: SupportsIndex) -> None: ...
    def sample(
        self,
        log_density: _LogDensity,
        grad_log_density: Optional[_GradLogDensity] = None,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[SupportsIndex] = None,
        n_burnin: Optional[SupportsIndex] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain: `n_burnin` iterations, then `n_samples` kept ones.

        Parameters
        ----------
        log_density
            The target's log density: called with a fresh 1-D float64 array
            (a copy of the point, which it may keep or change) and returning
            a real number (a float, an int, a NumPy scalar or 0-d array; an
            array with axes is refused).
        grad_log_density
            Accepted, so that every class can be called the same way, and
            never called.
        x0
            Start point for this run only (default: the `x0` property).
        n_samples
            Kept iterations; stored in the object (default: the property).
        n_burnin
            Burn-in iterations; stored in the object (default: the property).

        Returns
        -------
        NDArray[np.float64]
            The kept draws, shape `(n_samples, n)`. The `x0` property holds
            the last one afterwards.

        Raises
        ------
        ValueError
            No start point, `n_samples` 0, counts whose sum is beyond
            2**64-1, or a `precond` with n*n entries that is not symmetric
            positive definite; raised before any draw.
        TypeError
            `log_density` not callable or not returning a number.
        RuntimeError
            The object is already running `sample` (from its own callable or
            another thread).
        """
    def __getstate__(
        self,
    ) -> Tuple[str, int, Optional[NDArray[np.float64]], int, int, float, NDArray[np.float64], int]:
        """The state: (generator, seed, x0, n_burnin, n_samples, scale,
        precond, n_accept), the generator as its full state in text."""
    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        """Replaces the object's state with `state`, as `__getstate__` gives
        it; every element is checked, and a refused state changes nothing."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickles through `__getstate__` for every protocol."""

class MALA:
    """The Metropolis-adjusted Langevin algorithm.

    The proposal from `x` is `x + (scale**2 / 2) * P @ grad(x) + scale * L @ xi`,
    with `P` = `precond`, the proposal covariance (identity by default), `L`
    its lower Cholesky factor and `xi` standard normal, corrected by the
    ratio of the two proposal densities. Like RWMH, a run does not advance
    the object's generator.

    Parameters
    ----------
    x0
        Start point: a non-empty 1-D array of finite numbers, or None to give
        it later.
    n_burnin
        Iterations run first and not returned (0 to 2**64-1).
    n_samples
        Iterations returned, one row each (0 to 2**64-1; a run needs at
        least 1).
    seed
        Seed of the object's generator (0 to 2**64-1).
    scale
        Step size of the Langevin proposal.
    precond
        Preconditioning matrix: the covariance of the proposal's noise and
        the matrix applied to the gradient; symmetric positive definite
        n x n for points of length n. None, or any other size, means the
        identity. The best choice is close to the target's covariance.

    Raises
    ------
    ValueError
        A negative or too large count or seed, or an empty or non-finite
        `x0`.
    TypeError
        A count or seed that is not an integer, or an argument of the wrong
        type.
    """

    def __init__(
        self,
        x0: Optional[ArrayLike] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        seed: SupportsIndex = 42,
        scale: float = 1.0,
        precond: Optional[ArrayLike] = None,
    ) -> None: ...
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Current position of the chain (None until a start point is given);
        it cannot be set back to None."""
    @x0.setter
    def x0(self, value: ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations run first and not returned (0 to 2**64-1)."""
    @n_burnin.setter
    def n_burnin(self, value: SupportsIndex) -> None: ...
    @property
    def n_samples(self) -> int:
        """Iterations returned by `sample`, one row each (0 to 2**64-1)."""
    @n_samples.setter
    def n_samples(self, value: SupportsIndex) -> None: ...
    @property
    def n_threads(self) -> int:
        """Stored and read by nothing (0 to 2**31-1); 1 after construction
        and unpickling."""
    @n_threads.setter
    def n_threads(self, value: SupportsIndex) -> None: ...
    @property
    def scale(self) -> float:
        """Step size of the Langevin proposal."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Preconditioning matrix (proposal covariance), a 2-D array; shape
        (0, 0) means the identity."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept iterations of the last run
        (read-only)."""
    @property
    def seed(self) -> int:
        """Seed of the generator; setting it restarts the generator from that
        seed."""
    @seed.setter
    def seed(self, value: SupportsIndex) -> None: ...
    def sample(
        self,
        log_density: _LogDensity,
        grad_log_density: _GradLogDensity,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[SupportsIndex] = None,
        n_burnin: Optional[SupportsIndex] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain: `n_burnin` iterations, then `n_samples` kept ones.

        Parameters
        ----------
        log_density
            The target's log density: called with a fresh 1-D float64 array
            (a copy of the point) and returning a real number.
        grad_log_density
            Its gradient, called the same way and returning a 1-D array-like
            of real numbers of the point's length; required (leaving it out
            raises `TypeError`).
        x0
            Start point for this run only (default: the `x0` property).
        n_samples
            Kept iterations; stored in the object (default: the property).
        n_burnin
            Burn-in iterations; stored in the object (default: the property).

        Returns
        -------
        NDArray[np.float64]
            The kept draws, shape `(n_samples, n)`.

        Raises
        ------
        ValueError
            No start point, `n_samples` 0, a gradient of another shape or
            length than the point, or an unusable `precond`.
        TypeError
            A callable missing, not callable or returning the wrong type.
        RuntimeError
            The object is already running `sample`.
        """
    def __getstate__(
        self,
    ) -> Tuple[str, int, Optional[NDArray[np.float64]], int, int, float, NDArray[np.float64], int]:
        """The state: (generator, seed, x0, n_burnin, n_samples, scale,
        precond, n_accept)."""
    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        """Replaces the object's state with `state`; a refused state changes
        nothing."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickles through `__getstate__` for every protocol."""

class HMC:
    """Hamiltonian Monte Carlo with a fixed number of leapfrog steps.

    Each iteration draws a momentum with covariance `precond` (the mass
    matrix `M`) and runs `n_leap` leapfrog steps of size `scale`, each moving
    the position by `scale * inv(M) @ momentum`. Note the
    positional order: `n_leap` comes between `seed` and `scale`. Like RWMH,
    a run does not advance the object's generator.

    Parameters
    ----------
    x0
        Start point: a non-empty 1-D array of finite numbers, or None to give
        it later.
    n_burnin
        Iterations run first and not returned (0 to 2**64-1).
    n_samples
        Iterations returned, one row each (0 to 2**64-1; a run needs at
        least 1).
    seed
        Seed of the object's generator (0 to 2**64-1).
    n_leap
        Leapfrog steps per iteration (0 to 2**32-1).
    scale
        Leapfrog step size.
    precond
        Mass matrix, the momentum covariance: symmetric positive definite
        n x n for points of length n. None, or any other size, means the
        identity. Positions move by `scale * inv(precond) @ momentum`, so
        the best choice is the inverse of the target's covariance (its
        precision matrix), not the covariance itself.

    Raises
    ------
    ValueError
        A negative or too large count or seed, or an empty or non-finite
        `x0`.
    TypeError
        A count or seed that is not an integer, or an argument of the wrong
        type.
    """

    def __init__(
        self,
        x0: Optional[ArrayLike] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        seed: SupportsIndex = 42,
        n_leap: SupportsIndex = 32,
        scale: float = 1.0,
        precond: Optional[ArrayLike] = None,
    ) -> None: ...
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Current position of the chain (None until a start point is given);
        it cannot be set back to None."""
    @x0.setter
    def x0(self, value: ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations run first and not returned (0 to 2**64-1)."""
    @n_burnin.setter
    def n_burnin(self, value: SupportsIndex) -> None: ...
    @property
    def n_samples(self) -> int:
        """Iterations returned by `sample`, one row each (0 to 2**64-1)."""
    @n_samples.setter
    def n_samples(self, value: SupportsIndex) -> None: ...
    @property
    def n_threads(self) -> int:
        """Stored and read by nothing (0 to 2**31-1); 1 after construction
        and unpickling."""
    @n_threads.setter
    def n_threads(self, value: SupportsIndex) -> None: ...
    @property
    def scale(self) -> float:
        """Leapfrog step size."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def n_leap(self) -> int:
        """Leapfrog steps per iteration (0 to 2**32-1)."""
    @n_leap.setter
    def n_leap(self, value: SupportsIndex) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Mass matrix (momentum covariance), a 2-D array; shape (0, 0) means
        the identity. Best set to the inverse of the target's covariance."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def n_accept(self) -> int:
        """Accepted proposals among the kept iterations of the last run
        (read-only)."""
    @property
    def seed(self) -> int:
        """Seed of the generator; setting it restarts the generator from that
        seed."""
    @seed.setter
    def seed(self, value: SupportsIndex) -> None: ...
    def sample(
        self,
        log_density: _LogDensity,
        grad_log_density: _GradLogDensity,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[SupportsIndex] = None,
        n_burnin: Optional[SupportsIndex] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain: `n_burnin` iterations, then `n_samples` kept ones.

        Parameters
        ----------
        log_density
            The target's log density: called with a fresh 1-D float64 array
            (a copy of the point) and returning a real number.
        grad_log_density
            Its gradient, called the same way and returning a 1-D array-like
            of real numbers of the point's length; required (leaving it out
            raises `TypeError`).
        x0
            Start point for this run only (default: the `x0` property).
        n_samples
            Kept iterations; stored in the object (default: the property).
        n_burnin
            Burn-in iterations; stored in the object (default: the property).

        Returns
        -------
        NDArray[np.float64]
            The kept draws, shape `(n_samples, n)`.

        Raises
        ------
        ValueError
            No start point, `n_samples` 0, a gradient of another shape or
            length than the point, or an unusable `precond`.
        TypeError
            A callable missing, not callable or returning the wrong type.
        RuntimeError
            The object is already running `sample`.
        """
    def __getstate__(
        self,
    ) -> Tuple[
        str, int, Optional[NDArray[np.float64]], int, int, int, float, NDArray[np.float64], int
    ]:
        """The state: (generator, seed, x0, n_burnin, n_samples, n_leap,
        scale, precond, n_accept)."""
    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        """Replaces the object's state with `state`; a refused state changes
        nothing."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickles through `__getstate__` for every protocol."""

class NUTS:
    """The No-U-Turn sampler with dual-averaging step-size adaptation.

    Each run first searches a starting step size from `scale`; during its
    first `n_adapt` iterations dual averaging tunes the step size towards
    `target_accept`, and the last adaptation iteration sets it to the
    weighted average of the iterates. `precond` is the mass matrix (the
    momentum covariance), best set to the inverse of the target's
    covariance. Unlike the other classes, a run advances the
    object's generator and leaves its last step size in `scale`, so the next
    run continues from both.

    Parameters
    ----------
    x0
        Start point: a non-empty 1-D array of finite numbers, or None to give
        it later.
    n_burnin
        Iterations run first and not returned (0 to 2**64-1).
    n_samples
        Iterations returned, one row each (0 to 2**64-1; a run needs at
        least 1).
    n_adapt
        Iterations, counted from the start of the run, during which the
        step size is adapted (0 to 2**64-1).
    seed
        Seed of the object's generator (0 to 2**64-1).
    target_accept
        Acceptance statistic the adaptation aims at, in (0, 1).
    max_tree_depth
        Largest number of trajectory doublings per iteration (at least 1 at
        `sample`).
    gamma
        Dual-averaging regularisation constant (positive).
    t0
        Dual-averaging offset that damps the first iterations (an integer
        here; a float as the property).
    kappa
        Exponent weighting the step-size average towards later iterates, in
        (0.5, 1].
    scale
        Initial step size, from which the step search starts.
    precond
        Mass matrix, the momentum covariance: symmetric positive definite
        n x n for points of length n. None, or any other size, means the
        identity. Positions move by `scale * inv(precond) @ momentum`, so
        the best choice is the inverse of the target's covariance (its
        precision matrix), not the covariance itself.

    Raises
    ------
    ValueError
        A negative or too large count or seed, or an empty or non-finite
        `x0`.
    TypeError
        A count or seed that is not an integer, or an argument of the wrong
        type.
    """

    def __init__(
        self,
        x0: Optional[ArrayLike] = None,
        n_burnin: SupportsIndex = 0,
        n_samples: SupportsIndex = 1000,
        n_adapt: SupportsIndex = 0,
        seed: SupportsIndex = 42,
        target_accept: float = 0.651,
        max_tree_depth: SupportsIndex = 10,
        gamma: float = 0.05,
        t0: SupportsIndex = 10,
        kappa: float = 0.75,
        scale: float = 1.0,
        precond: Optional[ArrayLike] = None,
    ) -> None: ...
    @property
    def x0(self) -> Optional[NDArray[np.float64]]:
        """Current position of the chain (None until a start point is given);
        it cannot be set back to None."""
    @x0.setter
    def x0(self, value: ArrayLike) -> None: ...
    @property
    def n_burnin(self) -> int:
        """Iterations run first and not returned (0 to 2**64-1)."""
    @n_burnin.setter
    def n_burnin(self, value: SupportsIndex) -> None: ...
    @property
    def n_samples(self) -> int:
        """Iterations returned by `sample`, one row each (0 to 2**64-1)."""
    @n_samples.setter
    def n_samples(self, value: SupportsIndex) -> None: ...
    @property
    def n_adapt(self) -> int:
        """Iterations of step-size adaptation at the start of a run
        (0 to 2**64-1)."""
    @n_adapt.setter
    def n_adapt(self, value: SupportsIndex) -> None: ...
    @property
    def n_threads(self) -> int:
        """Stored and read by nothing (0 to 2**31-1); 1 after construction
        and unpickling."""
    @n_threads.setter
    def n_threads(self, value: SupportsIndex) -> None: ...
    @property
    def scale(self) -> float:
        """Step size: where the next run's step search starts; a run leaves
        its last step size here. Must be positive and finite at `sample`."""
    @scale.setter
    def scale(self, value: float) -> None: ...
    @property
    def precond(self) -> NDArray[np.float64]:
        """Mass matrix (momentum covariance), a 2-D array; shape (0, 0) means
        the identity. Best set to the inverse of the target's covariance."""
    @precond.setter
    def precond(self, value: ArrayLike) -> None: ...
    @property
    def target_accept(self) -> float:
        """Acceptance statistic the adaptation aims at; must be in (0, 1) at
        `sample`."""
    @target_accept.setter
    def target_accept(self, value: float) -> None: ...
    @property
    def max_tree_depth(self) -> int:
        """Largest number of trajectory doublings per iteration; must be at
        least 1 at `sample`. Not part of the pickled state (a restored
        object has 10)."""
    @max_tree_depth.setter
    def max_tree_depth(self, value: SupportsIndex) -> None: ...
    @property
    def gamma(self) -> float:
        """Dual-averaging regularisation constant; must be positive and finite
        at `sample`."""
    @gamma.setter
    def gamma(self, value: float) -> None: ...
    @property
    def t0(self) -> float:
        """Dual-averaging offset; must be non-negative and finite at
        `sample`."""
    @t0.setter
    def t0(self, value: float) -> None: ...
    @property
    def kappa(self) -> float:
        """Exponent of the step-size average's weights; must be in (0.5, 1]
        at `sample`."""
    @kappa.setter
    def kappa(self, value: float) -> None: ...
    @property
    def n_accept(self) -> int:
        """Iterations of the last run whose tree proposal was accepted, among
        the kept ones (read-only)."""
    @property
    def seed(self) -> int:
        """Seed of the generator; setting it restarts the generator from that
        seed."""
    @seed.setter
    def seed(self, value: SupportsIndex) -> None: ...
    def sample(
        self,
        log_density: _LogDensity,
        grad_log_density: _GradLogDensity,
        x0: Optional[ArrayLike] = None,
        n_samples: Optional[SupportsIndex] = None,
        n_burnin: Optional[SupportsIndex] = None,
        n_adapt: Optional[SupportsIndex] = None,
    ) -> NDArray[np.float64]:
        """Runs the chain: `n_burnin` iterations, then `n_samples` kept ones,
        adapting the step size during the first `n_adapt`.

        Parameters
        ----------
        log_density
            The target's log density: called with a fresh 1-D float64 array
            (a copy of the point) and returning a real number.
        grad_log_density
            Its gradient, called the same way and returning a 1-D array-like
            of real numbers of the point's length; required (leaving it out
            raises `TypeError`).
        x0
            Start point for this run only (default: the `x0` property).
        n_samples
            Kept iterations; stored in the object (default: the property).
        n_burnin
            Burn-in iterations; stored in the object (default: the property).
        n_adapt
            Adaptation iterations; stored in the object (default: the
            property).

        Returns
        -------
        NDArray[np.float64]
            The kept draws, shape `(n_samples, n)`.

        Raises
        ------
        ValueError
            No start point, `n_samples` 0, tuning settings out of range
            (`scale`, `target_accept`, `gamma`, `t0`, `kappa`,
            `max_tree_depth`), a gradient of another shape or length than
            the point, or an unusable `precond`.
        TypeError
            A callable missing, not callable or returning the wrong type.
        RuntimeError
            The object is already running `sample`.
        """
    def __getstate__(
        self,
    ) -> Tuple[
        str,
        int,
        Optional[NDArray[np.float64]],
        int,
        int,
        int,
        float,
        float,
        float,
        float,
        float,
        NDArray[np.float64],
        int,
    ]:
        """The state: (generator, seed, x0, n_burnin, n_samples, n_adapt,
        target_accept, scale, gamma, t0, kappa, precond, n_accept)."""
    def __setstate__(self, state: Tuple[Any, ...]) -> None:
        """Replaces the object's state with `state`; a refused state changes
        nothing."""
    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickles through `__getstate__` for every protocol."""
