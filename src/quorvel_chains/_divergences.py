"""Where a run's divergences start, and the warning that says so.

A divergence starts where the step size is too large for the target's
scale. When the starts sit in one tail of one coordinate's draws (the neck
of a funnel, say), that is where the sampler struggles, and naming it helps
more than a bare count.
"""
import math
from typing import Any, Mapping, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

# Fewer divergences than this say nothing about where they start.
MIN_DIVERGENCES = 5
# How far (in standard errors) the mean percentile of the starts must lie
# from a half: the starts of one run are not independent (divergences come
# in runs within a chain), so the bar is set well above a usual test's. At
# this bar even starts all below every draw take six to clear it.
Z_THRESHOLD = 4.0

_REPARAMETERISE = "reparameterise (for a hierarchical model, a non-centred form)"


def concentration(starts: NDArray[np.float64], draws: NDArray[np.float64],
                  min_divergences: int = MIN_DIVERGENCES,
                  z_threshold: float = Z_THRESHOLD) -> Optional[Tuple[int, float, float]]:
    """The coordinate whose divergence starts lie furthest into one tail of
    its draws: ``(coordinate, z, median percentile)``, or None when no
    coordinate's do clearly.

    Each start's mid-rank percentile among the draws of its coordinate is,
    for starts spread like the draws, uniform on (0, 1): their mean is then
    a half with variance 1 / (12 n). A coordinate counts when that mean lies
    more than `z_threshold` standard errors away (z < 0: small values), with
    at least `min_divergences` starts. Rows of `starts` that are not finite
    (not known) are left out.

    Parameters
    ----------
    starts
        (n_divergences, n_params): where each divergence started.
    draws
        (n_draws, n_params): the draws the starts are placed among.
    """
    starts = np.asarray(starts, dtype=np.float64)
    draws = np.asarray(draws, dtype=np.float64)
    starts = starts[np.all(np.isfinite(starts), axis=1)]
    n = len(starts)
    if n < min_divergences or len(draws) == 0:
        return None
    ordered = np.sort(draws, axis=0)
    percentiles = np.empty_like(starts)
    for j in range(starts.shape[1]):
        below = np.searchsorted(ordered[:, j], starts[:, j], side="left")
        up_to = np.searchsorted(ordered[:, j], starts[:, j], side="right")
        percentiles[:, j] = (below + up_to) / (2.0 * len(draws))
    z = (percentiles.mean(axis=0) - 0.5) * math.sqrt(12.0 * n)
    j = int(np.argmax(np.abs(z)))
    if not abs(z[j]) > z_threshold:
        return None
    return j, float(z[j]), float(np.median(percentiles[:, j]))


def _ordinal(k: int) -> str:
    suffix = "th" if 10 <= k % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(k % 10, "th")
    return "%d%s" % (k, suffix)


def _where(percentile: float) -> str:
    k = int(round(100 * percentile))
    if k < 1:
        return "below the 1st percentile"
    if k > 99:
        return "above the 99th percentile"
    return "at the %s percentile" % _ordinal(k)


def _now(settings: Mapping[str, Any], name: str) -> str:
    """" (now 0.8)", the run's value of a setting, when known."""
    value = settings.get(name)
    return "" if value is None else " (now %s)" % value


def _percent(k: int, n: int) -> str:
    p = 100.0 * k / n
    return ("%.0f%%" if p >= 10 else "%.1f%%" if p >= 1 else "%.2g%%") % p


def finding(n_divergent: int, n_draws: int, method: Optional[str], settings: Mapping[str, Any],
            starts: NDArray[np.float64], draws: NDArray[np.float64],
            labels: Sequence[str]) -> Tuple[str, str]:
    """What `n_divergent` divergences among `n_draws` kept draws say, and
    what to try: ``(found, advice)``. Found: the count and share, and where
    they start when that is clear. The advice names the run's settings
    where `settings` has them."""
    text = "%d of %d draws after warmup diverged (%s)." % (
        n_divergent, n_draws, _percent(n_divergent, n_draws))
    local = method == "nuts-local"
    found = concentration(starts, draws)
    if found is not None:
        j, z, median = found
        text += (" They start at %s values of %s (median %s of its draws): there the step size "
                 "is too large for the target's scale%s." % (
                     "small" if z < 0 else "large", labels[j], _where(median),
                     ", even halved" if local else ""))
        if local:
            return text, "Raise max_step_halvings%s or lower energy_tolerance%s, or %s." % (
                _now(settings, "max_step_halvings"), _now(settings, "energy_tolerance"),
                _REPARAMETERISE)
        return text, ("Try method=\"nuts-local\", which halves its step where needed, or %s."
                      % _REPARAMETERISE)
    raise_accept = "Raise target_accept%s" % _now(settings, "target_accept")
    if local:
        return text, "%s or max_step_halvings, lower energy_tolerance, or %s." % (
            raise_accept, _REPARAMETERISE)
    return text, "%s or %s." % (raise_accept, _REPARAMETERISE)


def message(n_divergent: int, n_draws: int, method: Optional[str], settings: Mapping[str, Any],
            starts: NDArray[np.float64], draws: NDArray[np.float64],
            labels: Sequence[str]) -> str:
    """The warning for `n_divergent` divergences among `n_draws` kept draws:
    the count, where they start when that is clear, and what to try."""
    return " ".join(finding(n_divergent, n_draws, method, settings, starts, draws, labels))
