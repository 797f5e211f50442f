"""Gradients a user need not write: a check of a hand-written one against
finite differences, a jitted value and gradient from a JAX function, and
central differences for small models.

Worker processes unpickle the targets made here, so this module imports
NumPy only; JAX is imported when first needed.
"""
import importlib
import math
import warnings
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

# What `sample`'s grad_log_density accepts as a string.
GRADIENT_NAMES = ("jax", "finite-differences")

# Above this many parameters, grad_log_density="finite-differences" is
# refused: a gradient costs 2 d log density calls, and NUTS asks for tens
# of gradients per draw, so a run would take hundreds of times as long as
# with a real gradient.
FINITE_DIFFERENCES_MAX_DIM = 100

# Central differences in sampling: the step balancing truncation (h^2) and
# rounding (eps / h) for a smooth function at unit scale.
_EPS = float(np.finfo(np.float64).eps)
_FD_STEP = _EPS ** (1.0 / 3.0)

# check_gradient's extrapolation: the first step (relative to
# max(1, |x_i|)), the factor it shrinks by, the most steps tried, and how
# much worse than the best estimate a new one may get before stopping.
_RIDDERS_FIRST = 0.1
_RIDDERS_SHRINK = 2.0
_RIDDERS_STEPS = 10
_RIDDERS_SAFE = 2.0

# The first step shrinks tenfold, up to _SCAN_STEPS times, until the log
# density changes by at most _MAX_CHANGE over it: about the posterior's
# width near a mode, 1 / |gradient| away from it, where the function is
# near enough to its Taylor series for the extrapolation.
_SCAN_STEPS = 16
_MAX_CHANGE = 1.0

# A coordinate differing by less than this many times the finite
# differences' own error estimate cannot be called wrong.
_UNSURE_FACTOR = 10.0


def _as_point(x: NDArray[np.float64]) -> NDArray[np.float64]:
    # The engine may hand the same buffer to the next call: never perturb it.
    return np.array(x, dtype=np.float64, copy=True)


class FiniteDifferenceGradient:
    """The gradient by central differences of `log_density`: 2 d calls, each
    coordinate stepped by ``eps**(1/3) * max(1, |x_i|)``. Where one side of
    a step is not finite (at the edge of the support), the other side's
    one-sided difference is used."""

    def __init__(self, log_density: Callable[..., Any]) -> None:
        self.log_density = log_density

    def __call__(self, x: NDArray[np.float64]) -> NDArray[np.float64]:
        point = _as_point(x)
        grad = np.empty(point.size)
        f0: Optional[float] = None
        for i in range(point.size):
            xi = point[i]
            up = xi + _FD_STEP * max(1.0, abs(xi))
            down = xi - (up - xi)
            point[i] = up
            f_up = float(self.log_density(point))
            point[i] = down
            f_down = float(self.log_density(point))
            point[i] = xi
            if math.isfinite(f_up) and math.isfinite(f_down):
                grad[i] = (f_up - f_down) / (up - down)
                continue
            if f0 is None:
                f0 = float(self.log_density(point))
            if math.isfinite(f_up):
                grad[i] = (f_up - f0) / (up - xi)
            elif math.isfinite(f_down):
                grad[i] = (f0 - f_down) / (xi - down)
            else:
                grad[i] = math.nan
        return grad


class JaxTarget:
    """A fused ``(value, gradient)`` target made from a JAX-traceable log
    density with ``jax.jit(jax.value_and_grad(fn))``, in float64.

    It pickles as `fn` alone: each process compiles its own copy at its
    first call, so the target can go to worker processes."""

    def __init__(self, fn: Callable[..., Any]) -> None:
        self.fn = fn
        self._compiled: Optional[Callable[..., Any]] = None

    def __getstate__(self) -> Dict[str, Any]:
        return {"fn": self.fn}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.fn = state["fn"]
        self._compiled = None

    def __call__(self, x: NDArray[np.float64]) -> Tuple[float, NDArray[np.float64]]:
        if self._compiled is None:
            jax = _import_jax()
            self._compiled = jax.jit(jax.value_and_grad(self.fn))
        value, grad = self._compiled(x)
        return float(value), np.asarray(grad, dtype=np.float64)

    def __repr__(self) -> str:
        return "from_jax(%r)" % (self.fn,)


def _import_jax() -> Any:
    """JAX with float64 enabled (it computes in float32 by default, far too
    coarse for the sampler's energy differences)."""
    # Imported as a module of unknown type: mypy then needs neither JAX nor
    # its types, which not every Python has.
    try:
        jax: Any = importlib.import_module("jax")
    except ImportError as exc:
        raise ImportError("grad_log_density='jax' and from_jax need JAX, which is not "
                          "installed: pip install jax") from exc
    jax.config.update("jax_enable_x64", True)
    # Asked of the configuration, not of an array: an array would start
    # JAX's backend and its threads in this process for nothing.
    if jax.dtypes.canonicalize_dtype(np.float64) != np.float64:
        raise RuntimeError("from_jax: JAX would not compute in float64 after "
                           "jax.config.update('jax_enable_x64', True); set the environment "
                           "variable JAX_ENABLE_X64=1 before JAX is imported.")
    return jax


def from_jax(fn: Callable[..., Any]) -> JaxTarget:
    """A fused log density and gradient from a JAX-traceable log density.

    Pass the result to `sample` with ``fused=True`` (or give `sample`
    ``grad_log_density="jax"`` with `fn` itself, which does this).

    Parameters
    ----------
    fn
        A function of a 1-D array returning the log density as a scalar,
        written with ``jax.numpy`` so that JAX can trace it.

    Returns
    -------
    JaxTarget
        A callable ``x -> (float, numpy float64 array)`` computing
        ``jax.jit(jax.value_and_grad(fn))(x)``. It is compiled at its first
        call in each process, and pickles (with cloudpickle) as `fn`, so it
        runs in worker processes too.

    Raises
    ------
    ImportError
        JAX is not installed (``pip install jax``).
    TypeError
        `fn` is not callable.

    Notes
    -----
    This turns on JAX's float64 mode (``jax_enable_x64``) for the whole
    process, as the sampler needs float64; other JAX code in the same
    process then computes in float64 too.
    """
    if not callable(fn):
        raise TypeError("from_jax: fn must be callable, got %s." % type(fn).__name__)
    _import_jax()
    return JaxTarget(fn)


def resolve(log_density: Callable[..., Any], name: str, fused: bool,
            needs_grad: bool) -> Tuple[Callable[..., Any], Optional[Callable[..., Any]], bool]:
    """The (log_density, grad_log_density, fused) triple for a gradient given
    by name."""
    if name not in GRADIENT_NAMES:
        raise ValueError("grad_log_density must be a callable, None, or one of %s; got %r."
                         % (", ".join(map(repr, GRADIENT_NAMES)), name))
    if fused:
        raise TypeError("grad_log_density=%r makes the gradient from log_density, which must "
                        "then return the value only: pass fused=False." % name)
    if not needs_grad:
        # The method calls no gradient: the log density as it is.
        return (log_density, None, False)
    if name == "jax":
        return (from_jax(log_density), None, True)
    return (log_density, FiniteDifferenceGradient(log_density), False)


def needs_fresh_workers(target: Any) -> bool:
    """Whether worker processes must start afresh rather than by fork: a
    forked child inherits JAX's state without the threads behind it, and
    hangs at its first JAX call once JAX has run in the parent."""
    return isinstance(target, tuple) and isinstance(target[0], JaxTarget)


def check_dimension(grad_log_density: Optional[Callable[..., Any]], n_params: int,
                    stacklevel: int) -> None:
    """Refuses finite differences above FINITE_DIFFERENCES_MAX_DIM parameters
    and warns of their cost below."""
    if not isinstance(grad_log_density, FiniteDifferenceGradient):
        return
    if n_params > FINITE_DIFFERENCES_MAX_DIM:
        raise ValueError(
            "grad_log_density='finite-differences' is for at most %d parameters, but the "
            "point has %d: each gradient would cost %d log density calls. Write log_density "
            "with jax.numpy and pass grad_log_density='jax', or give the gradient."
            % (FINITE_DIFFERENCES_MAX_DIM, n_params, 2 * n_params))
    warnings.warn(
        "grad_log_density='finite-differences': each gradient costs %d extra log density "
        "calls (2 per parameter), and NUTS needs tens of gradients per draw; the "
        "differences also carry errors of about 1e-10 that the sampler's accuracy "
        "inherits. For speed write log_density with jax.numpy and pass "
        "grad_log_density='jax', or give the gradient (check it with "
        "quorvel_chains.check_gradient)." % (2 * n_params), UserWarning,
        stacklevel=stacklevel + 1)


def _ridders(f: Callable[[NDArray[np.float64]], float], x: NDArray[np.float64], i: int,
             first: float) -> Tuple[float, float]:
    """d f / d x_i at x, and an estimate of its error, by Richardson
    extrapolation of central differences over shrinking steps (Ridders'
    method): it finds a good step by itself, where one fixed step is too
    coarse for some functions and drowned in rounding for others. Steps
    whose ends are not finite are skipped."""
    point = _as_point(x)
    xi = float(x[i])
    f0 = f(point)

    def ends(h: float) -> Tuple[float, float, float]:
        up = xi + h
        down = xi - (up - xi)
        point[i] = up
        f_up = f(point)
        point[i] = down
        f_down = f(point)
        point[i] = xi
        return f_up, f_down, up - down

    h = first
    for _ in range(_SCAN_STEPS):
        f_up, f_down, width = ends(h)
        if (math.isfinite(f_up) and math.isfinite(f_down)
                and max(abs(f_up - f0), abs(f_down - f0)) <= _MAX_CHANGE):
            break
        h /= 10.0
    shrink2 = _RIDDERS_SHRINK ** 2
    best, best_err = math.nan, math.inf
    previous: List[float] = []
    for level in range(_RIDDERS_STEPS):
        if level:
            f_up, f_down, width = ends(h)
        h /= _RIDDERS_SHRINK
        if width == 0:
            break
        if not (math.isfinite(f_up) and math.isfinite(f_down)):
            previous = []  # start the tableau again at the smaller steps
            continue
        row = [(f_up - f_down) / width]
        # The rounding of the two values, which the extrapolation at most
        # doubles: a floor under the error estimate, which agreeing entries
        # can otherwise put at 0.
        rounding = 4.0 * _EPS * max(abs(f_up), abs(f_down)) / width
        factor = shrink2
        for j, earlier in enumerate(previous):
            row.append((row[j] * factor - earlier) / (factor - 1.0))
            factor *= shrink2
            err = max(abs(row[j + 1] - row[j]), abs(row[j + 1] - earlier), rounding)
            if err <= best_err:
                best, best_err = row[j + 1], err
        if not previous and math.isnan(best):
            best = row[0]
        if previous and abs(row[-1] - previous[-1]) >= _RIDDERS_SAFE * best_err:
            break
        previous = row
    return best, best_err


def _labels(var_names: Any, n: int) -> List[str]:
    from . import _store

    if var_names is not None:
        _store.check_var_names(var_names, n)
    return _store.flat_labels(var_names, n)


class GradientCheck:
    """What `check_gradient` found, per coordinate (and point).

    Attributes
    ----------
    labels : list of str
        The coordinates' names (``beta[3]``), from `var_names`.
    points : ndarray
        The points checked, one row each.
    given, numeric : ndarray
        The gradient given and the finite differences' value, one row per
        point.
    error_estimate : ndarray
        The finite differences' own estimate of their error.
    abs_error, rel_error : ndarray
        ``|given - numeric|``, and that over ``max(|given|, |numeric|)``
        (0 where both are 0).
    status : ndarray of str
        ``"ok"``, ``"BAD"`` (off by more than the tolerance and than the
        finite differences' error), or ``"?"`` (off by more than the
        tolerance but within the finite differences' error: try another
        `step`).
    rtol : float
        The tolerance: a coordinate is ok within ``rtol * max(1, |given|,
        |numeric|)``.
    """

    def __init__(self, labels: Sequence[str], points: NDArray[np.float64],
                 given: NDArray[np.float64], numeric: NDArray[np.float64],
                 error_estimate: NDArray[np.float64], rtol: float) -> None:
        self.labels = list(labels)
        self.points = points
        self.given = given
        self.numeric = numeric
        self.error_estimate = error_estimate
        self.rtol = rtol
        with np.errstate(invalid="ignore", divide="ignore"):
            self.abs_error = np.abs(given - numeric)
            size = np.maximum(np.abs(given), np.abs(numeric))
            self.rel_error = np.where(self.abs_error == 0, 0.0, self.abs_error / size)
            within = self.abs_error <= rtol * np.maximum(1.0, size)
            unsure = ~within & (self.abs_error <= _UNSURE_FACTOR * error_estimate)
        self.status = np.where(within, "ok", np.where(unsure, "?", "BAD"))

    @property
    def ok(self) -> bool:
        """True when every coordinate at every point is ok."""
        return bool(np.all(self.status == "ok"))

    @property
    def bad(self) -> List[str]:
        """The coordinates not ok at some point, in order."""
        return [label for k, label in enumerate(self.labels)
                if np.any(self.status[:, k] != "ok")]

    def __str__(self) -> str:
        n_points, d = self.status.shape
        several = n_points > 1
        counts = ", ".join("%d %s" % (np.sum(self.status == s), s) for s in ("ok", "BAD", "?")
                           if np.any(self.status == s))
        head = ["point"] if several else []
        head += ["coordinate", "given", "finite diff.", "abs error", "rel error", ""]
        rows = []
        for p in range(n_points):
            for k in range(d):
                row = [str(p)] if several else []
                row += [self.labels[k], "%.10g" % self.given[p, k], "%.10g" % self.numeric[p, k],
                        "%.2e" % self.abs_error[p, k], "%.2e" % self.rel_error[p, k],
                        str(self.status[p, k])]
                rows.append(row)
        widths = [max(len(r[c]) for r in rows + [head]) for c in range(len(head))]
        # Names on the left, numbers on the right.
        text_cols = {0} if not several else {0, 1}

        def line(cells: List[str]) -> str:
            return "  ".join(c.ljust(w) if j in text_cols or j == len(cells) - 1 else c.rjust(w)
                             for j, (c, w) in enumerate(zip(cells, widths))).rstrip()

        title = "gradient check (rtol %g): %s%s" % (
            self.rtol, counts, "" if not several else " over %d points" % n_points)
        return "\n".join([title, line(head)] + [line(r) for r in rows])

    __repr__ = __str__


def check_gradient(log_density: Callable[..., Any],
                   grad_log_density: Optional[Callable[..., Any]], x: ArrayLike, *,
                   fused: bool = False, var_names: Any = None, rtol: float = 1e-6,
                   step: Union[None, float, ArrayLike] = None) -> GradientCheck:
    """Compares a gradient with finite differences of the log density.

    Each coordinate's derivative is estimated by central differences over
    shrinking steps, extrapolated to step 0 (Richardson), which gives about
    10 correct digits for a smooth log density, with an estimate of its own
    error. A wrong gradient raises nothing: the report says which
    coordinates are wrong.

    Parameters
    ----------
    log_density
        A callable of a 1-D float64 array returning the log density (or,
        with `fused`, ``(value, gradient)``), as for `sample`.
    grad_log_density
        The gradient to check, a callable as for `sample`; None with
        `fused`.
    x
        The point to check at, or a 2-D array of points, one per row. Pick
        points where the posterior lives, away from 0 in every coordinate
        where you can: a term whose derivative vanishes at 0 goes unchecked
        there.
    fused
        True: `log_density` returns ``(value, gradient)``.
    var_names
        Names for the coordinates in the report, as for `sample` (a list,
        or a dict name -> shape); by default ``x[0]``, ``x[1]``, ...
    rtol
        A coordinate is ok when the two agree within ``rtol * max(1,
        |given|, |numeric|)``.
    step
        The first (largest) step, one for all coordinates or one per
        coordinate; by default ``0.1 * max(1, |x_i|)``. Give a smaller one
        for a coordinate on a much smaller scale, or when the report says
        ``?``.

    Returns
    -------
    GradientCheck
        Per coordinate: the given value, the numerical value, absolute and
        relative error and ok/BAD; ``.ok`` is True when all are ok, and
        ``print`` shows the table.

    Raises
    ------
    ValueError
        `x` is not a finite 1-D or 2-D array, the log density is not
        finite at a point, the gradient has the wrong length, or `step`,
        `rtol` or `var_names` do not fit.
    TypeError
        A callable is missing or not callable, or returns something that
        is not a number or an array of numbers.
    """
    if not callable(log_density):
        raise TypeError("log_density must be callable, got %s." % type(log_density).__name__)
    if isinstance(fused, (bool, np.bool_)):
        fused = bool(fused)
    else:
        raise TypeError("fused must be True or False, got %r." % (fused,))
    if fused and grad_log_density is not None:
        raise TypeError("with fused=True, log_density returns (value, gradient); "
                        "grad_log_density must be None.")
    if not fused and not callable(grad_log_density):
        raise TypeError("grad_log_density must be callable (or None with fused=True), got %s."
                        % type(grad_log_density).__name__)
    try:
        points = np.array(x, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError("x must be a point (1-D array of numbers) or an array of points, "
                         "got %r." % (x,)) from exc
    if points.ndim not in (1, 2) or points.shape[-1] == 0:
        raise ValueError("x must be a non-empty 1-D point or a 2-D array of points, got shape "
                         "%s." % (points.shape,))
    points = np.atleast_2d(points)
    if not np.all(np.isfinite(points)):
        raise ValueError("x must be finite, got %r." % (x,))
    n_points, d = points.shape
    if not (isinstance(rtol, (int, float, np.integer, np.floating))
            and not isinstance(rtol, (bool, np.bool_)) and 0 < rtol < 1):
        raise ValueError("rtol must be a number in (0, 1), got %r." % (rtol,))
    if step is None:
        steps = None
    else:
        steps = np.broadcast_to(np.asarray(step, dtype=np.float64), (d,)) \
            if np.ndim(step) in (0, 1) and np.size(step) in (1, d) else None
        if steps is None or not np.all(np.isfinite(steps) & (steps > 0)):
            raise ValueError("step must be a positive number or one per coordinate (%d), got "
                             "%r." % (d, step))
    labels = _labels(var_names, d)

    def value(point: NDArray[np.float64]) -> float:
        raw = log_density(point)
        try:
            return float(raw[0] if fused else raw)
        except (TypeError, ValueError, IndexError) as exc:
            raise TypeError("log_density must return %s, got %r."
                            % ("(value, gradient)" if fused else "a real number", raw)) from exc

    given = np.empty((n_points, d))
    numeric = np.empty((n_points, d))
    error = np.empty((n_points, d))
    for p in range(n_points):
        point = points[p].copy()
        f0 = value(point)
        if not math.isfinite(f0):
            raise ValueError("the log density at x%s is %r: the gradient can only be checked "
                             "where it is finite." % ("" if n_points == 1 else "[%d]" % p, f0))
        raw = log_density(point)[1] if fused else grad_log_density(point)  # type: ignore[misc]
        try:
            grad = np.array(raw, dtype=np.float64)
        except (TypeError, ValueError) as exc:
            raise TypeError("the gradient must be an array of real numbers, got %r." % (raw,)) \
                from exc
        if grad.shape != (d,):
            raise ValueError("the gradient has shape %s for a point of length %d; it must have "
                             "one entry per coordinate." % (grad.shape, d))
        given[p] = grad
        for i in range(d):
            first = (steps[i] if steps is not None
                     else _RIDDERS_FIRST * max(1.0, abs(float(point[i]))))
            numeric[p, i], error[p, i] = _ridders(value, point, i, float(first))
    return GradientCheck(labels, points, given, numeric, error, float(rtol))
