"""Box bounds of ``sample(bounds=...)``: read and checked against the
parameters, applied to start points, and kept in a run's config.

The chains themselves do the transform (the engine's log for one bound,
log-odds for two, with its Jacobian): here are only the user's bounds as one
lower and one upper bound per flat coordinate.
"""
import math
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from . import _core
from ._store import VarNames, flat_labels

# What `sample` takes: a (low, high) pair per flat coordinate, or a dict
# variable name -> pair; None or an infinity is no bound on that side.
Bounds = Union[None, Sequence[Any], Dict[str, Any]]
# One lower and one upper bound per flat coordinate, -inf / inf for none.
Box = Tuple[NDArray[np.float64], NDArray[np.float64]]


def _side(value: Any, fill: float, shape: Tuple[int, ...], where: str,
          side: str) -> NDArray[np.float64]:
    """One side of a pair as an array of `shape`: None for `fill`, a number
    for every entry, or an array of the shape."""
    if value is None:
        return np.full(shape, fill)
    if isinstance(value, (bool, np.bool_, str, bytes)):
        raise ValueError("bounds%s: the %s bound must be a number, None or an array of "
                         "numbers, got %r." % (where, side, value))
    if isinstance(value, (list, tuple)):
        # Per entry, None again for no bound.
        value = [fill if v is None else v for v in value]
    try:
        arr = np.asarray(value, dtype=float)
    except (TypeError, ValueError) as exc:
        raise ValueError("bounds%s: the %s bound must be a number, None or an array of "
                         "numbers, got %r." % (where, side, value)) from exc
    if arr.ndim == 0:
        return np.full(shape, float(arr))
    if arr.shape != shape:
        raise ValueError("bounds%s: the %s bound has shape %s, but the variable has shape %s."
                         % (where, side, arr.shape, shape))
    return arr


def _pair(value: Any, shape: Tuple[int, ...], where: str) -> Box:
    if not (isinstance(value, (tuple, list)) and len(value) == 2):
        raise ValueError("bounds%s must be a pair (low, high), with None for an open side, "
                         "got %r." % (where, value))
    return (_side(value[0], -math.inf, shape, where, "lower"),
            _side(value[1], math.inf, shape, where, "upper"))


def _shapes(var_names: VarNames, n_params: int) -> List[Tuple[str, Tuple[int, ...]]]:
    from ._store import _var_shapes
    if isinstance(var_names, dict):
        return _var_shapes(var_names)
    if var_names is None:
        return [("x", (n_params,))]
    return [(str(name), ()) for name in var_names]


def parse(bounds: Bounds, n_params: int, var_names: VarNames) -> Optional[Box]:
    """The bounds as (lower, upper) of length n_params, or None when there
    are none; ValueError naming the entry for a pair with a NaN, a lower
    bound not below the upper, or bounds that do not fit the parameters."""
    if bounds is None:
        return None
    lower = np.full(n_params, -math.inf)
    upper = np.full(n_params, math.inf)
    if isinstance(bounds, dict):
        if var_names is None:
            raise ValueError("bounds given by variable name need var_names; without them "
                             "give one (low, high) pair per coordinate.")
        at = 0
        known = {}
        for name, shape in _shapes(var_names, n_params):
            size = int(np.prod(shape)) if shape else 1
            known[name] = (at, shape, size)
            at += size
        for name, value in bounds.items():
            if name not in known:
                raise ValueError("bounds[%r]: there is no variable %r; the variables are %s."
                                 % (name, name, ", ".join(map(repr, known))))
            start, shape, size = known[name]
            low, high = _pair(value, shape, "[%r]" % (name,))
            lower[start:start + size] = low.ravel()
            upper[start:start + size] = high.ravel()
    elif isinstance(bounds, (list, tuple)):
        if len(bounds) != n_params:
            raise ValueError("bounds must give one (low, high) pair per coordinate: the point "
                             "has %d, bounds has %d." % (n_params, len(bounds)))
        for k, value in enumerate(bounds):
            low, high = _pair(value, (), "[%d]" % k)
            lower[k], upper[k] = float(low), float(high)
    else:
        raise ValueError("bounds must be None, a list of (low, high) pairs (one per "
                         "coordinate) or a dict variable -> (low, high), got %s."
                         % type(bounds).__name__)
    labels = flat_labels(var_names, n_params)
    for k in range(n_params):
        lo, hi = float(lower[k]), float(upper[k])
        if math.isnan(lo) or math.isnan(hi):
            raise ValueError("bounds of %s are (%r, %r): NaN is no bound; use None for an "
                             "open side." % (labels[k], lo, hi))
        if not lo < hi or lo == math.inf or hi == -math.inf:
            raise ValueError("bounds of %s are (%r, %r): the lower bound must lie below the "
                             "upper." % (labels[k], lo, hi))
    if np.all(np.isinf(lower)) and np.all(np.isinf(upper)):
        return None
    return lower, upper


def check_start(i: int, point: NDArray[np.float64], box: Optional[Box],
                var_names: VarNames) -> None:
    """Refuses a start of chain i that is not strictly inside the bounds,
    naming the entry."""
    if box is None:
        return
    lower, upper = box
    outside = ~((lower < point) & (point < upper))
    if np.any(outside):
        k = int(np.argmax(outside))
        raise ValueError("init for chain %d: %s is %r, not strictly inside its bounds (%r, "
                         "%r); start inside them (init is on the bounded scale)."
                         % (i, flat_labels(var_names, point.size)[k], float(point[k]),
                            float(lower[k]), float(upper[k])))


def jittered(base: NDArray[np.float64], rng: np.random.Generator, jitter: float,
             box: Optional[Box]) -> NDArray[np.float64]:
    """A shared start point with its uniform jitter of +-jitter: added to
    the point itself, or for bounded runs in the unbounded space the chains
    move in, so that a jittered start stays inside the bounds."""
    if box is None:
        return base + (rng.uniform(-jitter, jitter, base.shape) if jitter else 0.0)
    if not jitter:
        return base
    t = _core.box_map(base[None, :], box[0], box[1], True)[0]
    t = t + rng.uniform(-jitter, jitter, base.shape)
    out: NDArray[np.float64] = _core.box_map(t[None, :], box[0], box[1], False)[0]
    return out


def to_config(box: Box) -> Dict[str, List[Optional[float]]]:
    """The bounds as a run's config keeps them (JSON: None for no bound)."""
    return {side: [None if math.isinf(v) else float(v) for v in values]
            for side, values in (("lower", box[0]), ("upper", box[1]))}


def from_config(value: Any, n_params: int) -> Box:
    """Bounds read back from a run's config; ValueError when malformed."""
    if not (isinstance(value, dict) and set(value) == {"lower", "upper"}):
        raise ValueError("config field 'bounds' must be {\"lower\": [...], \"upper\": [...]}, "
                         "got %r" % (value,))
    out = []
    for side, fill in (("lower", -math.inf), ("upper", math.inf)):
        values = value[side]
        if not (isinstance(values, list) and len(values) == n_params and all(
                v is None or (isinstance(v, (int, float)) and not isinstance(v, bool)
                              and math.isfinite(v)) for v in values)):
            raise ValueError("config field 'bounds' %r must be %d finite numbers or None, "
                             "got %r" % (side, n_params, values))
        out.append(np.array([fill if v is None else float(v) for v in values]))
    return out[0], out[1]
