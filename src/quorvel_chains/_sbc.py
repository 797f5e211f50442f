"""`sbc`: simulation-based calibration of a sampler on a model.

Each simulation draws parameters from the prior and data given them, samples
the posterior of those data, and counts the thinned posterior draws below
the drawn parameters. When the sampler draws from the right posterior these
ranks are uniform on 0..L; a simultaneous band on their empirical CDF tells
whether they are.
"""
import concurrent.futures as cf
import uuid
import warnings
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, Optional, Tuple

import cloudpickle
import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _interrupt, _sample, _store
from ._store import VarNames

if TYPE_CHECKING:
    import matplotlib.figure

# What simulate_prior returns: the parameters (a flat point) and the data.
SimulatePrior = Callable[[np.random.Generator], Tuple[ArrayLike, Any]]
# What make_log_density returns: a log density, or (log density, gradient).
MakeLogDensity = Callable[[Any], Any]

# The posterior draws each rank counts among, when neither they nor `thin`
# are given: L = 100 gives 101 possible ranks.
DEFAULT_RANK_DRAWS = 100
# Simulated uniform rank sets the band test's null distribution comes from.
# It is seeded on its own, so the same ranks always give the same verdict.
NULL_SIMULATIONS = 10_000
NULL_SEED = 20220601


class SBCResult:
    """The outcome of `sbc`: the ranks, the band test per parameter, and a
    plot of the ranks' ECDF differences.

    Attributes
    ----------
    ranks : numpy.ndarray
        Integers, one row per simulation and one column per parameter: how
        many of the `max_rank` thinned posterior draws lie below the drawn
        parameter (0 to `max_rank`, so ``max_rank + 1`` possible ranks).
    max_rank : int
        L, the number of thinned posterior draws each rank counts among.
    thetas : numpy.ndarray
        The parameters each simulation drew from the prior.
    names : list of str
        A label per parameter (``"x[0]"``, ``"mu"``, ``"beta[1]"``).
    p_values : numpy.ndarray
        Per parameter, the probability under uniform ranks of an ECDF at
        least as far outside as this one (the smallest pointwise binomial
        tail probability over the rank grid, against its distribution for
        uniform ranks).
    param_passed : numpy.ndarray
        Per parameter, whether its ECDF stays inside the simultaneous band
        of level ``1 - alpha`` (the same as ``p_values > alpha``).
    passed : bool
        Every parameter passed. With d parameters, a right sampler fails
        some parameter with probability up to ``d * alpha``.
    alpha : float
        The test's level.
    ess : numpy.ndarray
        Each simulation's smallest bulk ESS over the parameters (NaN when a
        run is too short to estimate it).
    sim_warnings : list of list of str
        The warnings each simulation's run gave (divergences, short runs...),
        kept here rather than repeated n_sims times.
    method : str
        The sampler.
    """

    def __init__(self, ranks: NDArray[np.int64], max_rank: int, thetas: NDArray[np.float64],
                 names: List[str], alpha: float, ess: NDArray[np.float64],
                 sim_warnings: List[List[str]], method: str) -> None:
        self.ranks = ranks
        self.max_rank = max_rank
        self.thetas = thetas
        self.names = names
        self.alpha = alpha
        self.ess = ess
        self.sim_warnings = sim_warnings
        self.method = method
        self._band = _band(ranks.shape[0], max_rank)
        self.p_values = np.array([self._band.p_value(ranks[:, k]) for k in range(ranks.shape[1])])
        self.param_passed = self.p_values > alpha
        self.passed = bool(np.all(self.param_passed))

    @property
    def n_sims(self) -> int:
        """The number of simulations."""
        return int(self.ranks.shape[0])

    def __repr__(self) -> str:
        return "<SBCResult %s: %d simulations, %d parameters, %s>" % (
            self.method, self.n_sims, len(self.names), "passed" if self.passed else "FAILED")

    def __str__(self) -> str:
        width = max([len("parameter")] + [len(n) for n in self.names])
        lines = [
            "Simulation-based calibration of %r: %d simulations, ranks 0..%d" % (
                self.method, self.n_sims, self.max_rank),
            "test: simultaneous %g%% band on the ECDF of the ranks" % (100 * (1 - self.alpha)),
            "",
            "%-*s  %8s  %s" % (width, "parameter", "p-value", "result"),
        ]
        for name, p, ok in zip(self.names, self.p_values, self.param_passed):
            lines.append("%-*s  %8.4f  %s" % (width, name, p, "pass" if ok else "FAIL"))
        lines.append("")
        lines.append("overall: %s" % ("passed" if self.passed else
                                      "FAILED (%d of %d parameters)" % (
                                          int(np.sum(~self.param_passed)), len(self.names))))
        low = int(np.sum(self.ess < self.max_rank))
        if low:
            lines.append("note: %d of %d simulations had a bulk ESS below the %d draws ranked; "
                         "their ranks come from correlated draws (raise draws)."
                         % (low, self.n_sims, self.max_rank))
        warned = sum(1 for w in self.sim_warnings if w)
        if warned:
            lines.append("note: %d of %d simulations' runs warned (see sim_warnings)."
                         % (warned, self.n_sims))
        return "\n".join(lines)

    def plot(self, figsize: Optional[Tuple[float, float]] = None) -> "matplotlib.figure.Figure":
        """A figure of each parameter's ECDF difference (the ranks' empirical
        CDF minus the uniform one, against the fractional rank) with the
        simultaneous band: a right sampler stays inside it everywhere.

        Parameters
        ----------
        figsize
            Width and height in inches; by default 3.2 by 2.6 per panel.

        Returns
        -------
        matplotlib.figure.Figure
            One panel per parameter, up to four in a row.

        Raises
        ------
        ImportError
            matplotlib is not installed.
        """
        try:
            import matplotlib.pyplot as plt
        except ImportError as exc:
            raise ImportError("SBCResult.plot needs matplotlib: pip install matplotlib") from exc
        d = len(self.names)
        cols = min(d, 4)
        rows = -(-d // cols)
        if figsize is None:
            figsize = (3.2 * cols, 2.6 * rows)
        fig, axes = plt.subplots(rows, cols, figsize=figsize, squeeze=False, sharey=True)
        band = self._band
        z = band.z
        lower, upper = band.limits(self.alpha)
        for k, ax in enumerate(axes.flat):
            if k >= d:
                ax.set_visible(False)
                continue
            ecdf = band.ecdf_counts(self.ranks[:, k]) / self.n_sims
            ax.fill_between(z, lower / self.n_sims - z, upper / self.n_sims - z,
                            step="post", color="0.85", label="%g%% band" % (100 * (1 - self.alpha)))
            ax.step(z, ecdf - z, where="post", color="C0" if self.param_passed[k] else "C3")
            ax.axhline(0.0, color="0.5", lw=0.8)
            ax.set_title("%s (p = %.3f)" % (self.names[k], self.p_values[k]), fontsize=10)
            ax.set_xlabel("fractional rank")
            if k % cols == 0:
                ax.set_ylabel("ECDF difference")
        fig.tight_layout()
        return fig


class _Band:
    """The simultaneous band for the ECDF of n uniform ranks on 0..L at the
    grid z_i = (i + 1) / (L + 1), i = 0..L-1: each point's two-sided
    binomial tail probability of the count of ranks <= i, and the null
    distribution of their minimum over the grid, simulated from uniform
    ranks."""

    def __init__(self, n: int, max_rank: int) -> None:
        # SciPy comes with ArviZ; it ships no type information.
        from scipy import stats  # type: ignore[import-untyped, unused-ignore]
        self.n = n
        self.max_rank = max_rank
        self.z = np.arange(1, max_rank + 1) / (max_rank + 1.0)
        k = np.arange(n + 1)
        below = stats.binom.cdf(k[None, :], n, self.z[:, None])
        above = stats.binom.sf(k[None, :] - 1, n, self.z[:, None])
        # tail[i, k]: the two-sided tail probability of k ranks <= i.
        self.tail = np.minimum(1.0, 2.0 * np.minimum(below, above))
        rng = np.random.default_rng(NULL_SEED)
        m = NULL_SIMULATIONS
        null = np.empty(m)
        # In blocks, to hold the memory to a few megabytes.
        for start in range(0, m, 1000):
            size = min(1000, m - start)
            sims = rng.integers(0, max_rank + 1, size=(size, n))
            null[start:start + size] = self._min_tail(self._counts(sims))
        self.null = np.sort(null)

    def _counts(self, ranks: NDArray[Any]) -> NDArray[np.int64]:
        """Rows of ranks -> rows of the counts of ranks <= i, i = 0..L-1."""
        rows = ranks.shape[0]
        flat = ranks + (self.max_rank + 1) * np.arange(rows)[:, None]
        hist = np.bincount(flat.ravel(), minlength=rows * (self.max_rank + 1))
        counts: NDArray[np.int64] = np.cumsum(hist.reshape(rows, self.max_rank + 1),
                                              axis=1)[:, :-1]
        return counts

    def _min_tail(self, counts: NDArray[np.int64]) -> NDArray[np.float64]:
        smallest: NDArray[np.float64] = np.min(
            self.tail[np.arange(self.max_rank)[None, :], counts], axis=1)
        return smallest

    def ecdf_counts(self, ranks: NDArray[Any]) -> NDArray[np.int64]:
        counts: NDArray[np.int64] = self._counts(np.asarray(ranks)[None, :])[0]
        return counts

    def p_value(self, ranks: NDArray[Any]) -> float:
        observed = self._min_tail(self._counts(np.asarray(ranks)[None, :]))[0]
        return float(self._null_share(observed))

    def _null_share(self, value: Any) -> Any:
        return np.searchsorted(self.null, value, side="right") / float(self.null.size)

    def limits(self, alpha: float) -> Tuple[NDArray[np.int64], NDArray[np.int64]]:
        """Per grid point, the smallest and largest count inside the band:
        those whose tail probability is one that uniform ranks' minimum
        falls at or below more often than alpha. An ECDF stays inside at
        every point exactly when its p-value is above alpha."""
        inside = self._null_share(self.tail) > alpha
        k = np.arange(self.n + 1)
        lower = np.where(inside, k[None, :], self.n + 1).min(axis=1)
        upper = np.where(inside, k[None, :], -1).max(axis=1)
        return lower, upper


_BANDS: Dict[Tuple[int, int], _Band] = {}


def _band(n: int, max_rank: int) -> _Band:
    """The band for n ranks on 0..max_rank, made once per process."""
    key = (n, max_rank)
    if key not in _BANDS:
        if len(_BANDS) > 16:
            _BANDS.clear()
        _BANDS[key] = _Band(n, max_rank)
    return _BANDS[key]


# ---------------------------------------------------------------------------
# One simulation, as a worker runs it.

# Unpickled models, keyed by the call's token: a worker running many
# simulations of one call unpickles them once.
_MODELS: Dict[str, Tuple[SimulatePrior, MakeLogDensity]] = {}


class _Outcome(NamedTuple):
    theta: NDArray[np.float64]
    ranks: NDArray[np.int64]
    ess: float
    warnings: List[str]


def _target_of(made: Any, fused: bool) -> Tuple[Any, Any]:
    """make_log_density's result as sample's (log_density, grad_log_density)."""
    if isinstance(made, (tuple, list)):
        if len(made) != 2 or fused:
            raise TypeError(
                "make_log_density must return a log density, or a pair (log_density, "
                "grad_log_density)%s; got a %s of length %d." % (
                    " (with fused=True, the fused log density alone)" if fused else "",
                    type(made).__name__, len(made)))
        return made[0], made[1]
    return made, None


def _prior_draw(raw: Any, sim: int, n_params: Optional[int]) -> Tuple[NDArray[np.float64], Any]:
    if not (isinstance(raw, (tuple, list)) and len(raw) == 2):
        raise TypeError("simulate_prior must return a pair (theta, data); simulation %d got %s."
                        % (sim, type(raw).__name__))
    theta = np.asarray(raw[0], dtype=float)
    if theta.ndim > 1 or theta.size == 0:
        raise ValueError("simulate_prior must return theta as a non-empty 1-D point; "
                         "simulation %d gave shape %s." % (sim, theta.shape))
    theta = theta.reshape(-1)
    if not np.all(np.isfinite(theta)):
        raise ValueError("simulate_prior gave theta with non-finite entries in simulation %d: %s."
                         % (sim, theta))
    if n_params is not None and theta.size != n_params:
        raise ValueError("simulate_prior gave %d parameters in simulation %d, but %d in the "
                         "first." % (theta.size, sim, n_params))
    return theta, raw[1]


def _kept(x: NDArray[np.float64], thin: Optional[int], max_rank: int) -> NDArray[np.float64]:
    """The draws ranked, of x (chains, draws, d): every thin-th draw of each
    chain, or max_rank draws evenly spaced over the chains one after another
    (as far apart as they can be)."""
    if thin is not None:
        return x[:, ::thin].reshape(-1, x.shape[2])
    flat = x.reshape(-1, x.shape[2])
    index = ((np.arange(max_rank) + 0.5) * (flat.shape[0] / max_rank)).astype(np.int64)
    return flat[index]


def _min_ess(x: NDArray[np.float64]) -> float:
    import arviz
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = np.array([float(arviz.ess(x[:, :, k], method="bulk"))
                           for k in range(x.shape[2])])
    return float(np.nanmin(values)) if np.any(np.isfinite(values)) else float("nan")


def _simulate(sim: int, token: str, blob: Optional[bytes], seed: np.random.SeedSequence,
              kwargs: Dict[str, Any], fused: bool, init: Any, thin: Optional[int],
              max_rank: int, n_params: Optional[int]) -> _Outcome:
    """Simulation `sim`: its prior draw and data, the posterior run of
    those data (its chains one after another, in this worker), and the
    ranks."""
    if token not in _MODELS:
        if blob is None:
            raise RuntimeError("simulation %d: the model of this call is not in this process."
                               % sim)
        if len(_MODELS) > 8:
            _MODELS.clear()
        _MODELS[token] = cloudpickle.loads(blob)
    simulate_prior, make_log_density = _MODELS[token]
    prior_seed, run_seed = seed.spawn(2)
    theta, data = _prior_draw(simulate_prior(np.random.default_rng(prior_seed)), sim, n_params)
    log_density, grad = _target_of(make_log_density(data), fused)
    if init is None:
        # Each chain starts at a draw of its own from the prior, not at the
        # drawn parameters: a start there would flatter the sampler.
        def init(rng: np.random.Generator) -> NDArray[np.float64]:
            return _prior_draw(simulate_prior(rng), sim, theta.size)[0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        # The post-run checks would flag every short run; the ranks are the
        # check here.
        idata = _sample.sample(log_density, grad, init=init, seed=run_seed, cores=1,
                               progress=False, fused=fused, checks=False, **kwargs)
    x: NDArray[np.float64] = np.asarray(idata["posterior"]["x"].values, dtype=np.float64)
    if x.shape[2] != theta.size:
        raise ValueError("simulation %d: the posterior has %d parameters but simulate_prior "
                         "gave %d." % (sim, x.shape[2], theta.size))
    ranks = np.sum(_kept(x, thin, max_rank) < theta[None, :], axis=0).astype(np.int64)
    return _Outcome(theta, ranks, _min_ess(x),
                    ["%s: %s" % (w.category.__name__, w.message) for w in caught])


# ---------------------------------------------------------------------------
# The call.


@_interrupt.handled
def sbc(simulate_prior: SimulatePrior, make_log_density: MakeLogDensity, n_sims: int, *,
        method: str = "nuts", draws: int = 500, tune: Optional[int] = None, chains: int = 2,
        init: Optional[_sample.Init] = None, thin: Optional[int] = None,
        rank_draws: Optional[int] = None, alpha: float = 0.01, seed: _sample.Seed = None,
        cores: Optional[int] = None, executor: Optional[cf.Executor] = None,
        var_names: VarNames = None, fused: bool = False, **settings: Any) -> SBCResult:
    """Simulation-based calibration: checks that `method` samples the
    posterior of a model by the ranks of prior draws among posterior draws.

    Each of `n_sims` simulations draws ``(theta, data)`` with
    `simulate_prior`, runs `sample` on the target ``make_log_density(data)``
    and counts the L thinned posterior draws below ``theta``, per parameter.
    Draws from the right posterior make these ranks uniform on 0..L whatever
    the model; a sampler (or a log density, or a gradient) that is wrong
    bends or shifts their ECDF. Each parameter's ranks are tested with the
    simultaneous ECDF band of Säilynoja, Bürkner and Vehtari (2022) at level
    ``1 - alpha``, with the grid of all L ranks and the band's null
    distribution simulated from uniform ranks (10 000 sets, seeded apart,
    so the same ranks give the same verdict).

    Parameters
    ----------
    simulate_prior
        Called with a `numpy.random.Generator`; returns ``(theta, data)``:
        the parameters drawn from the prior as a flat point (the vector the
        log density takes) and data drawn given them (anything
        `make_log_density` takes).
    make_log_density
        Called with the data; returns the target `sample` runs: a log
        density callable, or a pair ``(log_density, grad_log_density)``
        (every method but ``"rwmh"`` needs the gradient), or with `fused` a
        log density returning ``(value, gradient)``. A `CompiledTarget`
        does too.
    n_sims
        The number of simulations (100 finds gross faults; 1000 finer ones).
    method
        The sampler, as for `sample`.
    draws
        Kept draws per chain of each simulation's run.
    tune
        Warmup iterations per chain; by default `sample`'s.
    chains
        Chains per simulation.
    init
        As for `sample`: a point, one row per chain, or a callable of a
        generator. By default each chain starts at a draw of its own from
        the prior (``simulate_prior(rng)[0]`` with the chain's generator),
        never at the simulation's ``theta``.
    thin
        None (the default): each rank counts among `rank_draws` draws (L,
        100 by default) evenly spaced over the run's ``chains * draws``,
        as far apart as they can be. They are near independent when the
        run's bulk ESS is at least L: the smallest ESS of each simulation
        is kept in `SBCResult.ess`, and the summary says how many fell
        below L (give more `draws` then: correlated draws make the ranks
        too often extreme). An integer: every `thin`-th draw of each chain,
        so L is ``chains * ceil(draws / thin)``.
    rank_draws
        L with ``thin=None``; not with an integer `thin`.
    alpha
        The test's level: a right sampler fails a parameter with
        probability alpha.
    seed
        One integer for the whole check: simulation i gets its own stream
        from ``numpy.random.SeedSequence(seed).spawn(n_sims)[i]``, split in
        one for `simulate_prior` and one for its run, so the ranks are
        identical bit for bit whatever `cores` or `executor`.
    cores
        Worker processes running simulations side by side (each runs its
        chains one after another); by default ``min(n_sims, cpu count)``,
        1 running them all in this process. The model travels to them with
        cloudpickle, so closures and lambdas work.
    executor
        Any `concurrent.futures.Executor` to run the simulations on instead,
        e.g. a Dask ``Client.get_executor()``. In a thread pool the ranks
        are the same, but `SBCResult.sim_warnings` may miss or misplace
        some warnings: Python's warning capture is one per process.
    var_names
        Names for the parameters, as for `sample` (a list with one name per
        coordinate, or a dict name -> shape); they label the result.
    fused
        `make_log_density` returns one callable giving ``(value, gradient)``.
    **settings
        The method's settings, passed to `sample`.

    Returns
    -------
    SBCResult
        The ranks, the p-value and pass or fail per parameter, the overall
        verdict (``passed``), a summary (``print(result)``) and
        ``plot()``. Warnings of the simulations' runs are gathered in
        ``sim_warnings`` rather than raised. After Ctrl-C, the simulations
        finished so far, with a RuntimeWarning.

    Raises
    ------
    ValueError
        A count, `alpha`, `thin` or `rank_draws` out of range (L more than
        the run's draws), `var_names` not describing the parameters, or
        simulations with different numbers of parameters.
    TypeError
        An argument of the wrong type, or `rank_draws` with an integer
        `thin`; what `sample` refuses.
    Exception
        An error in a simulation (its prior draw, its model or its run) is
        raised again with its own type and the simulation named.
    """
    n_sims = _sample._count(n_sims, "n_sims", 1)
    draws = _sample._count(draws, "draws", 1)
    chains = _sample._count(chains, "chains", 1)
    if tune is not None:
        tune = _sample._count(tune, "tune")
    fused = _sample._flag(fused, "fused")
    if not callable(simulate_prior):
        raise TypeError("simulate_prior must be callable, got %s."
                        % type(simulate_prior).__name__)
    if not callable(make_log_density):
        raise TypeError("make_log_density must be callable, got %s."
                        % type(make_log_density).__name__)
    if isinstance(alpha, (bool, np.bool_)) or not isinstance(alpha, (int, float, np.floating)):
        raise TypeError("alpha must be a number, got %r (%s)." % (alpha, type(alpha).__name__))
    if not 0.0 < float(alpha) < 1.0:
        raise ValueError("alpha must be between 0 and 1, got %r." % (alpha,))
    alpha = float(alpha)
    if thin is not None:
        thin = _sample._count(thin, "thin", 1)
        if rank_draws is not None:
            raise TypeError("rank_draws is for thin=None; with thin=%d the ranks count among "
                            "chains * ceil(draws / thin) draws." % thin)
        max_rank = chains * len(range(0, draws, thin))
    else:
        max_rank = _sample._count(DEFAULT_RANK_DRAWS if rank_draws is None else rank_draws,
                                  "rank_draws", 1)
        if max_rank > chains * draws:
            raise ValueError("rank_draws=%d is more than the chains * draws = %d draws of each "
                             "run; give more draws or a smaller rank_draws."
                             % (max_rank, chains * draws))
    # What sample refuses, it refuses before any simulation runs.
    _sample._settings_for(method, settings)
    kwargs = dict(settings, method=method, draws=draws, chains=chains)
    if tune is not None:
        kwargs["tune"] = tune

    seeds = _sample._seed_sequence(seed).spawn(n_sims)
    pool, owned, in_process = _sample._make_executor(cores, executor, n_sims, False)
    token = uuid.uuid4().hex
    model = (simulate_prior, make_log_density)
    blob: Optional[bytes] = None
    if in_process:
        _MODELS[token] = model
    else:
        blob = cloudpickle.dumps(model)
    ctrl_c = _interrupt.current()
    outcomes: Dict[int, _Outcome] = {}
    pending: Dict["cf.Future[_Outcome]", int] = {}
    error: Optional[BaseException] = None
    interrupted = False
    with ctrl_c:
        try:
            for i in range(n_sims):
                if ctrl_c.pressed:
                    break
                with ctrl_c.may_raise():
                    f = pool.submit(_simulate, i, token, blob, seeds[i], kwargs, fused, init,
                                    thin, max_rank, None)
                pending[f] = i
                if in_process:
                    # Inline: it has run. Cut by Ctrl-C, its run is short
                    # and is dropped; its error stops the rest.
                    if ctrl_c.pressed:
                        del pending[f]
                        break
                    if f.exception() is not None:
                        break
            while pending:
                with ctrl_c.may_raise():
                    done, _ = cf.wait(list(pending), timeout=ctrl_c.poll_seconds(),
                                      return_when=cf.FIRST_COMPLETED)
                for f in done:
                    i = pending.pop(f)
                    exc = f.exception()
                    if exc is not None:
                        if error is None:
                            error = _name_simulation_error(i, exc)
                        continue
                    outcomes[i] = f.result()
                if (error is not None or ctrl_c.pressed) and pending:
                    for f in list(pending):
                        if f.cancel():
                            del pending[f]
        except KeyboardInterrupt:
            interrupted = True
            for f in pending:
                f.cancel()
            if owned and not in_process:
                _sample._Workers(pool, True).terminate()
        finally:
            _MODELS.pop(token, None)
            if owned:
                pool.shutdown(wait=not interrupted)
    interrupted = interrupted or ctrl_c.pressed
    if error is not None and not interrupted:
        raise error
    # The simulations finished, in order: the first ones when interrupted
    # (later ones may have finished too, and are kept).
    done_sims = sorted(outcomes)
    if not done_sims:
        raise KeyboardInterrupt if interrupted else RuntimeError("sbc: no simulation ran.")
    if interrupted:
        warnings.warn("sbc interrupted: returning %d of %d simulations." % (
            len(done_sims), n_sims), RuntimeWarning, stacklevel=3)
    thetas = [outcomes[i].theta for i in done_sims]
    for i, t in zip(done_sims, thetas):
        if t.size != thetas[0].size:
            raise ValueError("simulate_prior gave %d parameters in simulation %d but %d in "
                             "simulation %d." % (t.size, i, thetas[0].size, done_sims[0]))
    n_params = thetas[0].size
    _store.check_var_names(var_names, n_params)
    return SBCResult(
        ranks=np.array([outcomes[i].ranks for i in done_sims], dtype=np.int64),
        max_rank=max_rank, thetas=np.array(thetas), names=_store.flat_labels(var_names,
                                                                             n_params),
        alpha=alpha, ess=np.array([outcomes[i].ess for i in done_sims]),
        sim_warnings=[outcomes[i].warnings for i in done_sims], method=method)


def _name_simulation_error(sim: int, exc: BaseException) -> BaseException:
    """The worker's exception, of its own type, with the simulation named."""
    try:
        named = type(exc)("simulation %d: %s" % (sim, exc))
    except Exception:
        return exc
    named.__dict__.update(getattr(exc, "__dict__", {}))
    named.__cause__ = exc
    return named
