"""What a finished run's statistics say about whether it can be trusted:
divergences, trajectories cut at the maximum tree depth, E-BFMI, R-hat,
effective sample sizes and the number of chains. `diagnose` gives them as a
table; after every run `sample` and `resume` warn of the ones that fail,
from the same findings."""
import math
import warnings
from typing import (TYPE_CHECKING, Any, Iterator, List, Mapping, NamedTuple, Optional,
                    Sequence, Tuple, Union, overload)

import numpy as np
from numpy.typing import NDArray

from . import _divergences, _store

if TYPE_CHECKING:
    import xarray

# R-hat above this says the chains disagree (the current recommendation of
# the rank-normalised split R-hat's authors).
RHAT_MAX = 1.01
# Effective draws per chain below which means, quantiles and their Monte
# Carlo errors (and R-hat itself) are not reliable.
ESS_PER_CHAIN = 100
# E-BFMI below this: the momentum resampling moves the energy too little
# from one iteration to the next to explore its distribution.
EBFMI_MIN = 0.3
# R-hat compares chains: one cannot be compared with anything.
MIN_CHAINS = 2
# The fewest draws per chain ArviZ estimates an ESS or R-hat from.
MIN_DRAWS = 4
# Parameters a finding names at most, worst first.
SHOWN = 3

OK, WARN, NOT_APPLICABLE = "ok", "warn", "n/a"

_REPARAMETERISE = "reparameterise (for a hierarchical model, a non-centred form)"


class SamplingWarning(UserWarning):
    """A finished run fails one of the checks `diagnose` makes: its draws
    may not be trusted as they are. The message says what was found and
    what to do."""


class Finding(NamedTuple):
    """One check of a run: `status` is ``"ok"``, ``"warn"`` or ``"n/a"``
    (the run has no statistic to check it with), `value` the statistic
    (None when not applicable), `threshold` the bound it is held to,
    `detail` what was found and `advice` what to do when it fails."""

    check: str
    status: str
    value: Optional[float]
    threshold: Optional[float]
    detail: str
    advice: str = ""

    @property
    def message(self) -> str:
        """What was found and, for a failed check, what to do."""
        return self.detail + (" " + self.advice if self.status == WARN and self.advice else "")


class Diagnosis(Sequence[Finding]):
    """The findings of `diagnose`, one per check, in a fixed order. Index it
    by position or by the check's name (``diagnosis["R-hat"]``); `ok` is
    True when no check failed; ``str()`` is an aligned table."""

    def __init__(self, findings: Sequence[Finding]) -> None:
        self._findings = tuple(findings)

    @overload
    def __getitem__(self, key: Union[int, str]) -> Finding: ...

    @overload
    def __getitem__(self, key: slice) -> Sequence[Finding]: ...

    def __getitem__(self, key: Union[int, str, slice]) -> Union[Finding, Sequence[Finding]]:
        if isinstance(key, str):
            for finding in self._findings:
                if finding.check == key:
                    return finding
            raise KeyError("no check %r; the checks are %s." % (
                key, ", ".join(repr(f.check) for f in self._findings)))
        return self._findings[key]

    def __len__(self) -> int:
        return len(self._findings)

    def __iter__(self) -> Iterator[Finding]:
        return iter(self._findings)

    @property
    def ok(self) -> bool:
        """True when no check failed (checks that do not apply pass)."""
        return all(f.status != WARN for f in self._findings)

    @property
    def failed(self) -> List[Finding]:
        """The checks that failed, in order."""
        return [f for f in self._findings if f.status == WARN]

    def __str__(self) -> str:
        header = ("check", "status", "value", "threshold", "detail")
        rows = [(f.check, f.status, _number(f.value) if f.value is None or f.threshold is None
                 else _shown(f.value, f.threshold),
                 "-" if f.threshold is None else "%g" % f.threshold, f.detail)
                for f in self._findings]
        widths = [max(len(r[k]) for r in [header] + rows) for k in range(4)]
        lines = []
        for row, finding in zip([header] + rows, [None] + list(self._findings)):
            lines.append("  ".join(cell.ljust(w) for cell, w in zip(row[:4], widths))
                         + "  " + row[4])
            if finding is not None and finding.status == WARN and finding.advice:
                lines.append(" " * (sum(widths) + 8) + "-> " + finding.advice)
        return "\n".join(line.rstrip() for line in lines)

    def __repr__(self) -> str:
        return str(self)


def _number(value: Optional[float]) -> str:
    if value is None:
        return "-"
    if math.isnan(value) or math.isinf(value):
        return str(value)
    if float(value).is_integer() and abs(value) < 1e15:
        return "%d" % value
    # R-hat and E-BFMI to three places (1.004, not 1), ESS to a whole draw.
    return "%.3f" % value if abs(value) < 10 else "%.3g" % value if abs(value) < 100 \
        else "%.0f" % value


def _group(data: Any, name: str) -> "Optional[xarray.Dataset]":
    """The group `name` of an InferenceData, or of a DataTree, as a Dataset;
    None when there is none."""
    if hasattr(data, "children") and hasattr(data, "to_dataset"):
        # A DataTree: its groups are child nodes.
        children = data.children
        return children[name].to_dataset() if name in children else None
    try:
        groups = data.groups()
    except AttributeError:
        raise TypeError("diagnose needs an arviz.InferenceData or an xarray.DataTree, got %s."
                        % type(data).__name__) from None
    return data[name] if name in groups else None


def _flat(ds: "xarray.Dataset") -> Tuple[NDArray[np.float64], List[str]]:
    """The values of each variable of a per-parameter Dataset (R-hat, ESS),
    flattened, with their labels ("theta[1,2]", or its coordinates')."""
    values: List[NDArray[np.float64]] = []
    labels: List[str] = []
    for name, var in ds.data_vars.items():
        array = np.asarray(var.values, dtype=np.float64)
        values.append(array.ravel())
        if array.ndim == 0:
            labels.append(str(name))
            continue
        coords = [var.coords[d].values if d in var.coords else np.arange(n)
                  for d, n in zip(var.dims, array.shape)]
        labels.extend("%s[%s]" % (name, ",".join(str(c[i]) for c, i in zip(coords, index)))
                      for index in np.ndindex(*array.shape))
    return (np.concatenate(values) if values else np.empty(0)), labels


def _quietly(fn: Any, *args: Any, **kwargs: Any) -> Any:
    # A chain that never moved gives 0/0 on the way to its NaN; the NaN
    # itself is what the check reports.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return fn(*args, **kwargs)


def _shown(value: float, bound: float) -> str:
    """`value` as `_number` shows it, with more places when that would show
    a value past `bound` as the bound itself (1.0104 as 1.0104, not 1.010)."""
    text = _number(value)
    places = 3
    while places < 8 and abs(value) < 10 and float(text) == bound != value:
        places += 1
        text = "%.*f" % (places, value)
    return text


def _worst(values: NDArray[np.float64], labels: Sequence[str], bad: NDArray[np.bool_],
           largest: bool, bound: float) -> str:
    """The failing parameters named, worst first (a value that is not finite
    first of all), at most SHOWN of them."""
    index = np.flatnonzero(bad)
    key = np.where(np.isfinite(values[index]), values[index], np.inf if largest else -np.inf)
    index = index[np.argsort(-key if largest else key, kind="stable")]
    named = ", ".join("%s %s" % (labels[i], _shown(float(values[i]), bound)
                                 if np.isfinite(values[i])
                                 else "(not finite)") for i in index[:SHOWN])
    return named + (", ..." if len(index) > SHOWN else "")


def _of(k: int, n: int, what: str) -> str:
    return "%d of %d %s%s" % (k, n, what, "" if n == 1 else "s")


def _chains_check(n_chains: int) -> Finding:
    if n_chains >= MIN_CHAINS:
        return Finding("chains", OK, n_chains, MIN_CHAINS,
                       "%d chains, which R-hat can compare." % n_chains)
    return Finding("chains", WARN, n_chains, MIN_CHAINS,
                   "Only 1 chain ran, so R-hat cannot tell whether the run has converged.",
                   "Run 4 or more chains (chains=4) from different starts.")


def _divergence_check(stats: "Optional[xarray.Dataset]", posterior: "xarray.Dataset",
                      method: Optional[str], settings: Mapping[str, Any]) -> Finding:
    if stats is None or "diverging" not in stats:
        return Finding("divergences", NOT_APPLICABLE, None, 0,
                       "The run has no divergence statistic.")
    flags = np.asarray(stats["diverging"].values, dtype=bool)
    n, total = int(flags.sum()), int(flags.size)
    if total == 0:
        return Finding("divergences", NOT_APPLICABLE, None, 0, "No draws to check.")
    if n == 0:
        return Finding("divergences", OK, 0, 0, "No draw after warmup diverged.")
    # Where the divergences start, among the draws flattened in the order
    # of the starts' labels; none known when the two do not match.
    starts, draws, labels = np.empty((0, 1)), np.empty((0, 1)), ["?"]
    if _store.DIVERGENCE_STAT in stats:
        start = stats[_store.DIVERGENCE_STAT]
        n_params = int(start.shape[-1])
        rows = int(flags.size)
        parts: List[NDArray[np.float64]] = [
            np.asarray(v.values, dtype=np.float64).reshape(rows, -1)
            for v in posterior.data_vars.values()]
        if parts and sum(p.shape[1] for p in parts) == n_params:
            labels = [str(v) for v in start.coords[start.dims[-1]].values]
            starts = np.asarray(start.values, dtype=np.float64)[flags]
            draws = np.concatenate(parts, axis=1)
    found, advice = _divergences.finding(n, total, method, settings, starts, draws, labels)
    return Finding("divergences", WARN, n, 0, found, advice)


def _tree_depth_check(stats: "Optional[xarray.Dataset]", settings: Mapping[str, Any]
                      ) -> Finding:
    limit = settings.get("max_tree_depth")
    if stats is not None and "reached_max_treedepth" in stats:
        reached = np.asarray(stats["reached_max_treedepth"].values, dtype=bool)
        if reached.any() and limit is None and "tree_depth" in stats:
            limit = int(np.max(np.asarray(stats["tree_depth"].values)[reached]))
    elif stats is not None and "tree_depth" in stats and limit is not None:
        reached = np.asarray(stats["tree_depth"].values) >= limit
    else:
        return Finding("tree depth", NOT_APPLICABLE, None, 0,
                       "The run has no statistic of trajectories cut at the maximum tree "
                       "depth.")
    n, total = int(reached.sum()), int(reached.size)
    if total == 0:
        return Finding("tree depth", NOT_APPLICABLE, None, 0, "No draws to check.")
    if n == 0:
        return Finding("tree depth", OK, 0, 0,
                       "No trajectory stopped at the maximum tree depth.")
    now = " (max_tree_depth=%d)" % limit if limit is not None else ""
    return Finding(
        "tree depth", WARN, n, 0,
        "%d of %d draws after warmup (%s) stopped at the maximum tree depth%s before their "
        "trajectory turned, so the sampler explores slowly." % (n, total, _divergences._percent(n, total), now),
        "Raise max_tree_depth, or give the target a better scale: reparameterise, or use a "
        "dense mass matrix (mass_matrix=\"dense\") for strongly correlated parameters.")


def _ebfmi_check(stats: "Optional[xarray.Dataset]") -> Finding:
    if stats is None or "energy" not in stats:
        return Finding("E-BFMI", NOT_APPLICABLE, None, EBFMI_MIN,
                       "The run has no energy statistic.")
    energy = np.asarray(stats["energy"].values, dtype=np.float64)
    if energy.shape[1] < 2:
        return Finding("E-BFMI", NOT_APPLICABLE, None, EBFMI_MIN, "Too few draws to check.")
    import arviz
    ebfmi = np.asarray(_quietly(arviz.bfmi, energy), dtype=np.float64)
    low = ~(ebfmi >= EBFMI_MIN)
    lowest = float(np.min(np.where(np.isnan(ebfmi), -np.inf, ebfmi)))
    if not low.any():
        return Finding("E-BFMI", OK, lowest, EBFMI_MIN,
                       "E-BFMI is at least %g in every chain." % EBFMI_MIN)
    chains = np.flatnonzero(low)
    return Finding(
        "E-BFMI", WARN, lowest, EBFMI_MIN,
        "E-BFMI is below %g in %s %s (%s): the energy moves too little between iterations to "
        "explore the posterior's tails, as in a hierarchical model's funnel." % (
            EBFMI_MIN, "chains" if len(chains) > 1 else "chain",
            ", ".join(map(str, chains)), ", ".join(_number(float(ebfmi[c])) for c in chains)),
        _REPARAMETERISE[0].upper() + _REPARAMETERISE[1:] + ", or give the target a better "
        "scale.")


def _rhat_check(posterior: "xarray.Dataset", n_chains: int, n_draws: int) -> Finding:
    if n_chains < MIN_CHAINS:
        return Finding("R-hat", NOT_APPLICABLE, None, RHAT_MAX,
                       "R-hat needs at least %d chains." % MIN_CHAINS)
    if n_draws < MIN_DRAWS:
        return Finding("R-hat", NOT_APPLICABLE, None, RHAT_MAX,
                       "R-hat needs at least %d draws per chain." % MIN_DRAWS)
    import arviz
    values, labels = _flat(_quietly(arviz.rhat, posterior))
    bad = ~(values <= RHAT_MAX)
    worst = float(np.max(np.where(np.isnan(values), np.inf, values))) if values.size else 1.0
    if not bad.any():
        return Finding("R-hat", OK, worst, RHAT_MAX,
                       "R-hat is at most %g for every parameter." % RHAT_MAX)
    return Finding(
        "R-hat", WARN, worst, RHAT_MAX,
        "R-hat is above %g for %s (%s): the chains disagree, so they have not converged to one "
        "distribution." % (RHAT_MAX, _of(int(bad.sum()), len(values), "parameter"),
                           _worst(values, labels, bad, largest=True, bound=RHAT_MAX)),
        "Run longer (more tune and draws); if it stays high, look for chains stuck apart "
        "(arviz.plot_trace, arviz.plot_rank): separate modes, or a chain that never moved.")


def _ess_check(posterior: "xarray.Dataset", kind: str, n_chains: int, n_draws: int) -> Finding:
    name = "%s ESS" % kind
    threshold = ESS_PER_CHAIN * n_chains
    advice = ("Draw more (a larger draws, or sampling until a target precision with until=); "
              "a chain that barely moves may need a better scale or a reparameterisation.")
    if n_draws == 0:
        return Finding(name, NOT_APPLICABLE, None, threshold, "No draws to check.")
    if n_draws < MIN_DRAWS:
        return Finding(name, WARN, None, threshold,
                       "Only %d draws per chain: too few to estimate a %s ESS." % (n_draws, kind),
                       advice)
    import arviz
    values, labels = _flat(_quietly(arviz.ess, posterior, method=kind))
    bad = ~(values >= threshold)
    lowest = float(np.min(np.where(np.isnan(values), -np.inf, values))) if values.size else \
        float(threshold)
    per = "%d per chain" % ESS_PER_CHAIN + (" (%d in all)" % threshold if n_chains > 1 else "")
    if not bad.any():
        return Finding(name, OK, lowest, threshold,
                       "%s ESS is at least %s for every parameter." % (kind.capitalize(), per))
    return Finding(
        name, WARN, lowest, threshold,
        "%s ESS is below %s for %s (%s): too few effective draws for reliable %s." % (
            kind.capitalize(), per, _of(int(bad.sum()), len(values), "parameter"),
            _worst(values, labels, bad, largest=False,
                   bound=threshold),
            "means and their errors" if kind == "bulk" else "quantiles and intervals"),
        advice)


def findings(data: Any, method: Optional[str] = None,
             settings: Optional[Mapping[str, Any]] = None) -> Diagnosis:
    """The checks of `diagnose`; `method` and `settings` are the run's, when
    known, for advice that names their values."""
    posterior = _group(data, "posterior")
    if posterior is None:
        raise ValueError("diagnose needs a posterior group; the data has none.")
    stats = _group(data, "sample_stats")
    if method is None:
        method = posterior.attrs.get("method")
        method = str(method) if method is not None and \
            posterior.attrs.get("sampler") == "quorvel_chains" else None
    settings = dict(settings or {})
    n_chains = int(posterior.sizes.get("chain", 1))
    n_draws = int(posterior.sizes.get("draw", 0))
    return Diagnosis([
        _chains_check(n_chains),
        _divergence_check(stats, posterior, method, settings),
        _tree_depth_check(stats, settings),
        _ebfmi_check(stats),
        _rhat_check(posterior, n_chains, n_draws),
        _ess_check(posterior, "bulk", n_chains, n_draws),
        _ess_check(posterior, "tail", n_chains, n_draws),
    ])


def diagnose(idata: Any) -> Diagnosis:
    """Checks whether a run's draws can be trusted, as `sample` and `resume`
    do after every run.

    The checks: the number of chains (R-hat needs 2 or more), draws after
    warmup that diverged (and where they start, when they gather in one
    tail of one parameter), trajectories cut at the maximum tree depth,
    E-BFMI of every chain (at least 0.3), R-hat of every parameter (at most
    1.01), and its bulk and tail effective sample sizes (at least 100 per
    chain). R-hat, ESS and E-BFMI are ArviZ's (``arviz.rhat``,
    ``arviz.ess``, ``arviz.bfmi``).

    Parameters
    ----------
    idata
        An `arviz.InferenceData` (or `xarray.DataTree`) with a
        ``posterior`` group: what `sample` returned, one read back with
        ``arviz.from_netcdf``, or another sampler's with the usual
        ``sample_stats`` names (``diverging``, ``energy``, ``tree_depth``,
        ``reached_max_treedepth``); checks whose statistic is missing are
        ``"n/a"``.

    Returns
    -------
    Diagnosis
        One `Finding` per check (``check``, ``status`` of ``"ok"``,
        ``"warn"`` or ``"n/a"``, ``value``, ``threshold``, ``detail``,
        ``advice``), indexable by position or check name; ``.ok`` is True
        when none failed, ``.failed`` lists those that did, and ``str()``
        prints them as a table.

    Raises
    ------
    TypeError
        `idata` is neither an InferenceData nor a DataTree.
    ValueError
        It has no ``posterior`` group.

    Examples
    --------
    >>> report = quorvel_chains.diagnose(idata)   # doctest: +SKIP
    >>> print(report)                              # doctest: +SKIP
    >>> report.ok, report["R-hat"].value           # doctest: +SKIP
    """
    return findings(idata)


def warn(data: Any, method: str, settings: Mapping[str, Any], stacklevel: int) -> Diagnosis:
    """Warns with a SamplingWarning for each check the run fails, at
    `stacklevel` as counted from this function's caller."""
    diagnosis = findings(data, method, settings)
    for finding in diagnosis.failed:
        warnings.warn(finding.message, SamplingWarning, stacklevel=stacklevel + 1)
    return diagnosis

