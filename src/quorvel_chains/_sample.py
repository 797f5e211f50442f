"""`sample` and `resume`: many chains of one target, in parallel, with
warmup, statistics, progress and checkpoints."""
import concurrent.futures as cf
import multiprocessing
import os
import time
import uuid
import warnings
from typing import (TYPE_CHECKING, Any, Callable, Dict, List, Literal, Optional, SupportsFloat,
                    Tuple, TypeVar, Union)

import cloudpickle
import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core, _filecheck, _run, _store
from ._compiled import CompiledTarget
from ._progress import Progress
from ._run import Target
from ._store import PathLike, VarNames

if TYPE_CHECKING:
    import arviz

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

# A chunk aims at this much work, so progress, Ctrl-C and checkpoints stay
# responsive whatever one iteration costs.
CHUNK_SECONDS = 0.25
FIRST_CHUNK = 10
MAX_CHUNK = 100_000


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
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < minimum:
        raise ValueError("%s must be an integer >= %d, got %r." % (name, minimum, value))
    return int(value)


def _initial_points(init: Init, chains: int, n_params_hint: Optional[int],
                    rngs: List[np.random.Generator], jitter: float) -> List[NDArray[np.float64]]:
    points: List[NDArray[np.float64]]
    if callable(init):
        points = [np.asarray(init(rng), dtype=float) for rng in rngs]
    else:
        arr = np.asarray(init, dtype=float)
        if arr.ndim == 1:
            points = [arr + (rng.uniform(-jitter, jitter, arr.shape) if jitter else 0.0)
                      for rng in rngs]
        elif arr.ndim == 2 and arr.shape[0] == chains:
            points = list(arr)
        else:
            raise ValueError(
                "init must be a point, an array with one point per chain (%d rows), or a "
                "callable taking a numpy.random.Generator; got an array of shape %s."
                % (chains, arr.shape))
    for i, p in enumerate(points):
        if p.ndim != 1 or p.size == 0:
            raise ValueError("init for chain %d must be a non-empty 1-D point, got shape %s."
                             % (i, p.shape))
        if p.shape != points[0].shape:
            raise ValueError("every chain's initial point must have the same length; chain %d "
                             "has %d, chain 0 has %d." % (i, p.size, points[0].size))
        if not np.all(np.isfinite(p)):
            raise ValueError("init for chain %d has non-finite entries: %s." % (i, p))
    return points


def _seed_sequence(seed: Seed) -> np.random.SeedSequence:
    if isinstance(seed, np.random.SeedSequence):
        return seed
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, (int, np.integer))
                             or seed < 0):
        raise ValueError("seed must be None or a non-negative integer, got %r." % (seed,))
    return np.random.SeedSequence(seed)


def _target(log_density: Union[LogDensity, CompiledTarget],
            grad_log_density: Optional[GradLogDensity], fused: bool, needs_grad: bool,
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


def sample(log_density: Union[LogDensity, CompiledTarget],
           grad_log_density: Optional[GradLogDensity] = None, *, init: Init,
           draws: int = 1000, tune: int = 1000, chains: int = 4, method: str = "nuts",
           seed: Seed = None, cores: Optional[int] = None,
           executor: Optional[cf.Executor] = None, progress: bool = True,
           save_warmup: bool = False, checkpoint: Optional[PathLike] = None,
           var_names: VarNames = None, coords: Optional[Dict[str, Any]] = None,
           dims: Optional[Dict[str, Any]] = None, fused: bool = False,
           **settings: Any) -> "arviz.InferenceData":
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
        target gives it.
    init
        A point (every chain starts there plus a uniform jitter of
        ±``jitter``, default 0.1, drawn from the chain's own seed), an array
        with one row per chain, or a callable taking a
        `numpy.random.Generator` and returning a point.
    draws
        Kept iterations per chain.
    tune
        Warmup iterations per chain: they adapt and are dropped unless
        `save_warmup`.
    chains
        Number of chains.
    method
        ``"nuts"`` (multinomial NUTS with windowed mass-matrix warmup, the
        default), ``"nuts-slice"`` (the `quorvel.NUTS` algorithm),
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
        so lambdas and closures work.
    executor
        Any `concurrent.futures.Executor` to run the chains on instead, e.g.
        a Dask ``Client.get_executor()``; a compiled target refuses a
        process pool.
    progress
        Show a tqdm bar with iterations, iterations per second and
        divergences (only in a terminal or notebook).
    save_warmup
        Also return the warmup iterations, as ``warmup_posterior`` and
        ``warmup_sample_stats``.
    checkpoint
        A file name: the whole run (draws so far and every chain's state) is
        written there every 5 seconds and at the end, as netCDF-4, for
        `resume`.
    var_names
        Names for the flat parameter vector: a list with one name per
        coordinate, or a dict name -> shape (``{"alpha": (), "beta":
        (30,)}``) that splits it in order. By default one variable ``x``.
    coords
        Passed to ArviZ with `dims`: coordinate values by dimension name.
    dims
        Passed to ArviZ: dimension names by variable.
    fused
        True: `log_density` returns ``(value, gradient)`` and is called once
        per gradient evaluation (the fastest way for most models);
        `grad_log_density` must then be None.
    **settings
        The method's settings (see `METHODS` for their defaults): ``nuts``:
        ``target_accept``, ``max_tree_depth``, ``mass_matrix`` (``"diag"``,
        ``"dense"``, ``"grad-diag"``, ``"none"``), ``step_size`` (initial;
        searched when not given); ``nuts-slice``: ``target_accept``,
        ``max_tree_depth``, ``step_size``, ``gamma``, ``t0``, ``kappa``,
        ``precond``; ``hmc``: ``n_leap``, ``step_size``, ``target_accept``,
        ``precond``; ``mala``: ``step_size``, ``target_accept``,
        ``precond``; ``automala``: ``step_size`` (the base step),
        ``precond``; ``rwmh``: ``scale``, ``target_accept``, ``precond``;
        every method: ``jitter``.

    Returns
    -------
    arviz.InferenceData
        ``posterior`` (dims ``chain``, ``draw``, ...) and ``sample_stats``
        (``lp``, ``acceptance_rate``, ``step_size``, ``n_steps``,
        ``tree_depth``, ``diverging``, ``energy``, ``n_grad_evals``,
        ``accepted``, as the method has them), plus the warmup groups with
        `save_warmup`. ``sample_stats`` carries each chain's final step size
        and inverse mass matrix as attributes. After Ctrl-C, the draws so
        far (chains cut to the shortest), with a RuntimeWarning.

    Raises
    ------
    ValueError
        A count, seed, `jitter` or initial point out of range, or a point
        length the compiled target does not take.
    TypeError
        An unknown method setting, a missing or superfluous gradient, or a
        compiled target with a process pool.
    Exception
        An error raised by the target in any chain stops the run and is
        raised again with its own type and the chain named (a compiled
        target's non-zero code as `CompiledTargetError`).
    """
    draws = _count(draws, "draws")
    tune = _count(tune, "tune")
    chains = _count(chains, "chains", 1)
    needs_grad, method_settings = _settings_for(method, settings)
    target = _target(log_density, grad_log_density, fused, needs_grad, method)
    jitter = float(method_settings.pop("jitter"))
    if not (np.isfinite(jitter) and jitter >= 0):
        raise ValueError("jitter must be a finite number >= 0, got %r." % (jitter,))

    seq = _seed_sequence(seed)
    children = [c.spawn(2) for c in seq.spawn(chains)]
    rngs = [np.random.default_rng(c[1]) for c in children]
    points = _initial_points(init, chains, None, rngs, jitter)
    _check_length(target, points[0].size, "the initial point")
    _store.check_var_names(var_names, points[0].size)
    engine_seeds = [int(c[0].generate_state(1, np.uint64)[0]) for c in children]

    states = [
        _core.Chain(method, points[i], method_settings, engine_seeds[i], tune).get_state()
        for i in range(chains)
    ]
    run = _store.RunRecord(
        method=method, settings=method_settings, draws=draws, tune=tune, chains=chains,
        seed_entropy=seq.entropy, n_params=points[0].size, var_names=var_names,
        coords=coords, dims=dims, save_warmup=save_warmup, states=states)
    return _drive(run, target, cores, executor, progress, checkpoint)


def resume(path: PathLike, log_density: Union[LogDensity, CompiledTarget],
           grad_log_density: Optional[GradLogDensity] = None, *, draws: Optional[int] = None,
           cores: Optional[int] = None, executor: Optional[cf.Executor] = None,
           progress: bool = True, checkpoint: Union[bool, None, PathLike] = True,
           fused: bool = False, check_target: bool = True) -> "arviz.InferenceData":
    """Continues a run from its checkpoint file.

    Each chain runs on until it has `draws` kept draws (by default the
    number the run asked for), exactly as an uninterrupted run would have.
    With `checkpoint=True` the file keeps being updated; pass another path
    or None to write elsewhere or nowhere.

    Parameters
    ----------
    path
        The checkpoint file `sample` (or `resume`) wrote.
    log_density
        The run's target, as for `sample`.
    grad_log_density
        Its gradient, as for `sample`.
    draws
        Kept draws per chain to reach; by default the number the run asked
        for. Fewer than the file already holds is refused.
    cores
        As for `sample`.
    executor
        As for `sample`.
    progress
        As for `sample`.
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

    Returns
    -------
    arviz.InferenceData
        The whole run, as `sample` returns it.

    Raises
    ------
    FileNotFoundError
        No file at `path`.
    ValueError
        A truncated, damaged, foreign or newer file, or one whose chain
        states are not ones a run could reach (the message names the file,
        and the field or chain); a target that does not give the saved log
        densities (with `check_target`); or `draws` fewer than the file
        holds.
    TypeError
        A missing or superfluous gradient, as for `sample`.
    """
    run = _store.read_checkpoint(path)
    target = _target(log_density, grad_log_density, fused, METHODS[run.method][0], run.method)
    _check_length(target, run.n_params, "the checkpointed run")
    if check_target:
        _filecheck.check_target(os.fspath(path), run.states, target)
    if draws is not None:
        draws = _count(draws, "draws")
        if draws < run.n_kept_max():
            raise ValueError("draws=%d is fewer than the %d draws the file already holds."
                             % (draws, run.n_kept_max()))
        run.draws = draws
    if checkpoint is True:
        checkpoint = path
    return _drive(run, target, cores, executor, progress, checkpoint)


def _make_executor(cores: Optional[int], executor: Optional[cf.Executor], chains: int,
                   compiled: bool) -> Tuple[cf.Executor, bool, bool]:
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
    # pickled either way.
    methods = multiprocessing.get_all_start_methods()
    ctx = multiprocessing.get_context("fork" if "fork" in methods else "spawn")
    pool = cf.ProcessPoolExecutor(max_workers=min(cores, chains), mp_context=ctx,
                                  initializer=_run.ignore_sigint)
    return pool, True, False


def _name_chain_error(chain: int, exc: BaseException) -> BaseException:
    """The worker's exception, of its own type, with the chain named."""
    message = "chain %d: %s" % (chain, exc)
    try:
        named = type(exc)(message)
    except Exception:
        return exc
    # Attributes the exception carries (a compiled target's error code, say).
    named.__dict__.update(getattr(exc, "__dict__", {}))
    named.__cause__ = exc
    return named


def _drive(run: _store.RunRecord, target: Target, cores: Optional[int],
           executor: Optional[cf.Executor], progress: bool,
           checkpoint: Union[None, Literal[False], PathLike]) -> "arviz.InferenceData":
    compiled = isinstance(target, CompiledTarget)
    pool, owned, in_process = _make_executor(cores, executor, run.chains, compiled)
    token = uuid.uuid4().hex
    blob: Union[bytes, CompiledTarget, None]
    if isinstance(target, CompiledTarget):
        blob = target
    elif in_process:
        _run._TARGETS[token] = target
        blob = None
    else:
        blob = cloudpickle.dumps(target)
    # Ctrl-C sets this; chains running in this process's threads stop at
    # their next stop check. Our own worker processes ignore Ctrl-C and
    # finish their chunk, so they get none.
    stop = _core.StopFlag()
    own_processes = owned and not in_process

    bar = Progress(progress, total=run.chains * (run.tune + run.draws),
                   done=sum(run.n_done(i) for i in range(run.chains)))
    chunk = {i: FIRST_CHUNK for i in range(run.chains)}
    pending: Dict[cf.Future[_run.ChunkResult], int] = {}
    stopping = False
    interrupted = False
    abandoned = False
    error: Optional[BaseException] = None
    last_write = time.monotonic()

    # Chains run inline (one at a time, in this thread) continue as live
    # objects from chunk to chunk; their states are taken only for a
    # checkpoint and once at the end. Chains in worker processes send theirs
    # back with every chunk, and a worker continues a chain it ran when handed
    # the state of its current iteration. Chains in threads start every chunk
    # from their saved state.
    inline = isinstance(pool, _InlineExecutor)
    reuse = inline or not in_process
    want_state = not inline or bool(checkpoint)

    def submit(i: int) -> None:
        n = min(chunk[i], run.remaining(i))
        if n > 0 and not stop.is_set:
            start = run.live[i] if inline and run.live[i] is not None else run.states[i]
            f = pool.submit(_run.run_chunk, i, token, blob, start, n, in_process,
                            None if own_processes else stop, want_state, reuse)
            pending[f] = i

    try:
        for i in range(run.chains):
            submit(i)
        while pending:
            try:
                done, _ = cf.wait(list(pending), return_when=cf.FIRST_COMPLETED)
                for f in done:
                    i = pending.pop(f)
                    res = f.result()
                    run.add(res)
                    bar.update(len(res.draws), run.n_divergent())
                    if res.error is not None and error is None:
                        error = _name_chain_error(i, res.error)
                        stopping = True
                    if res.interrupted:
                        interrupted = stopping = True
                    if res.seconds > 0 and len(res.draws):
                        rate = len(res.draws) / res.seconds
                        chunk[i] = int(min(MAX_CHUNK, max(1, CHUNK_SECONDS * rate)))
                    if not stopping:
                        submit(i)
                if checkpoint and time.monotonic() - last_write > _store.CHECKPOINT_SECONDS:
                    _store.write_checkpoint(checkpoint, run)
                    last_write = time.monotonic()
            except KeyboardInterrupt:
                if interrupted:
                    # A second Ctrl-C: give up on the chunks still running.
                    for f in pending:
                        f.cancel()
                    pending.clear()
                    abandoned = True
                    break
                interrupted = stopping = True
                stop.set()
                for f in list(pending):
                    if f.cancel():
                        del pending[f]
    finally:
        bar.close()
        _run._TARGETS.pop(token, None)
        _run.forget_run(token)
        if owned:
            # Only chunks abandoned by a second Ctrl-C can still be running.
            pool.shutdown(wait=not abandoned)

    run.sync_states()
    if checkpoint:
        _store.write_checkpoint(checkpoint, run)
    if error is not None:
        raise error
    if interrupted:
        kept = run.n_kept_min()
        warnings.warn(
            "Sampling interrupted: returning %d of %d draws per chain%s." % (
                kept, run.draws,
                " (the checkpoint file holds every finished iteration)" if checkpoint else ""),
            RuntimeWarning, stacklevel=3)
    return _store.to_inference_data(run)
