"""Sampling to a precision: how many draws a run needs, decided from a
preliminary part of the run rather than by stopping once the targets look
met.

Stopping as soon as a random quantity (an ESS estimate) crosses a bar picks
the moment the draws happen to look best, and the draws kept are then not
those of a fixed-length run. Here the number of draws is instead set from
the draws before it, in at most `Precision.steps` decisions: each one
reads every parameter's ESS per draw (and R-hat) off the draws so far,
scales it to the draws the targets need, adds a margin, and the chains then
run on to that number without looking. A decision depends on the draws of
the run up to its point only, so it is replayed exactly when a checkpointed
run is resumed, and the same seed gives the same run whatever the cores.
"""
import dataclasses
import math
import warnings
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _store
from ._checks import SamplingWarning

# Fewer kept draws per chain than this give no estimate (ArviZ's ESS and
# R-hat split each chain in halves and need a few draws in each).
MIN_DRAWS = 4
# max_draws when not given: this many times the first chunk.
DEFAULT_BUDGET = 10

# A chunk of the run: runs the chains to the record's draws, giving the
# error to raise and whether the run was interrupted.
RunStage = Callable[[], Tuple[Optional[BaseException], bool]]


def _real(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(
            value, (int, float, np.integer, np.floating)):
        raise TypeError("Precision: %s must be a real number or None, got %r (%s)."
                        % (name, value, type(value).__name__))
    return float(value)


@dataclasses.dataclass(frozen=True)
class Precision:
    """Targets for `sample(..., until=Precision(...))`: the run goes on until
    every parameter meets every target given, or the budget ends.

    Each target is judged on every scalar parameter (each entry of the flat
    parameter vector), over all chains together; None leaves it unjudged,
    and at least one must be given.

    Parameters
    ----------
    ess
        The least bulk ESS and the least tail ESS (ArviZ's rank-normalised
        estimates, over all chains together) of every parameter.
    mcse_sd
        The most Monte Carlo standard error of the mean, relative to the
        posterior standard deviation (``mcse_mean / sd``), of every
        parameter; 0.05 asks for the mean to within a twentieth of a
        standard deviation (an ESS of the mean near 400).
    rhat
        The most rank-normalised split R-hat of every parameter (> 1).
    safety
        The margin (>= 1) by which each decision multiplies the draws the
        targets need as estimated from the draws so far, since that estimate
        is itself noisy.
    steps
        The most decisions (>= 1): after the first chunk, and again after
        each extension whose targets are still not met. 1 is the strictest
        rule (the number of draws depends on the first chunk only).

    Examples
    --------
    >>> import quorvel_chains as qc
    >>> qc.Precision(ess=400, rhat=1.01)
    Precision(ess=400.0, mcse_sd=None, rhat=1.01, safety=1.25, steps=2)
    """

    ess: Optional[float] = None
    mcse_sd: Optional[float] = None
    rhat: Optional[float] = None
    safety: float = 1.25
    steps: int = 2

    def __post_init__(self) -> None:
        checks: Tuple[Tuple[str, Callable[[float], bool], str], ...] = (
            ("ess", lambda v: 0 < v < math.inf, "a finite number > 0"),
            ("mcse_sd", lambda v: 0 < v < math.inf, "a finite number > 0"),
            ("rhat", lambda v: 1 < v < math.inf, "a finite number > 1"),
            ("safety", lambda v: 1 <= v < math.inf, "a finite number >= 1"),
        )
        for name, ok, what in checks:
            value = getattr(self, name)
            if value is None and name != "safety":
                continue
            number = _real(value, name)
            if not ok(number):
                raise ValueError("Precision: %s must be %s, got %r." % (name, what, value))
            object.__setattr__(self, name, number)
        steps = self.steps
        if isinstance(steps, (bool, np.bool_)) or not isinstance(steps, (int, np.integer)):
            raise TypeError("Precision: steps must be an integer, got %r (%s)."
                            % (steps, type(steps).__name__))
        if steps < 1:
            raise ValueError("Precision: steps must be an integer >= 1, got %r." % (steps,))
        object.__setattr__(self, "steps", int(steps))
        if self.ess is None and self.mcse_sd is None and self.rhat is None:
            raise ValueError("Precision: give at least one target (ess, mcse_sd or rhat); "
                             "all three are None.")

    def targets(self) -> Dict[str, float]:
        """The targets given, by name."""
        return {name: value for name, value in (("ess", self.ess), ("mcse_sd", self.mcse_sd),
                                                ("rhat", self.rhat)) if value is not None}


@dataclasses.dataclass
class Measured:
    """Each parameter's estimates from (chain, draw, param) draws: the least
    of its bulk and tail ESS, its mcse_mean / sd and its R-hat (NaN where
    there is no estimate)."""

    ess: NDArray[np.float64]
    mcse_sd: NDArray[np.float64]
    rhat: NDArray[np.float64]

    def met(self, precision: Precision) -> bool:
        # NaN compares False: no estimate is not a met target.
        ok = True
        if precision.ess is not None:
            ok &= bool(np.all(self.ess >= precision.ess))
        if precision.mcse_sd is not None:
            ok &= bool(np.all(self.mcse_sd <= precision.mcse_sd))
        if precision.rhat is not None:
            ok &= bool(np.all(self.rhat <= precision.rhat))
        return ok

    def worst(self) -> Dict[str, Tuple[float, int]]:
        """Each estimate's worst value over the parameters, with the index of
        the parameter (NaN, when some parameter has none)."""
        out = {}
        for name, values, pick in (("ess", self.ess, np.argmin),
                                   ("mcse_sd", self.mcse_sd, np.argmax),
                                   ("rhat", self.rhat, np.argmax)):
            bad = np.flatnonzero(~np.isfinite(values))
            j = int(bad[0]) if bad.size else int(pick(values))
            out[name] = (float(values[j]), j)
        return out

    def draws_needed(self, precision: Precision, n: int) -> float:
        """The draws per chain at which every target would be met, scaled
        from the `n` measured on: ESS grows as the draws, the standard error
        as their square root, and R-hat - 1 as their inverse, as they do
        for chains that mix. Inf when some estimate is missing."""
        needs = [float(n)]
        with np.errstate(divide="ignore", invalid="ignore"):
            if precision.ess is not None:
                needs.append(float(np.max(n * precision.ess / self.ess)))
            if precision.mcse_sd is not None:
                needs.append(float(np.max(n * (self.mcse_sd / precision.mcse_sd) ** 2)))
            if precision.rhat is not None:
                needs.append(float(np.max(n * np.maximum(self.rhat - 1, 0)
                                          / (precision.rhat - 1))))
        return math.inf if any(not math.isfinite(v) for v in needs) else max(needs)


def measure(draws: NDArray[np.float64]) -> Measured:
    """ArviZ's estimates for (chain, draw, param) draws."""
    n_params = draws.shape[2]
    if draws.shape[1] < MIN_DRAWS:
        nan = np.full(n_params, np.nan)
        return Measured(nan, nan.copy(), nan.copy())
    az = _store._import_arviz()
    # One parameter at a time, as plain arrays: ArviZ's path through
    # xarray costs tens of milliseconds a call, a decision's whole budget.
    est = np.empty((4, n_params))
    with warnings.catch_warnings(), np.errstate(divide="ignore", invalid="ignore"):
        # A constant parameter has no estimate: NaN, not met.
        warnings.simplefilter("ignore")
        for j in range(n_params):
            x = np.ascontiguousarray(draws[:, :, j])
            est[:, j] = [float(np.squeeze(v)) for v in (
                az.ess(x, method="bulk"), az.ess(x, method="tail"),
                az.mcse(x, method="mean"), az.rhat(x))]
        bulk, tail, mcse, rhat = est
        sd = np.std(draws.reshape(-1, n_params), axis=0, ddof=1)
        mcse_sd = np.where(sd > 0, mcse / sd, np.nan)
    return Measured(np.minimum(bulk, tail), mcse_sd, rhat)


@dataclasses.dataclass
class Rule:
    """A run's rule: the targets, the first chunk and the budget (kept
    draws per chain)."""

    precision: Precision
    first: int
    max_draws: int

    def record(self) -> str:
        import json
        return json.dumps(dict(dataclasses.asdict(self.precision), first=self.first,
                               max_draws=self.max_draws))

    @classmethod
    def from_record(cls, record: Mapping[str, Any]) -> "Rule":
        """The rule a checkpoint file holds; ValueError when it is not one."""
        attr = _store.PRECISION_ATTR
        if not isinstance(record, Mapping):
            raise ValueError("attribute %r is not a JSON object" % attr)
        fields = [f.name for f in dataclasses.fields(Precision)] + ["first", "max_draws"]
        if sorted(record) != sorted(fields):
            raise ValueError("attribute %r must have the fields %s, got %s"
                             % (attr, ", ".join(fields), ", ".join(map(str, record))))
        try:
            precision = Precision(**{k: record[k] for k in fields[:-2]})
        except (TypeError, ValueError) as exc:
            raise ValueError("attribute %r: %s" % (attr, str(exc).rstrip("."))) from exc
        first, max_draws = record["first"], record["max_draws"]
        for name, value in (("first", first), ("max_draws", max_draws)):
            if isinstance(value, bool) or not isinstance(value, int) or value < 1:
                raise ValueError("attribute %r: %s must be an integer >= 1, got %r"
                                 % (attr, name, value))
        if max_draws < first:
            raise ValueError("attribute %r: max_draws=%d is fewer than first=%d"
                             % (attr, max_draws, first))
        return cls(precision, first, max_draws)


def make_rule(until: Any, draws: int, max_draws: Any) -> Optional[Rule]:
    """The rule of `sample`'s `until` and `max_draws` (None without `until`),
    checked."""
    if until is None:
        if max_draws is not None:
            raise TypeError("max_draws=%r is the budget of until=Precision(...); it cannot be "
                            "given without until." % (max_draws,))
        return None
    if not isinstance(until, Precision):
        raise TypeError("until must be a quorvel_chains.Precision or None, got %r (%s)."
                        % (until, type(until).__name__))
    if draws < MIN_DRAWS:
        raise ValueError("with until, draws (the first chunk) must be >= %d, got %d."
                         % (MIN_DRAWS, draws))
    if max_draws is None:
        max_draws = DEFAULT_BUDGET * draws
    if isinstance(max_draws, (bool, np.bool_)) or not isinstance(max_draws, (int, np.integer)):
        raise TypeError("max_draws must be an integer, got %r (%s)."
                        % (max_draws, type(max_draws).__name__))
    if max_draws < draws:
        raise ValueError("max_draws=%d is fewer than draws=%d, the first chunk; it is the most "
                         "draws per chain the run may reach." % (max_draws, draws))
    return Rule(until, draws, int(max_draws))


@dataclasses.dataclass
class Outcome:
    """What the rule did: the draws per chain after each decision, and the
    estimates on the draws the run returns."""

    totals: List[int]
    measured: Optional[Measured]
    met: bool
    interrupted: bool


def _prefix(run: "_store.RunRecord", n: int) -> NDArray[np.float64]:
    return np.stack([k[0][:n] for k in run.kept])


def drive(run: "_store.RunRecord", rule: Rule, run_stage: RunStage
          ) -> Tuple[Optional[BaseException], Outcome]:
    """Runs `run` by the rule: the first chunk, then at most `steps`
    decisions, each setting the draws per chain from the draws before it.
    A run resumed from a checkpoint replays the decisions on the draws it
    holds and runs only what is missing."""
    precision = rule.precision
    n = rule.first
    totals = [n]
    measured: Optional[Measured] = None
    met = False
    while True:
        if run.n_kept_min() < n:
            run.draws = n
            error, interrupted = run_stage()
            if error is not None or interrupted:
                return error, Outcome(totals, None, False, True)
        measured = measure(_prefix(run, n))
        met = measured.met(precision)
        if met or n >= rule.max_draws or len(totals) > precision.steps:
            break
        need = measured.draws_needed(precision, n) * precision.safety
        # No estimate (too few draws, a constant parameter): the budget.
        planned = min(rule.max_draws, math.ceil(need)) if math.isfinite(need) else rule.max_draws
        n = max(n + 1, int(planned))
        totals.append(n)
    return None, Outcome(totals, measured, met, False)


def annotate(idata: Any, run: "_store.RunRecord", rule: Rule, outcome: Outcome,
             stacklevel: int) -> None:
    """Puts the outcome in ``idata.sample_stats.attrs`` and warns when the
    targets are not met."""
    measured = outcome.measured
    n = run.n_kept_min()
    if measured is None or outcome.interrupted:
        measured = measure(_prefix(run, n))
    met = measured.met(rule.precision) and not outcome.interrupted
    attrs = idata["sample_stats"].attrs
    attrs["precision_met"] = int(met)
    for name, value in rule.precision.targets().items():
        attrs["precision_target_%s" % name] = value
    worst = measured.worst()
    for name, (value, _) in worst.items():
        attrs["precision_%s" % name] = value
    attrs["precision_draws"] = n
    attrs["precision_max_draws"] = rule.max_draws
    attrs["precision_steps"] = np.array(outcome.totals, dtype=np.int64)
    if met or outcome.interrupted:
        return
    labels = _store.flat_labels(run.var_names, run.n_params)
    short = []
    for name, target in rule.precision.targets().items():
        value, j = worst[name]
        ok = value >= target if name == "ess" else value <= target
        if not ok:
            short.append("%s %s (%s, target %g)" % (
                name, "not estimable" if not math.isfinite(value) else "%.4g" % value,
                labels[j], target))
    if n >= rule.max_draws:
        why = "the budget max_draws=%d ended first" % rule.max_draws
        todo = "raise max_draws"
    else:
        why = ("the %d draws per chain planned after %d %s fell short"
               % (n, len(outcome.totals) - 1,
                  "decision" if len(outcome.totals) == 2 else "decisions"))
        todo = "raise Precision's safety or steps, or max_draws"
    warnings.warn(
        "until=Precision(...): the targets are not met after %d draws per chain: %s; %s. "
        "To reach them, %s (or resume a checkpoint with more draws); a target far off "
        "(an R-hat well above 1, a tiny ESS) says the chains do not mix, which more draws may "
        "not mend." % (n, "; ".join(short), why, todo),
        SamplingWarning, stacklevel=stacklevel)


def read_record(raw: Any) -> Optional[Rule]:
    """The rule a checkpoint's root attribute holds (None when absent)."""
    if raw is None:
        return None
    from ._filecheck import parse_json
    return Rule.from_record(parse_json(raw, _store.PRECISION_ATTR))
