"""`sample` and `resume`: many chains of one target, in parallel, with
warmup, statistics, progress and checkpoints."""
import concurrent.futures as cf
import errno
import multiprocessing
import os
import signal
import sys
import time
import uuid
import warnings
from typing import (Any, Callable, Dict, List, Literal, Optional, SupportsFloat,
                    TextIO, Tuple, TypeVar, Union)

import cloudpickle
import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import (_bounds, _checks, _core, _filecheck, _gradients, _interrupt, _precision,
               _progress, _run, _store)
from ._compiled import CompiledTarget
from ._precision import Precision
from ._progress import Callback, Progress
from ._run import ChainState, Target
from ._store import Output, PathLike, VarNames

_T = TypeVar("_T")

# A log density: called with a 1-D float64 array, returning a real number,
# or (value, gradient) when fused.
LogDensity = Callable[[NDArray[np.float64]],
                      Union[SupportsFloat, Tuple[SupportsFloat, ArrayLike]]]
# Its gradient: called the same way, returning a 1-D array of the point's
# length.
GradLogDensity = Callable[[NDArray[np.float64]], ArrayLike]
# The initial points: one for every chain (jittered), one row per chain, or
# a callable making a point from the chain's generator.
Init = Union[ArrayLike, Callable[[np.random.Generator], ArrayLike]]
Seed = Union[None, int, "np.integer[Any]", np.random.SeedSequence]
# An earlier run to start from: what `sample` returned (an InferenceData or
# a DataTree), or a checkpoint file.
WarmStart = Union[Output, PathLike]

# Methods, whether they need a gradient, and the settings each accepts with
# their defaults (None: chosen by the chain), as the compiled core's method
# table gives them.
METHODS: Dict[str, Tuple[bool, Dict[str, Any]]] = {
    name: (bool(entry["needs_gradient"]), dict(entry["settings"]))
    for name, entry in _core.METHODS.items()
}
"""The methods `sample` runs: name -> (whether it needs the gradient, its
settings with their defaults, None meaning the engine's). Every method also
takes ``jitter`` (0.1), the half-width of the uniform jitter added to a
shared initial point."""
COMMON_SETTINGS: Dict[str, Any] = {"jitter": 0.1}

# The stack level of the caller of sample or resume, for warnings issued in
# _drive: _drive, sample or resume, the Ctrl-C wrapper, the caller.
_USER_LEVEL = 4

# Warmup iterations per chain when none are given: a cold start's, and a warm
# start's, none: the earlier step size and metric come from a long warmup,
# and a short one finds no better (a short average settles on a smaller
# step; a short window estimates a worse metric). bench/warm_start.py
# measures it; docs/pages/chains/checkpoints.md has the numbers.
DEFAULT_TUNE = 400
WARM_START_TUNE = 0
# A warm start's warmup, when asked for, keeps the earlier metric unless
# told otherwise, settling the step size only.
WARM_START_MASS_MATRIX = "none"

# Tries of a start point with a finite log density, per chain, when init is
# a point to jitter or a callable.
START_TRIES = 100

# A chunk aims at this much work, so progress, Ctrl-C and checkpoints stay
# responsive whatever one iteration costs.
CHUNK_SECONDS = 0.25
FIRST_CHUNK = 10
MAX_CHUNK = 100_000
# What starting worker processes costs, roughly, by fork and by spawn (whose
# workers import everything afresh): a run estimated to take less in this
# process runs here.
POOL_START_SECONDS = 0.5
SPAWN_POOL_START_SECONDS = 2.0


class _InlineExecutor(cf.Executor):
    """Runs each task when submitted, in the calling thread."""

    # typeshed makes fn positional-only from Python 3.9 on (as the standard
    # library does there) but not for 3.8: one signature cannot match both.
    def submit(  # type: ignore[override, unused-ignore]
            self, fn: Callable[..., _T], *args: Any, **kwargs: Any) -> "cf.Future[_T]":
        future: cf.Future[_T] = cf.Future()
        try:
            future.set_result(fn(*args, **kwargs))
        except BaseException as exc:  # noqa: B902 - the future carries it
            future.set_exception(exc)
        return future


def _settings_for(method: str,
                  settings: Dict[str, Any]) -> Tuple[bool, Dict[str, Any]]:
    if method not in METHODS:
        raise ValueError(
            "method must be one of %s, got %r." % (", ".join(map(repr, METHODS)), method))
    needs_grad, defaults = METHODS[method]
    allowed = dict(COMMON_SETTINGS, **defaults)
    unknown = sorted(set(settings) - set(allowed))
    if unknown:
        raise TypeError("method %r takes no setting %s; its settings are %s." % (
            method, ", ".join(map(repr, unknown)), ", ".join(sorted(allowed))))
    merged = dict(allowed)
    merged.update(settings)
    return needs_grad, {k: v for k, v in merged.items() if v is not None}


def _count(value: object, name: str, minimum: int = 0) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError("%s must be an integer, got %r (%s)." % (name, value,
                                                                type(value).__name__))
    if value < minimum:
        raise ValueError("%s must be an integer >= %d, got %r." % (name, minimum, value))
    return int(value)


def _flag(value: object, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be True or False, got %r (%s)." % (name, value,
                                                                   type(value).__name__))
    return bool(value)


def _check_output_size(draws: int, tune: int, chains: int, n_params: Optional[int],
                       method: Optional[str] = None) -> None:
    """Refuses counts whose iterations no 64-bit count holds or whose output
    cannot fit in this process's address space, before the run rather than
    when memory runs out. Big runs that could fit are left to the machine.
    The run's record holds the warmup iterations too, returned or not, and
    for a method that can diverge the result holds where each iteration's
    divergence started, a point per iteration. n_params None: not known
    yet, at least one; method None: not known yet."""
    if tune + draws > _COUNT_MAX:
        raise ValueError("tune=%d + draws=%d iterations per chain do not fit in a 64-bit count."
                         % (tune, draws))
    n_stats = len(_core.STAT_NAMES)
    points = 2 if method is not None and _store.records_divergence(method) else 1
    per_iteration = (points * (n_params or 1) + n_stats) * np.dtype(np.float64).itemsize
    need = chains * (tune + draws) * per_iteration
    if not _fits_address_space(need):
        raise ValueError(
            "draws=%d and tune=%d with chains=%d need %s%d bytes of output (%d per iteration: "
            "%s%s and %d statistics), more than this process can address."
            % (draws, tune, chains, "" if n_params else "at least ", need, per_iteration,
               "%d parameters" % n_params if n_params else "the parameters",
               " twice (the draw and where a divergence started)" if points == 2 else "",
               n_stats))


_COUNT_MAX = 2**63 - 1


def _fits_address_space(n_bytes: int) -> bool:
    """False when n_bytes cannot be addressed at all: more than an index
    reaches, or more than the system will map (reserving address space
    only, inaccessible, so no memory is taken or promised). True when in
    doubt."""
    if n_bytes > sys.maxsize:
        return False
    try:
        import mmap
        flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0)
        # Python names no PROT_NONE; it is 0 on every POSIX system.
        prot = getattr(mmap, "PROT_NONE", 0)
    except (ImportError, AttributeError):
        return True
    if n_bytes == 0:
        return True
    try:
        reserved = mmap.mmap(-1, n_bytes, flags=flags, prot=prot)
    except OSError as exc:
        return exc.errno != errno.ENOMEM
    except OverflowError:
        return False
    reserved.close()
    return True


def _initial_points(init: Init, chains: int, n_params_hint: Optional[int],
                    rngs: List[np.random.Generator], jitter: float,
                    box: Optional[_bounds.Box] = None) -> List[NDArray[np.float64]]:
    points: List[NDArray[np.float64]]
    if callable(init):
        points = [np.asarray(init(rng), dtype=float) for rng in rngs]
    else:
        arr = np.asarray(init, dtype=float)
        if arr.ndim == 1:
            points = [_bounds.jittered(arr, rng, jitter, box) for rng in rngs]
        elif arr.ndim == 2 and arr.shape[0] == chains:
            points = list(arr)
        else:
            raise ValueError(
                "init must be a point, an array with one point per chain (%d rows), or a "
                "callable taking a numpy.random.Generator; got an array of shape %s."
                % (chains, arr.shape))
    for i, p in enumerate(points):
        _check_point(i, p, points[0])
    return points


def _check_point(i: int, p: NDArray[np.float64], first: NDArray[np.float64]) -> None:
    if p.ndim != 1 or p.size == 0:
        raise ValueError("init for chain %d must be a non-empty 1-D point, got shape %s."
                         % (i, p.shape))
    if p.shape != first.shape:
        raise ValueError("every chain's initial point must have the same length; chain %d "
                         "has %d, chain 0 has %d." % (i, p.size, first.size))
    if not np.all(np.isfinite(p)):
        raise ValueError("init for chain %d has non-finite entries: %s." % (i, p))


# The methods with a metric to start from, and from a run of.
_WARM_METHODS = _store.METRIC_METHODS
_WARM_NAMES = " and ".join(map(repr, _WARM_METHODS))


def _earlier_adaptations(warm_start: Any, method: str) -> List[ChainState]:
    """Each chain's final adaptation in an earlier run: an InferenceData
    or DataTree from `sample` (or read back from netCDF) or a checkpoint
    file."""
    if method not in _WARM_METHODS:
        raise ValueError("warm_start: method %r keeps no metric to start from; only %s start "
                         "from an earlier run." % (method, _WARM_NAMES))
    if isinstance(warm_start, (str, os.PathLike)):
        earlier = _store.read_checkpoint(warm_start)
        where = "the checkpoint file %s" % os.fspath(warm_start)
        earlier_method = earlier.method
        adaptations = [_core.Chain.from_state(s).get_adaptation() for s in earlier.states]
    elif _store.result_kind(warm_start) is not None:
        where = "the %s" % _store.result_kind(warm_start)
        posterior = _store.result_group(warm_start, "posterior")
        earlier_method = posterior.attrs.get("method", "unknown") \
            if posterior is not None else "unknown"
        found = _store.read_adaptations(warm_start)
        if found is None:
            raise ValueError(
                "warm_start: %s has no %r group with the chains' step sizes and "
                "metrics; it must come from sample() with method %s (method %r here)."
                % (where, _store.ADAPTATION_GROUP, _WARM_NAMES.replace(" and ", " or "),
                   earlier_method))
        adaptations = found
    else:
        raise TypeError("warm_start must be an InferenceData or DataTree returned by sample() "
                        "or a checkpoint file name, got %s." % type(warm_start).__name__)
    if earlier_method not in _WARM_METHODS:
        raise ValueError("warm_start: %s is a run of method %r, which keeps no metric to "
                         "start from; only runs of %s do." % (where, earlier_method,
                                                              _WARM_NAMES))
    for c, adapted in enumerate(adaptations):
        if not adapted:
            raise ValueError("warm_start: chain %d of %s has not started, so it has no step "
                             "size or metric to start from." % (c, where))
    return adaptations


class _StartRetries:
    """Fresh start points for chains whose start the engine refused for a
    log density that is not finite there, drawn as the first ones were (a
    new jitter of the shared point, or the callable called again) from the
    chain's own generator, so the same seed gives the same starts."""

    def __init__(self, init: Init, jitter: float, rngs: List[np.random.Generator],
                 first: NDArray[np.float64],
                 make: Callable[[int, NDArray[np.float64]], ChainState],
                 box: Optional[_bounds.Box] = None) -> None:
        self._init = init
        self._box = box
        self._first = first
        self._jitter = jitter
        self._rngs = rngs
        self._make = make
        self.retries: Dict[int, int] = {}

    @staticmethod
    def applies(init: Init, jitter: float) -> bool:
        """Whether a new point can be drawn: not for points given one per
        chain, nor for a shared point without jitter."""
        return callable(init) or (np.ndim(init) == 1 and jitter > 0)

    def next_state(self, i: int, error: BaseException) -> Optional[ChainState]:
        """A state of chain i at a new point, or None when `error` is not a
        refused start or the tries are used up."""
        if not (isinstance(error, ValueError) and _START_REFUSED in str(error)):
            return None
        n = self.retries.get(i, 0)
        if n + 1 >= START_TRIES:
            return None
        self.retries[i] = n + 1
        rng = self._rngs[i]
        if callable(self._init):
            point = np.asarray(self._init(rng), dtype=float)
        else:
            base = np.asarray(self._init, dtype=float)
            point = _bounds.jittered(base, rng, self._jitter, self._box)
        # Held to what the first points were held to.
        _check_point(i, point, self._first)
        return self._make(i, point)

    def exhausted(self, i: int, error: BaseException) -> BaseException:
        """The error to raise for chain i once its tries are used up."""
        if i not in self.retries:
            return error
        return ValueError("%s (tried %d start points: each had a log density that is not finite)."
                          % (str(error).rstrip("."), self.retries[i] + 1))

    def warn(self) -> None:
        if not self.retries:
            return
        many = len(self.retries) > 1
        warnings.warn(
            "the log density is not finite at the start %s of %s %s; %s started again from "
            "%s of init: %s." % (
                "points" if many else "point", "chains" if many else "chain",
                ", ".join(map(str, sorted(self.retries))), "they" if many else "it",
                "fresh points" if many else "a fresh point",
                ", ".join("chain %d after %d %s" % (i, n, "retry" if n == 1 else "retries")
                          for i, n in sorted(self.retries.items()))),
            UserWarning, stacklevel=_USER_LEVEL + 1)


# What the engine's refusal of a start point says, for every method.
_START_REFUSED = "log density at the initial point is"


def _seed_sequence(seed: Seed) -> np.random.SeedSequence:
    if isinstance(seed, np.random.SeedSequence):
        return seed
    if seed is not None and (isinstance(seed, (bool, np.bool_))
                             or not isinstance(seed, (int, np.integer))):
        raise TypeError("seed must be None, an integer or a numpy.random.SeedSequence, got "
                        "%r (%s)." % (seed, type(seed).__name__))
    if seed is not None and seed < 0:
        raise ValueError("seed must be None or a non-negative integer, got %r." % (seed,))
    return np.random.SeedSequence(seed)


def _target(log_density: Union[LogDensity, CompiledTarget],
            grad_log_density: Union[None, str, GradLogDensity], fused: bool, needs_grad: bool,
            method: str) -> Target:
    """The (log_density, grad_log_density, fused) triple the chains call, or
    a CompiledTarget."""
    if isinstance(log_density, CompiledTarget):
        if grad_log_density is not None or fused:
            raise TypeError("a CompiledTarget gives the log density and its gradient; "
                            "grad_log_density must be None and fused False.")
        return log_density
    if not callable(log_density):
        raise TypeError("log_density must be callable, got %s." % type(log_density).__name__)
    if isinstance(grad_log_density, str):
        return _gradients.resolve(log_density, grad_log_density, fused, needs_grad)
    if fused:
        if grad_log_density is not None:
            raise TypeError("with fused=True, log_density returns (value, gradient); "
                            "grad_log_density must be None.")
        return (log_density, None, True)
    if needs_grad and grad_log_density is None:
        raise TypeError("method %r needs grad_log_density (or a fused log_density "
                        "returning (value, gradient) with fused=True)." % method)
    if grad_log_density is not None and not callable(grad_log_density):
        raise TypeError("grad_log_density must be callable or None, got %s."
                        % type(grad_log_density).__name__)
    return (log_density, grad_log_density, False)


def _check_length(target: Target, n_params: int, what: str) -> None:
    if isinstance(target, CompiledTarget) and target.n is not None and target.n != n_params:
        raise ValueError("the compiled target takes points of length %d, but %s has length %d."
                         % (target.n, what, n_params))
    if not isinstance(target, CompiledTarget):
        # The caller of sample or resume, seen from here: _check_length,
        # sample or resume, the Ctrl-C wrapper, the caller.
        _gradients.check_dimension(target[1], n_params, stacklevel=4)


@_interrupt.handled
def sample(log_density: Union[LogDensity, CompiledTarget],
           grad_log_density: Union[None, str, GradLogDensity] = None, *,
           init: Optional[Init] = None,
           draws: int = 1000, tune: Optional[int] = None, chains: int = 4, method: str = "nuts",
           seed: Seed = None, cores: Optional[int] = None,
           executor: Optional[cf.Executor] = None, progress: Union[bool, TextIO] = True,
           callback: Optional[Callback] = None,
           save_warmup: bool = False, checkpoint: Optional[PathLike] = None,
           var_names: VarNames = None, coords: Optional[Dict[str, Any]] = None,
           dims: Optional[Dict[str, Any]] = None, fused: bool = False,
           warm_start: Optional[WarmStart] = None, until: Optional[Precision] = None,
           max_draws: Optional[int] = None, output: Optional[str] = None,
           checks: bool = True, bounds: _bounds.Bounds = None,
           keep_unconstrained: bool = False, **settings: Any) -> Output:
    """Runs `chains` chains of `tune` warmup and `draws` kept iterations each.

    `log_density` is a Python callable or a `CompiledTarget`; a compiled
    target gives the gradient too, and its chains run in threads.

    Parameters
    ----------
    log_density
        A Python callable of a 1-D float64 array returning the log density
        (or, with `fused`, ``(value, gradient)``), or a `CompiledTarget`.
    grad_log_density
        A Python callable of a 1-D float64 array returning the gradient;
        needed by every method but ``"rwmh"``, unless `fused` or a compiled
        target gives it. Or made from `log_density` (which then returns the
        value only): ``"jax"`` for a `log_density` written with
        ``jax.numpy``, compiled with ``jax.jit(jax.value_and_grad(...))``
        in float64 (see `from_jax`; needs ``pip install jax``), or
        ``"finite-differences"``, central differences costing 2 log density
        calls per parameter per gradient: for up to 100 parameters, with a
        UserWarning about the cost (refused above). Check a hand-written
        gradient with `check_gradient`.
    init
        A point (every chain starts there plus a uniform jitter of
        ±``jitter``, default 0.1, drawn from the chain's own seed), an array
        with one row per chain, or a callable taking a
        `numpy.random.Generator` and returning a point. A chain whose start
        has a log density that is not finite (-inf, NaN) starts again from a
        fresh jitter of the point, or a new call of the callable, with its
        own generator (so the same seed gives the same starts), up to 100
        tries, and one UserWarning names the chains and their retries; rows
        given per chain, or a point with ``jitter=0``, are refused instead.
        A target that raises at a start stops the run, as anywhere. Optional
        with `warm_start`, whose chains' last positions are then the starts.
    draws
        Kept iterations per chain; with `until`, those of the first chunk.
    tune
        Warmup iterations per chain: they adapt and are dropped unless
        `save_warmup`. By default 400, and with `warm_start` 0 (the earlier
        step sizes and metrics as they are).
    chains
        Number of chains.
    method
        ``"nuts"`` (multinomial NUTS with windowed mass-matrix warmup, the
        default), ``"nuts-local"`` (the same NUTS, whose trajectory steps
        halve where the energy changes too fast for the step, for targets
        whose scale changes from place to place, such as a hierarchical
        model's funnel), ``"nuts-slice"`` (the `quorvel.NUTS` algorithm),
        ``"hmc"``, ``"mala"``, ``"automala"`` (a Langevin sampler that
        picks each iteration's step afresh, for targets whose scale changes
        from place to place; warmup moves its base step to the steps it
        picks) or ``"rwmh"``; `METHODS` lists them with their settings.
    seed
        One integer for the whole run: each chain gets its own stream
        through ``numpy.random.SeedSequence(seed).spawn(chains)``, so the
        result is identical bit for bit whatever `cores` or `executor`.
        None draws fresh entropy (kept in
        ``idata.posterior.attrs["seed_entropy"]``).
    cores
        Worker processes for Python targets (threads for a compiled one);
        by default ``min(chains, cpu count)``, and 1 runs every chain in
        this process. The target is sent to the workers with cloudpickle,
        so lambdas and closures work. By default, a small run stays in this
        process: the first chunk of chain 0 is timed here, and when all the
        chains would take less than starting worker processes costs (0.5 s
        where processes fork, 2 s where they spawn) they all run here. The
        draws are the same either way.
    executor
        Any `concurrent.futures.Executor` to run the chains on instead, e.g.
        a Dask ``Client.get_executor()``; a compiled target refuses a
        process pool.
    progress
        True: show a row per chain (its phase, iterations, divergences after
        warmup and in warmup apart, step size, gradients per draw, draws
        per second and time left) and a total, redrawn in place in a
        terminal or as a table in a notebook, nothing elsewhere; with more
        than 8 chains a summary of them replaces their rows. A text stream
        (``sys.stdout``, an open file): the rows are shown there, redrawn
        in place when it is a terminal, else written as a block of lines
        every 30 seconds and at the end. False: nothing.
    callback
        Called in this process after each chunk of iterations of each
        chain, with a read-only `ChunkInfo` (the chain, its phase and
        counts, the chunk's draws and statistics). Returning False stops
        the run as Ctrl-C does, quietly: the draws so far come back, every
        chain cut to the shortest, and the checkpoint keeps every finished
        iteration; any other value does nothing. An error it raises stops
        the run and is raised again with the chain named, as a target's is.
    save_warmup
        Also return the warmup iterations, as ``warmup_posterior`` and
        ``warmup_sample_stats``.
    checkpoint
        A file name: the whole run (draws so far and every chain's state) is
        written there as netCDF-4, for `resume`: before the first draw (a
        path that cannot be written raises OSError at once), every 5
        seconds and at the end. A later write that fails warns and the run
        goes on, the file keeping the last checkpoint written.
    var_names
        Names for the flat parameter vector: a list with one name per
        coordinate, or a dict name -> shape (``{"alpha": (), "beta":
        (30,)}``) that splits it in order. By default one variable ``x``.
    coords
        Passed to ArviZ with `dims`: coordinate values by dimension name,
        one per entry of a dimension some variable has (its own dims or
        ArviZ's default ``<name>_dim_<k>``).
    dims
        Passed to ArviZ: dimension names by variable, at most one per axis
        (ArviZ names the rest).
    fused
        True: `log_density` returns ``(value, gradient)`` and is called once
        per gradient evaluation (the fastest way for most models);
        `grad_log_density` must then be None.
    warm_start
        An earlier run of method ``"nuts"`` or ``"nuts-local"`` to go on
        from (with either method now): the InferenceData or DataTree
        `sample` returned (also read back with ``arviz.from_netcdf`` or
        ``xarray.open_datatree``; its ``adaptation`` group holds each
        chain's final position, step size and metric) or its checkpoint
        file. Chain i starts at the last
        position of the earlier chain i (cycling when there are more chains
        now; `init`, when given, starts them elsewhere) with its step size
        and metric, and its own seed from `seed`. It runs no warmup unless
        given a `tune` (worth it when the target has changed); a warmup
        searches the step from the earlier one and, with `mass_matrix` not
        given, keeps the earlier metric (``mass_matrix="none"``): give
        ``"diag"`` or ``"dense"`` with a long `tune` to estimate a new one.
        ``step_size`` cannot be given with it. A run with `bounds` goes on
        only from one with the same bounds.
    until
        A `Precision`: the chains go on past `draws` until every parameter
        meets its targets (bulk and tail ESS, MCSE of the mean over the sd,
        R-hat) or reach `max_draws`, by a rule that decides how far from
        the draws before it rather than stopping once the targets look met,
        which would bias the draws: after the first `draws`, the draws per
        chain the targets need are scaled from each parameter's estimates,
        times ``Precision.safety``, capped at `max_draws`, and the chains
        run on to that number; when the targets are still not met, the
        same decision is taken again, at most ``Precision.steps`` times in
        all. The chains continue as one run would (no second warmup), so
        the same seed gives the same draws whatever `cores`, and a
        `checkpoint` resumes to the same result. ``sample_stats.attrs``
        says what happened: ``precision_met`` (1 or 0),
        ``precision_target_<name>`` for each target given, the worst values
        over the parameters ``precision_ess`` (least of bulk and tail),
        ``precision_mcse_sd`` and ``precision_rhat``, ``precision_draws``
        (per chain), ``precision_max_draws`` and ``precision_steps`` (the
        draws per chain after the first chunk and each decision). Targets
        not met give a SamplingWarning naming the parameter and the reason.
    max_draws
        With `until`: the most kept draws per chain, at least `draws`; by
        default 10 times `draws`.
    output
        The form of the result: ``"inferencedata"`` (an
        `arviz.InferenceData`, ArviZ before 1.0), ``"datatree"`` (an
        `xarray.DataTree`, xarray 2024.10 and later: a child node per
        group) or None (the default): a DataTree with ArviZ 1.0 or later
        or without ArviZ, an InferenceData with an earlier ArviZ. Both hold
        the same groups, variables, dimensions, coordinates and attributes.
    checks
        True (the default): once the run ends, its draws are checked as
        `diagnose` checks them (divergences, trajectories at the maximum
        tree depth, E-BFMI, R-hat, bulk and tail ESS, the number of
        chains), with one `SamplingWarning` for each check that fails,
        saying what was found and what to do. False: no checks.
    bounds
        Box constraints, so that the target need not handle them itself:
        one ``(low, high)`` pair per coordinate of the flat point, or, with
        `var_names`, a dict variable name -> pair (applying to all its
        entries; either side may also be an array of the variable's shape;
        variables not named are unbounded). None (or an infinity) is no
        bound on that side. The chains then move in an unbounded space (log
        of the distance for one bound, log-odds for two) on the log density
        plus the log-Jacobian of the map, its gradient by the chain rule;
        `log_density` and `grad_log_density` stay in the bounded space.
        `init` is on the bounded scale, strictly inside (a shared point's
        jitter is drawn in the unbounded space, so it stays inside), and
        the ``posterior``, ``divergence_start`` and `warm_start` positions
        are too. ``lp`` in ``sample_stats`` is the density the chains ran
        on: the log density plus the log-Jacobian; the metric (step size,
        inverse mass matrix) is the unbounded space's.
    keep_unconstrained
        With `bounds`: also return the draws in the unbounded space, as the
        group ``unconstrained_posterior`` (the posterior's variables and
        dims).
    **settings
        The method's settings (see `METHODS` for their defaults): ``nuts``:
        ``target_accept``, ``max_tree_depth``, ``mass_matrix`` (``"auto"``,
        the default: the metric chosen during warmup among a diagonal, a
        low-rank corrected diagonal and a dense one, each estimated from
        the draws and their gradients; ``"fisher-diag"``, ``"low-rank"``;
        the older windowed warmups ``"diag"``, ``"dense"``,
        ``"grad-diag"``; ``"none"``), ``step_size`` (initial;
        searched when not given); ``nuts-local``: those of ``nuts``, and
        ``max_step_halvings`` (10: the most times a trajectory step may be
        halved; 0 is ``nuts``) and ``energy_tolerance`` (1.0: the spread of
        the energy over one trajectory step above which it is halved);
        ``nuts-slice``: ``target_accept``,
        ``max_tree_depth``, ``step_size``, ``gamma``, ``t0``, ``kappa``,
        ``precond``; ``hmc``: ``n_leap``, ``step_size``, ``target_accept``,
        ``precond``; ``mala``: ``step_size``, ``target_accept``,
        ``precond``; ``automala``: ``step_size`` (the base step),
        ``precond``; ``rwmh``: ``scale``, ``target_accept``, ``precond``;
        every method: ``jitter``.

    Returns
    -------
    arviz.InferenceData or xarray.DataTree
        As `output` chooses, with the same groups: ``posterior`` (dims
        ``chain``, ``draw``, ...) and ``sample_stats``
        (``lp``, ``acceptance_rate``, ``step_size``, ``n_steps``,
        ``tree_depth``, ``diverging``, ``energy``, ``n_grad_evals``,
        ``accepted``, ``energy_error``, ``max_energy_error``,
        ``reached_max_treedepth``, ``step_size_bar``; for ``"nuts-local"``
        also ``step_halvings``, ``min_step_size``,
        ``reverse_check_failed``, as the method has them), plus the warmup
        groups with `save_warmup` (for ``"nuts"`` and ``"nuts-local"`` with
        ``inv_metric_diag``, the inverse mass diagonal after each warmup
        iteration). Methods with ``diverging`` also give
        ``divergence_start`` (dims ``chain``, ``draw``, ``param``, the
        ``param`` coordinate naming each entry of the flat parameter
        vector: ``"x[3]"``, ``"theta[1,2]"``, ``"alpha"``): where each
        diverging draw's divergence started (for the multinomial NUTS the
        start of the diverging leapfrog step, for the others the
        iteration's start), NaN where the draw did not diverge (and for
        divergences of a run resumed from a checkpoint written before
        these were kept). ``sample_stats`` carries each chain's final step
        size and inverse mass matrix as attributes, and for ``"nuts"`` and
        ``"nuts-local"`` its ``metric_kind``. After Ctrl-C, the draws so
        far (chains cut to the shortest), with a RuntimeWarning. Draws
        after warmup that diverged give one `SamplingWarning` with their
        count and share, the coordinate and tail where they start when they
        gather in one (their mean percentile among its draws far from a
        half), and what to try; so does every other check of `checks` that
        fails.

    Raises
    ------
    ValueError
        A count, seed, method setting, `jitter`, `output` or initial point
        out of range; counts whose output could not fit in memory at all; a
        point length the compiled target does not take; `var_names`, `coords` or
        `dims` that do not describe the draws (duplicate names, names or
        dimensions ``chain``/``draw``, dims of no variable, coordinates of
        another length or of no dimension...); with `checkpoint`,
        coordinates the file cannot hold (dates, objects, complex numbers);
        an unknown `grad_log_density` name, or ``"finite-differences"``
        for more than 100 parameters;
        a `warm_start` that cannot be gone on from (a method other than
        ``"nuts"`` and ``"nuts-local"`` now or then, no ``adaptation``
        group, a chain that never
        started, another number of parameters, other `bounds`) or with
        ``step_size``; with `until`, `max_draws` below `draws` or `draws`
        below 4; `bounds` with a NaN, a pair not in order, of no variable
        or of the wrong count, a start not strictly inside them, or
        `keep_unconstrained` without them. Each
        message names the argument, the entry and the value, and every one
        is raised before the target is called. Also a chain's start whose
        log density is not finite, when it cannot be drawn again or 100
        tries found none.
    TypeError
        A count, seed, flag, `jitter` or method setting of the wrong type
        (NumPy scalars do where Python numbers do), an unknown method
        setting, a missing or superfluous gradient, a compiled target with
        a process pool, no `init` and no `warm_start`, a `warm_start` of
        another type, a `progress` neither a flag nor a text stream, a
        `callback` that is not callable, an `until` that is not a
        `Precision`, or `max_draws` without `until`.
    ImportError
        An `output` this installation cannot build (``"datatree"`` with an
        xarray before 2024.10, ``"inferencedata"`` without an ArviZ before
        1.0), or ``grad_log_density="jax"`` without JAX installed, before
        any draw.
    OSError
        A `checkpoint` path that cannot be written, before any draw.
    concurrent.futures.process.BrokenProcessPool
        A worker process died; the message names the chains it was running.
    Exception
        An error raised by the target in any chain stops the run and is
        raised again with its own type and the chain named (a compiled
        target's non-zero code as `CompiledTargetError`).
    """
    if init is None and warm_start is None:
        raise TypeError("sample() needs init, or warm_start (whose chains' last positions are "
                        "then the starts).")
    output = _store.choose_output(output)
    draws = _count(draws, "draws")
    rule = _precision.make_rule(until, draws, max_draws)
    most = rule.max_draws if rule is not None else draws
    if tune is None:
        tune = DEFAULT_TUNE if warm_start is None else WARM_START_TUNE
    tune = _count(tune, "tune")
    chains = _count(chains, "chains", 1)
    # Before a seed is spawned for every chain; again below with the point's
    # length.
    _check_output_size(most, tune, chains, None)
    if cores is not None:
        _count(cores, "cores", 1)
    progress = _progress.check_progress(progress)
    callback = _progress.check_callback(callback)
    save_warmup = _flag(save_warmup, "save_warmup")
    keep_unconstrained = _flag(keep_unconstrained, "keep_unconstrained")
    fused = _flag(fused, "fused")
    checks = _flag(checks, "checks")
    needs_grad, method_settings = _settings_for(method, settings)
    target = _target(log_density, grad_log_density, fused, needs_grad, method)
    # None, as for every setting, is the default.
    jitter = method_settings.pop("jitter", COMMON_SETTINGS["jitter"])
    if isinstance(jitter, (bool, np.bool_)) or not isinstance(jitter, (int, float, np.integer,
                                                                       np.floating)):
        raise TypeError("method %r: jitter must be a real number, got %r (%s)."
                        % (method, jitter, type(jitter).__name__))
    jitter = float(jitter)
    if not (np.isfinite(jitter) and jitter >= 0):
        raise ValueError("method %r: jitter must be a finite number >= 0, got %r."
                         % (method, jitter))

    adaptations: Optional[List[ChainState]] = None
    if warm_start is not None:
        if "step_size" in method_settings:
            raise ValueError("warm_start gives every chain the step size of the earlier one; "
                             "step_size cannot be set with it.")
        adaptations = _earlier_adaptations(warm_start, method)
        # The earlier metric comes from a long warmup; a short one would only
        # estimate a worse one (docs/pages/chains/checkpoints.md).
        if settings.get("mass_matrix") is None:
            method_settings["mass_matrix"] = WARM_START_MASS_MATRIX

    seq = _seed_sequence(seed)
    children = [c.spawn(2) for c in seq.spawn(chains)]
    rngs = [np.random.default_rng(c[1]) for c in children]
    box: Optional[_bounds.Box] = None
    if bounds is not None and init is not None and not callable(init) and np.ndim(init) >= 1:
        # A shared point's jitter is drawn in the unbounded space.
        box = _bounds.parse(bounds, int(np.shape(init)[-1]), var_names)
        if box is not None and np.ndim(init) == 1:
            _bounds.check_start(0, np.asarray(init, dtype=float), box, var_names)
    if init is not None:
        points = _initial_points(init, chains, None, rngs, jitter, box)
        what = "the initial point"
    else:
        assert adaptations is not None
        points = [np.array(adaptations[i % len(adaptations)]["pos"], dtype=float)
                  for i in range(chains)]
        what = "the earlier run's last position"
    if adaptations is not None and points[0].size != np.size(adaptations[0]["pos"]):
        raise ValueError("warm_start: the earlier run's chains have %d parameters, but the "
                         "initial point has length %d." % (np.size(adaptations[0]["pos"]),
                                                           points[0].size))
    _check_length(target, points[0].size, what)
    _store.check_var_names(var_names, points[0].size, coords, dims, method)
    box = _bounds.parse(bounds, points[0].size, var_names)
    if keep_unconstrained and box is None:
        raise ValueError("keep_unconstrained=True keeps the draws of the unbounded space "
                         "bounds make; give bounds with it.")
    for i, p in enumerate(points):
        _bounds.check_start(i, p, box, var_names)
    _check_output_size(most, tune, chains, points[0].size, method)
    engine_seeds = [int(c[0].generate_state(1, np.uint64)[0]) for c in children]

    def new_state(i: int, point: NDArray[np.float64]) -> ChainState:
        if adaptations is None:
            chain = _core.Chain(method, point, method_settings, engine_seeds[i], tune, box)
        else:
            chain = _core.Chain.warm_start(adaptations[i % len(adaptations)], method, point,
                                           method_settings, engine_seeds[i], tune, box)
        return chain.get_state()

    states = [new_state(i, points[i]) for i in range(chains)]
    retries = (_StartRetries(init, jitter, rngs, points[0], new_state, box)
               if init is not None and _StartRetries.applies(init, jitter) else None)
    run = _store.RunRecord(
        method=method, settings=method_settings, draws=draws, tune=tune, chains=chains,
        seed_entropy=seq.entropy, n_params=points[0].size, var_names=var_names,
        coords=coords, dims=dims, save_warmup=save_warmup, states=states, bounds=box,
        keep_unconstrained=keep_unconstrained)
    run.output = output
    if rule is not None:
        run.precision = rule.record()
    if checkpoint:
        _store.check_storable(run)
    return _drive(run, target, cores, executor, progress, checkpoint, retries,
                  callback=callback, rule=rule, checks=checks)


@_interrupt.handled
def resume(path: PathLike, log_density: Union[LogDensity, CompiledTarget],
           grad_log_density: Union[None, str, GradLogDensity] = None, *,
           draws: Optional[int] = None,
           cores: Optional[int] = None, executor: Optional[cf.Executor] = None,
           progress: Union[bool, TextIO] = True, callback: Optional[Callback] = None,
           checkpoint: Union[bool, None, PathLike] = True,
           fused: bool = False, check_target: bool = True,
           output: Optional[str] = None, checks: bool = True) -> Output:
    """Continues a run from its checkpoint file.

    Each chain runs on until it has `draws` kept draws (by default the
    number the run asked for), exactly as an uninterrupted run would have.
    A finished run goes on too: `draws` above the run's continues its
    chains, without a second warmup, to the draws of a run asked for
    `draws` from the start, and the file then records the new count.
    A run sampled with `until` goes on by its rule, replaying its
    decisions on the draws the file holds, to what the uninterrupted run
    returns; with `draws` given, the rule is dropped and the chains run to
    `draws`.
    With `checkpoint=True` the file keeps being updated; pass another path
    or None to write elsewhere or nowhere.

    Parameters
    ----------
    path
        The checkpoint file `sample` (or `resume`) wrote.
    log_density
        The run's target, as for `sample`.
    grad_log_density
        Its gradient, as for `sample` (``"jax"`` and
        ``"finite-differences"`` too).
    draws
        Kept draws per chain to reach; by default the number the run asked
        for. Fewer than the file already holds is refused.
    cores
        As for `sample`.
    executor
        As for `sample`.
    progress
        As for `sample`.
    callback
        As for `sample`; its counts include the earlier run's iterations.
    checkpoint
        True to keep updating `path`; another file name to write there;
        None or False to write nowhere.
    fused
        As for `sample`.
    check_target
        True: before the run goes on, the target is evaluated (log density
        only) at each chain's saved position and must give the log density
        saved there, so that the run continues on its own target. False
        skips this, for a target meant to differ (fixed, or re-coded).
    output
        The form of the result, as for `sample` (whatever the first run
        returned).
    checks
        As for `sample`: the whole run is checked once it ends.

    Returns
    -------
    arviz.InferenceData or xarray.DataTree
        The whole run, as `sample` returns it.

    Raises
    ------
    FileNotFoundError
        No file at `path`.
    ValueError
        A truncated, damaged, foreign or newer file, or one whose chain
        states are not ones a run could reach (the message names the file,
        and the field or chain); a target that does not give the saved log
        densities (with `check_target`); `draws` fewer than the file holds,
        or more than could fit in memory at all.
    TypeError
        A missing or superfluous gradient, or `draws`, `cores`, `progress`,
        `callback` or `fused` of the wrong type, as for `sample`.
    ImportError
        An `output` this installation cannot build, as for `sample`.
    """
    if cores is not None:
        _count(cores, "cores", 1)
    progress = _progress.check_progress(progress)
    callback = _progress.check_callback(callback)
    fused = _flag(fused, "fused")
    output = _store.choose_output(output)
    checks = _flag(checks, "checks")
    run = _store.read_checkpoint(path)
    run.output = output
    target = _target(log_density, grad_log_density, fused, METHODS[run.method][0], run.method)
    _check_length(target, run.n_params, "the checkpointed run")
    rule = None
    if draws is not None:
        draws = _count(draws, "draws")
        if draws < run.n_kept_max():
            raise ValueError("draws=%d is fewer than the %d draws the file already holds."
                             % (draws, run.n_kept_max()))
        run.draws = draws
        run.precision = None
    elif run.precision is not None:
        rule = _precision.read_record(run.precision)
    if checkpoint is True:
        checkpoint = path
    _check_output_size(rule.max_draws if rule is not None else run.draws, run.tune, run.chains,
                       run.n_params, run.method)
    # The target is called only once every argument has been found good.
    if check_target:
        _filecheck.check_target(os.fspath(path), run.states, target)
    return _drive(run, target, cores, executor, progress, checkpoint, callback=callback,
                  rule=rule, checks=checks)


def _make_executor(cores: Optional[int], executor: Optional[cf.Executor], chains: int,
                   compiled: bool, fresh: bool = False) -> Tuple[cf.Executor, bool, bool]:
    """The executor to run chunks on, whether it is ours to shut down, and
    whether it runs chunks in this process."""
    if executor is not None:
        if compiled and isinstance(executor, cf.ProcessPoolExecutor):
            raise TypeError("a CompiledTarget runs in this process only; pass no executor, "
                            "or a thread pool.")
        return executor, False, False
    if cores is None:
        cores = min(chains, os.cpu_count() or 1)
    cores = _count(cores, "cores", 1)
    if cores == 1 or chains == 1:
        return _InlineExecutor(), True, True
    if compiled:
        # The engine releases the interpreter lock for a compiled target, so
        # threads run chains side by side with nothing to pickle or start.
        pool: cf.Executor = cf.ThreadPoolExecutor(max_workers=min(cores, chains),
                                     thread_name_prefix="quorvel_chains")
        return pool, True, True
    # Fork where there is one: it starts at once and needs no import guard in
    # the user's script. Nothing depends on it, since the target travels
    # pickled either way. `fresh`: a target that cannot run in a forked
    # child (see _gradients.needs_fresh_workers).
    methods = multiprocessing.get_all_start_methods()
    ctx = multiprocessing.get_context("fork" if "fork" in methods and not fresh else "spawn")
    pool = cf.ProcessPoolExecutor(max_workers=min(cores, chains), mp_context=ctx,
                                  initializer=_run.worker_init)
    return pool, True, False


def _name_chain_error(chain: int, exc: BaseException, worker_traceback: Optional[str] = None,
                      target: Any = None, where: str = "") -> BaseException:
    """The chain's exception, of its own type, with the chain named (and
    `where`, when the error is not the target's); it keeps the original's
    traceback (raised in this process) or has the worker's traceback as its
    cause, so the user's file and line show, and its message is printed
    once."""
    message = "chain %d%s: %s" % (chain, where, exc)
    try:
        named = type(exc)(message)
    except Exception:
        return exc
    # Attributes the exception carries (a compiled target's error code, say).
    named.__dict__.update(getattr(exc, "__dict__", {}))
    if worker_traceback:
        named.__cause__ = _run.WorkerTraceback(
            "the error in the worker process of chain %d:\n%s"
            % (chain, _run.locate_worker_frames(worker_traceback, target)))
    else:
        named.__cause__ = exc.__cause__
        named.__suppress_context__ = True
        named.__traceback__ = exc.__traceback__
    return named


class _Workers:
    """The worker processes of our own pool, seen from the parent: Ctrl-C is
    forwarded to them, an abandoned run terminates them, and a dead one is
    named with its exit code."""

    def __init__(self, pool: cf.Executor, own_processes: bool) -> None:
        self._pool = pool if own_processes else None
        self._seen: Dict[int, Any] = {}

    def note(self) -> None:
        """Remembers the pool's processes (they start with the first tasks)."""
        if self._pool is not None:
            self._seen.update(getattr(self._pool, "_processes", None) or {})

    def _each(self, act: Callable[[Any], None]) -> None:
        self.note()
        for process in self._seen.values():
            try:
                act(process)
            except (OSError, ValueError, AttributeError):
                pass  # already gone

    def stop(self) -> None:
        # Each worker's handler sets its stop flag: its chunk ends within
        # milliseconds with its finished iterations.
        self._each(lambda p: os.kill(p.pid, signal.SIGINT) if p.is_alive() else None)

    def terminate(self) -> None:
        # A worker left alive would be joined when the interpreter exits.
        self._each(lambda p: p.terminate())
        self._each(lambda p: p.join(2.0))
        self._each(lambda p: p.kill() if p.is_alive() else None)

    def deaths(self) -> str:
        """The exit codes of the processes that ended, as words."""
        codes = []
        for process in self._seen.values():
            code = getattr(process, "exitcode", None)
            if code is not None and code != 0:
                codes.append("killed by signal %d" % -code if code < 0 else "exit code %d" % code)
        return ", ".join(sorted(set(codes))) or "cause unknown"


def _worker_died(chains: List[int], workers: _Workers, checkpoint: Any) -> BaseException:
    where = (" The checkpoint file %s holds every iteration received; resume continues from it."
             % os.fspath(checkpoint)) if checkpoint else ""
    running = (" while running chain%s %s" % ("s" if len(chains) > 1 else "",
                                               ", ".join(map(str, sorted(chains))))
               if chains else "")
    return cf.process.BrokenProcessPool(
        "a worker process died (%s)%s; the run stopped.%s" % (workers.deaths(), running, where))


class _Checkpointer:
    """Writes the run's checkpoint: once before the first chunk, so that a
    path that cannot be written is refused before any draw, then every few
    seconds and at the end. A write that fails after sampling has started
    keeps the last good file, warns once and lets the run go on."""

    def __init__(self, path: Union[None, Literal[False], PathLike]) -> None:
        self.path = path
        self._last = time.monotonic()
        self._warned = False

    def first(self, run: _store.RunRecord) -> None:
        if not self.path:
            return
        try:
            _store.write_checkpoint(self.path, run)
        except OSError as exc:
            raise type(exc)(exc.errno, "cannot write the checkpoint file %s: %s" % (
                os.fspath(self.path), exc.strerror or exc)) from exc
        except Exception as exc:
            raise ValueError("cannot write the checkpoint file %s: %s: %s" % (
                os.fspath(self.path), type(exc).__name__, exc)) from exc
        self._last = time.monotonic()

    def write(self, run: _store.RunRecord, due: bool = True) -> None:
        if not self.path or (due and time.monotonic() - self._last < _store.CHECKPOINT_SECONDS):
            return
        try:
            _store.write_checkpoint(self.path, run)
        except Exception as exc:  # the draws in memory matter more than the file
            if not self._warned:
                self._warned = True
                warnings.warn(
                    "could not write the checkpoint file %s (%s: %s); the run goes on, and the "
                    "file keeps the last checkpoint written." % (
                        os.fspath(self.path), type(exc).__name__, exc),
                    RuntimeWarning, stacklevel=_USER_LEVEL + 2)
        self._last = time.monotonic()


def _warn_metric_fallback(run: _store.RunRecord) -> None:
    """Warns when chains asked for a dense mass matrix use a diagonal one,
    the warmup window it comes from having been too short for a dense
    estimate."""
    fell_back = {i: int(s["metric_fallback_draws"]) for i, s in enumerate(run.states)
                 if int(s.get("metric_fallback_draws", 0)) > 0}
    if not fell_back:
        return
    many = len(fell_back) > 1
    warnings.warn(
        "mass_matrix='dense': %s %s estimated %s from a warmup window of only %d draws for %d "
        "parameters, too few for a dense estimate, and %s a diagonal one instead. Use a longer "
        "tune for a dense mass matrix, or mass_matrix='diag'." % (
            "chains" if many else "chain", ", ".join(map(str, fell_back)),
            "their mass matrices" if many else "its mass matrix", max(fell_back.values()),
            run.n_params, "use" if many else "uses"),
        UserWarning, stacklevel=_USER_LEVEL + 1)


def _drive(run: _store.RunRecord, target: Target, cores: Optional[int],
           executor: Optional[cf.Executor], progress: _progress.ProgressOption,
           checkpoint: Union[None, Literal[False], PathLike],
           retries: Optional[_StartRetries] = None,
           callback: Optional[Callback] = None,
           rule: Optional[_precision.Rule] = None, checks: bool = True) -> Output:
    # Ctrl-C sets ctrl_c.stop; chains running in this process stop at their
    # next stop check. Our own worker processes have a flag of their own,
    # which Ctrl-C (the terminal's, or the one forwarded to them) sets.
    ctrl_c = _interrupt.current()
    outcome = None
    with ctrl_c:
        def run_stage() -> Tuple[Optional[BaseException], bool]:
            return _run_chains(run, target, cores, executor, progress, checkpoint,
                               ctrl_c.stop, ctrl_c, retries, callback)
        if rule is None:
            error, interrupted = run_stage()
        else:
            error, outcome = _precision.drive(run, rule, run_stage)
            interrupted = outcome.interrupted
    if error is not None:
        raise error
    if retries is not None:
        retries.warn()
    if interrupted:
        kept = run.n_kept_min()
        warnings.warn(
            "Sampling interrupted: returning %d of %d draws per chain%s." % (
                kept, run.draws,
                " (the checkpoint file holds every finished iteration)" if checkpoint else ""),
            RuntimeWarning, stacklevel=_USER_LEVEL)
    _warn_metric_fallback(run)
    idata = _store.to_output(run, run.output)
    if rule is not None and outcome is not None:
        _precision.annotate(idata, run, rule, outcome, _USER_LEVEL + 1)
    if checks:
        _checks.warn(idata, run.method, run.settings, stacklevel=_USER_LEVEL)
    return idata


def _runs_here(probe: _run.ChunkResult, run: _store.RunRecord, fresh: bool) -> bool:
    """Whether the run, timed by its first chunk, would take less time in
    this process than starting worker processes would cost (also when the
    chunk failed or was cut: the run then ends here)."""
    if probe.error is not None or probe.interrupted or len(probe.draws) == 0:
        return True
    per_iteration = probe.seconds / len(probe.draws)
    left = sum(run.remaining(i) for i in range(run.chains)) - len(probe.draws)
    fork = not fresh and "fork" in multiprocessing.get_all_start_methods()
    return per_iteration * left < (POOL_START_SECONDS if fork else SPAWN_POOL_START_SECONDS)


def _run_chains(run: _store.RunRecord, target: Target, cores: Optional[int],
                executor: Optional[cf.Executor], progress: _progress.ProgressOption,
                checkpoint: Union[None, Literal[False], PathLike], stop: _core.StopFlag,
                ctrl_c: _interrupt.CtrlC, retries: Optional[_StartRetries] = None,
                callback: Optional[Callback] = None
                ) -> Tuple[Optional[BaseException], bool]:
    """Runs the chains to the end (or to an interruption or error), with the
    checkpoint written as it goes; gives the error to raise and whether the
    run was interrupted. A chain whose start is refused for a log density
    that is not finite there starts again from a fresh point of `retries`,
    when given. `callback` is called after every chunk (see `sample`); its
    False stops the run as Ctrl-C does, without counting as an
    interruption."""
    compiled = isinstance(target, CompiledTarget)
    # Everything the run will need, imported now: an import cut by Ctrl-C
    # half-way leaves a broken module behind for the rest of the process.
    _store.import_for_run(bool(checkpoint), run.output)
    writer = _Checkpointer(checkpoint)
    writer.first(run)
    fresh = _gradients.needs_fresh_workers(target)
    token = uuid.uuid4().hex
    # A run whose chains would all take less time in this process than
    # starting worker processes costs is run here: its first chunk, timed
    # here, tells. The draws are the same either way.
    probed: Optional[_run.ChunkResult] = None
    if (cores is None and executor is None and not compiled and run.chains > 1
            and (os.cpu_count() or 1) > 1 and run.remaining(0) > 0):
        _run._TARGETS[token] = target
        with ctrl_c.may_raise():
            probed = _run.run_chunk(0, token, None, run.states[0],
                                    min(FIRST_CHUNK, run.remaining(0)), True, stop, True,
                                    run.wants_metric(0), run.records_divergence,
                                    run.keep_unconstrained)
        if _runs_here(probed, run, fresh):
            cores = 1
    pool, owned, in_process = _make_executor(cores, executor, run.chains, compiled, fresh)
    blob: Union[bytes, CompiledTarget, None]
    if isinstance(target, CompiledTarget):
        blob = target
    elif in_process:
        _run._TARGETS[token] = target
        blob = None
    else:
        _run._TARGETS.pop(token, None)
        blob = cloudpickle.dumps(target)
        if probed is not None:
            # Chain 0 goes on in a worker, from the state the chunk sent.
            probed.live = None
    own_processes = owned and not in_process
    workers = _Workers(pool, own_processes)
    inline = isinstance(pool, _InlineExecutor)

    bar = Progress(progress, run, callback)
    chunk = {i: FIRST_CHUNK for i in range(run.chains)}
    pending: Dict[cf.Future[_run.ChunkResult], int] = {}
    stopping = False
    interrupted = False
    abandoned = False
    error: Optional[BaseException] = None
    dead: List[int] = []
    broken = False

    # Chains of this process (inline or in threads) continue as live objects
    # from chunk to chunk; their states are taken only for a checkpoint and
    # once at the end. Chains in worker processes send theirs back with every
    # chunk, and a worker continues a chain it ran when handed the state of
    # its current iteration.
    want_state = not in_process or bool(checkpoint)

    def submit(i: int) -> None:
        nonlocal stopping, broken
        n = min(chunk[i], run.remaining(i))
        if n > 0 and not stop.is_set:
            start = run.live[i] if in_process and run.live[i] is not None else run.states[i]
            args = (i, token, blob, start, n, in_process, None if own_processes else stop,
                    want_state, run.wants_metric(i), run.records_divergence,
                    run.keep_unconstrained)
            if inline:
                # The chunk runs here and now: a second Ctrl-C may cut it,
                # and it keeps its finished iterations.
                with ctrl_c.may_raise():
                    f = pool.submit(_run.run_chunk, *args)
            else:
                try:
                    f = pool.submit(_run.run_chunk, *args)
                except cf.BrokenExecutor:
                    # A worker died since the last chunk came back; the
                    # chunks in flight report which chains it took.
                    stopping = broken = True
                    return
                workers.note()
            pending[f] = i

    forwarded = False
    called_off = False

    def on_interrupt(by_callback: bool = False) -> None:
        nonlocal interrupted, stopping, forwarded, called_off
        stopping = True
        if by_callback:
            called_off = True
        else:
            interrupted = True
        if forwarded:
            return
        forwarded = True
        stop.set()
        workers.stop()
        for f in list(pending):
            if f.cancel():
                del pending[f]

    def handle(i: int, res: _run.ChunkResult) -> None:
        """Records a chunk of chain i, reports it, and submits the next."""
        nonlocal stopping, interrupted, error
        first = run.n_done(i)
        run.add(res)
        if res.error is not None and retries is not None and run.n_done(i) == 0:
            fresh = retries.next_state(i, res.error)
            if fresh is not None:
                run.restart(i, fresh)
                if not stopping:
                    submit(i)
                return
            res.error = retries.exhausted(i, res.error)
        if res.error is not None and error is None:
            error = _name_chain_error(i, res.error, res.traceback, target)
            stopping = True
        if res.interrupted:
            interrupted = stopping = True
        try:
            if not bar.update(res, first):
                on_interrupt(by_callback=True)
        except _progress.CallbackFailed as failed:
            if error is None:
                error = _name_chain_error(i, failed.error, where=" (in the callback)")
            stopping = True
        if res.seconds > 0 and len(res.draws):
            rate = len(res.draws) / res.seconds
            chunk[i] = int(min(MAX_CHUNK, max(1, CHUNK_SECONDS * rate)))
        if not stopping:
            submit(i)

    try:
        if probed is not None:
            handle(0, probed)
        for i in range(1 if probed is not None else 0, run.chains):
            if not stopping:
                submit(i)
        while pending:
            try:
                with ctrl_c.may_raise():
                    done, _ = cf.wait(list(pending), timeout=ctrl_c.poll_seconds(),
                                      return_when=cf.FIRST_COMPLETED)
                if ctrl_c.pressed and not interrupted:
                    on_interrupt()
                for f in done:
                    i = pending.pop(f)
                    try:
                        res = f.result()
                    except cf.BrokenExecutor:
                        dead.append(i)
                        stopping = True
                        continue
                    except KeyboardInterrupt:
                        # A chunk of this thread cut after it had run:
                        # its chain is ahead of what was recorded.
                        run.forget_live(i)
                        interrupted = stopping = True
                        continue
                    handle(i, res)
                if interrupted:
                    on_interrupt()
                writer.write(run)
            except KeyboardInterrupt:
                if interrupted:
                    # A second Ctrl-C: give up on the chunks still running.
                    for f in pending:
                        f.cancel()
                    pending.clear()
                    abandoned = True
                    break
                on_interrupt()
    finally:
        bar.close()
        _run._TARGETS.pop(token, None)
        _run.forget_run(token)
        if owned:
            if abandoned:
                workers.terminate()
            # Only chunks given up on can still be running.
            pool.shutdown(wait=not abandoned)

    if called_off:
        # The chunks it cut short came back interrupted, as asked.
        interrupted = False
    if ctrl_c.pressed:
        interrupted = True
    run.sync_states()
    writer.write(run, due=False)
    if dead or broken:
        error = _worker_died(dead, workers, checkpoint)
    return error, interrupted
