"""Targets compiled to machine code: a C function pointer with a fixed
signature, run without the interpreter lock.

The function gives the log density and, when asked, its gradient::

    int logp_grad(const double *x, int64_t n, double *logp_out,
                  double *grad_out, void *user_data);

`x` holds the point (n values; a copy, so writing to it changes nothing),
`*logp_out` receives the log density and, unless `grad_out` is NULL, the n
entries of `grad_out` receive its gradient. It returns 0 on success; any
other value stops the chain with `CompiledTargetError`, which names the
chain and carries the value as `code`. Chains of one run may call the
function from several threads at once, each with its own buffers.
"""
import ctypes
import inspect
import numbers
from _ctypes import CFuncPtr
from typing import (Any, Callable, Dict, List, Literal, Mapping, NoReturn, Optional, Protocol,
                    Sequence, Tuple, Union, overload)

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core
from ._core import CompiledTargetError


class _CFunc(Protocol):
    """What CompiledTarget reads of a numba cfunc: the address of its
    compiled code and a ctypes view of its signature."""

    @property
    def address(self) -> int: ...

    @property
    def ctypes(self) -> Any: ...


# The function of a compiled target: a numba cfunc, a ctypes function or the
# function's address.
CompiledFunction = Union[int, "np.integer[Any]", CFuncPtr, _CFunc]
# What a compiled target passes to every call as user_data: NULL, an
# address, an array's data or a ctypes object's address.
UserData = Union[None, int, "np.integer[Any]", "np.ndarray[Any, Any]", "ctypes._CData"]

# Error codes of the functions numba_target builds.
RAISED = 1
WRONG_LENGTH = 2

_POINTER_TYPES = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_wchar_p)


def _is_pointer_type(t: object) -> bool:
    return isinstance(t, type) and (issubclass(t, ctypes._Pointer) or t in _POINTER_TYPES)


def _is_integer_ctype(t: object, codes: str, size: int) -> bool:
    """Whether `t` is a ctypes integer type of one of these type codes and
    of this size in bytes."""
    # typeshed does not declare _SimpleCData's _type_, the type code.
    return (isinstance(t, type) and issubclass(t, ctypes._SimpleCData)
            and getattr(t, "_type_") in codes and ctypes.sizeof(t) == size)


def _check_ctypes_signature(argtypes: Optional[Sequence[Any]], restype: Any,
                            what: str) -> None:
    """Refuses a ctypes prototype that cannot be the target's signature.
    Unknown argument types (None) are taken on trust."""
    problems: List[str] = []
    if restype is not None and not _is_integer_ctype(restype, "bBhHiIlLqQ",
                                                     ctypes.sizeof(ctypes.c_int)):
        problems.append("it returns %s, not int" % getattr(restype, "__name__", restype))
    if argtypes is not None:
        args = list(argtypes)
        if len(args) != 5:
            problems.append("it takes %d arguments, not 5" % len(args))
        else:
            for k in (0, 2, 3, 4):
                if not _is_pointer_type(args[k]):
                    problems.append("argument %d is %s, not a pointer"
                                    % (k + 1, args[k].__name__))
            n_type = args[1]
            if not _is_integer_ctype(n_type, "lLqQ", 8):
                problems.append("argument 2 is %s, not int64_t" % n_type.__name__)
    if problems:
        raise TypeError(
            "%s does not have the compiled target's signature int f(const double *x, "
            "int64_t n, double *logp_out, double *grad_out, void *user_data): %s."
            % (what, "; ".join(problems)))


def _function_address(function: object) -> Optional[int]:
    """The address of a numba cfunc, a ctypes function or an integer (None
    for a NULL ctypes function pointer)."""
    if isinstance(function, bool):
        raise TypeError("function must be a numba cfunc, a ctypes function or an address.")
    if isinstance(function, numbers.Integral):
        return int(function)
    # numba's cfunc objects: compiled code at .address, a ctypes view of the
    # signature at .ctypes.
    address = getattr(function, "address", None)
    proto = getattr(function, "ctypes", None)
    if isinstance(address, numbers.Integral) and proto is not None:
        _check_ctypes_signature(proto.argtypes, proto.restype, "This cfunc")
        return int(address)
    if isinstance(function, CFuncPtr):
        _check_ctypes_signature(function.argtypes, function.restype, "This ctypes function")
        return ctypes.cast(function, ctypes.c_void_p).value
    raise TypeError(
        "function must be a numba cfunc, a ctypes function or an integer address, got %s."
        % type(function).__name__)


def _data_address(user_data: object) -> int:
    """The user data pointer and what must stay alive for it to stay valid."""
    if user_data is None:
        return 0
    if isinstance(user_data, bool):
        raise TypeError("user_data must not be a bool.")
    if isinstance(user_data, numbers.Integral):
        if user_data < 0:
            raise ValueError("user_data as an address must be >= 0, got %d." % user_data)
        return int(user_data)
    if isinstance(user_data, np.ndarray):
        if not user_data.flags.c_contiguous:
            raise ValueError("user_data as a NumPy array must be C-contiguous; pass "
                             "numpy.ascontiguousarray(a).")
        return user_data.ctypes.data
    if isinstance(user_data, (ctypes._Pointer,) + _POINTER_TYPES):
        # A pointer passes the address it holds.
        return ctypes.cast(user_data, ctypes.c_void_p).value or 0
    if isinstance(user_data, (ctypes._SimpleCData, ctypes.Structure, ctypes.Union,
                              ctypes.Array)):
        return ctypes.addressof(user_data)
    raise TypeError("user_data must be None, an integer address, a NumPy array or a ctypes "
                    "object, got %s." % type(user_data).__name__)


class CompiledTarget:
    """A log density and its gradient as a C function (see the module
    docstring for the signature).

    The target only lives in this process: sample runs its chains in
    threads and never pickles it.

    Parameters
    ----------
    function
        A numba ``@cfunc`` with that signature, a ctypes function (a
        ``CFUNCTYPE`` instance or a function of a loaded library), or the
        function's address as an integer. A numba or ctypes prototype that
        does not match is refused with TypeError.
    n
        The length of the points the function takes, or None if it takes
        any length (it is passed n on every call). Runs whose points have
        another length are refused.
    user_data
        Passed to every call as ``user_data``: None (NULL), an integer
        address, a C-contiguous NumPy array (its data) or a ctypes object
        (its address; a ctypes pointer passes the address it holds). Arrays
        and ctypes objects are kept alive by the target.

    Raises
    ------
    TypeError
        `function` or `user_data` of a kind not listed above, or a
        prototype that does not match the signature.
    ValueError
        `n` not a positive integer or None, a function address of 0, a
        negative `user_data` address or a NumPy array that is not
        C-contiguous.

    Attributes
    ----------
    function
        The `function` given.
    n
        The point length, or None for any.
    user_data
        The `user_data` given, kept alive by the target.
    python_functions
        Set by `numba_target` only: the Python functions the target was
        compiled from, ``(logp_and_grad, logp)``.
    """

    function: CompiledFunction
    n: Optional[int]
    user_data: UserData
    python_functions: Tuple[Callable[..., Any], Optional[Callable[..., Any]]]

    def __init__(self, function: CompiledFunction, n: Optional[int],
                 user_data: UserData = None) -> None:
        if n is not None:
            if isinstance(n, bool) or not isinstance(n, numbers.Integral) or n < 1:
                raise ValueError("n must be a positive integer or None, got %r." % (n,))
            n = int(n)
        address = _function_address(function)
        if address == 0:
            raise ValueError("The function address is 0.")
        self.function = function
        self.n = n
        self.user_data = user_data
        # A NULL ctypes function pointer has the address None, which
        # NativeTarget refuses with TypeError.
        self._native = _core.NativeTarget(address,  # type: ignore[arg-type]
                                          _data_address(user_data), -1 if n is None else n)

    @property
    def address(self) -> int:
        """The address of the compiled function."""
        return self._native.address

    @overload
    def __call__(self, x: ArrayLike, grad: Literal[True] = ...) -> Tuple[float, NDArray[np.float64]]:
        ...

    @overload
    def __call__(self, x: ArrayLike, grad: Literal[False]) -> float:
        ...

    @overload
    def __call__(self, x: ArrayLike,
                 grad: bool) -> Union[float, Tuple[float, NDArray[np.float64]]]:
        ...

    def __call__(self, x: ArrayLike,
                 grad: bool = True) -> Union[float, Tuple[float, NDArray[np.float64]]]:
        """Calls the function once from Python: the log density at x and,
        with grad, the gradient. For checking a target, not for speed.

        Parameters
        ----------
        x
            The point: a 1-D array of length `n` (copied, as float64).
        grad
            Whether to ask for the gradient too.

        Returns
        -------
        float or tuple of (float, numpy.ndarray)
            With `grad`, ``(logp, gradient)``, the gradient a new float64
            array of the point's length; without, the log density alone.

        Raises
        ------
        ValueError
            `x` is not a 1-D point of the target's length.
        CompiledTargetError
            The function returned a non-zero code (in the exception's
            ``code``).
        """
        point = np.array(x, dtype=np.float64, order="C", copy=True)
        if point.ndim != 1 or (self.n is not None and point.size != self.n):
            raise ValueError("x must be a 1-D point of length %s, got shape %s."
                             % (self.n if self.n is not None else "n", point.shape))
        proto = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int64,
                                 ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
        fn = proto(self.address)
        logp = ctypes.c_double(np.nan)
        g = np.empty(point.size) if grad else None
        code = fn(point.ctypes.data, point.size, ctypes.addressof(logp),
                  g.ctypes.data if g is not None else None, self._native.user_data or None)
        if code != 0:
            err = CompiledTargetError(
                "the compiled target returned error code %d at the point %s." % (code, point))
            err.code = code
            raise err
        return (logp.value, g) if g is not None else logp.value

    def __reduce__(self) -> NoReturn:
        raise TypeError(
            "A CompiledTarget holds function and data addresses that are valid only in this "
            "process, so it cannot be pickled; quorvel_chains runs it in threads. Pass no "
            "executor, or a thread pool.")

    def __repr__(self) -> str:
        return "CompiledTarget(function=%r, n=%r, address=0x%x)" % (
            self.function, self.n, self.address)


def _numba_null_test() -> Any:
    """A numba intrinsic telling whether a pointer is NULL (numba has no
    truth test for raw pointers)."""
    from numba import types
    from numba.core import cgutils
    from numba.extending import intrinsic

    @intrinsic
    def is_null(typingctx: Any, ptr: Any) -> Any:
        def codegen(context: Any, builder: Any, signature: Any, args: Any) -> Any:
            return cgutils.is_null(builder, args[0])
        return types.boolean(ptr), codegen

    return is_null


_IS_NULL: Any = None


Data = Union[NDArray[Any], Sequence[NDArray[Any]], Mapping[str, NDArray[Any]]]

# Each array of a packed data buffer starts at a multiple of this.
_DATA_ALIGN = 64


def _parameters(f: Any, skip: int) -> List[str]:
    py = getattr(f, "py_func", f)
    try:
        return list(inspect.signature(py).parameters)[skip:]
    except (TypeError, ValueError):
        raise TypeError("data given as a dict needs functions whose parameter names can be "
                        "read, to hand each array to its parameter.") from None


def _data_arrays(data: Any, logp_and_grad: Any, logp: Any) -> List[NDArray[Any]]:
    """The arrays of a tuple, list or dict `data`, in the order the
    functions take them (for a dict: by their parameter names after x and
    the gradient), each C-contiguous with its own dtype."""
    if isinstance(data, Mapping):
        names = list(data)
        order = _parameters(logp_and_grad, 2)
        if sorted(order) != sorted(names):
            raise ValueError("data's keys %s are not the parameters %s of logp_and_grad after "
                             "x and grad." % (names, order))
        if logp is not None and _parameters(logp, 1) != order:
            raise ValueError("with data given as a dict, logp must take the arrays under the "
                             "same names in the same order as logp_and_grad (%s), after x; "
                             "it takes %s." % (order, _parameters(logp, 1)))
        items = [(repr(k), data[k]) for k in order]
    else:
        items = [("data[%d]" % i, a) for i, a in enumerate(data)]
    arrays = []
    for what, a in items:
        if not isinstance(a, np.ndarray):
            raise TypeError("%s must be a NumPy array, got %s (wrap a number as "
                            "np.array(value))." % (what, type(a).__name__))
        if a.dtype.kind not in "biuf":
            raise TypeError("%s must hold booleans, integers or floats, got dtype %s."
                            % (what, a.dtype))
        arrays.append(np.ascontiguousarray(a))
    return arrays


def _packed(arrays: Sequence[NDArray[Any]]) -> Tuple[NDArray[np.uint8], List[int]]:
    """One byte buffer holding copies of the arrays, and their offsets."""
    offsets, total = [], 0
    for a in arrays:
        total = -(-total // _DATA_ALIGN) * _DATA_ALIGN
        offsets.append(total)
        total += a.nbytes
    buffer = np.zeros(max(total, 1), dtype=np.uint8)
    for a, o in zip(arrays, offsets):
        buffer[o:o + a.nbytes] = a.reshape(-1).view(np.uint8)
    return buffer, offsets


def _unpacker(numba: Any, arrays: Sequence[NDArray[Any]], offsets: Sequence[int],
              size: int) -> Any:
    """A jitted function turning the buffer's address into a tuple of views
    of its arrays, with their shapes and dtypes fixed at compile time."""
    from numba import carray

    scope: Dict[str, Any] = {"carray": carray, "np": np, "size": size}
    views = []
    for i, (a, o) in enumerate(zip(arrays, offsets)):
        scope["t%d" % i], scope["s%d" % i] = a.dtype.type, a.shape
        views.append("buf[%d:%d].view(t%d).reshape(s%d)" % (o, o + a.nbytes, i, i))
    source = ("def unpack(ptr):\n"
              "    buf = carray(ptr, (size,), np.uint8)\n"
              "    return (%s,)\n" % ", ".join(views))
    exec(source, scope)  # noqa: S102 - generated from shapes and dtypes only
    return numba.njit(scope["unpack"])


def numba_target(logp_and_grad: Callable[..., Any], n: int,
                 data: Optional[Data] = None, *,
                 logp: Optional[Callable[..., Any]] = None,
                 cache: bool = False) -> CompiledTarget:
    """A CompiledTarget made with numba from NumPy-style Python code.

    The functions are compiled with numba.njit (already jitted functions
    are used as they are) and must compile in numba's nopython mode. An
    exception raised in them makes the call return error code 1, which
    stops the chain with CompiledTargetError. numba is not a dependency of
    quorvel: install it yourself. Compiling takes a few seconds per
    function (about 2-10 s for a regression on a laptop, more on a busy
    machine); `cache` keeps the compiled user functions on disk for the
    next run.

    Parameters
    ----------
    logp_and_grad
        ``logp_and_grad(x, grad)`` writes the gradient at x into grad (a
        float64 array of length n) and returns the log density; with
        `data` it is called as ``logp_and_grad(x, grad, data)``, or with
        several arrays ``logp_and_grad(x, grad, X, y, ...)``.
    n
        The number of parameters; runs with points of another length are
        refused with ValueError before they start.
    data
        Optional data handed to every call, kept alive by the target: a
        NumPy array (passed as it is: same shape and dtype, no copy); a
        tuple or list of arrays (passed as that many arguments, in order);
        or a dict of arrays (each passed to the parameter of its name, so
        ``{"X": X, "y": y}`` suits ``logp_and_grad(x, grad, X, y)`` in any
        order). Several arrays are copied once into one buffer; each keeps
        its shape and dtype (integer and boolean arrays stay so).
    logp
        Optional ``logp(x)`` (or ``logp(x, data)``, ``logp(x, X, y, ...)``)
        returning the log density alone, for the calls that need no
        gradient; without it those calls go to logp_and_grad with a
        scratch gradient.
    cache
        Compile the user functions with numba's on-disk cache (``njit(cache
        =True)``), so that a later run of the same, unchanged source file
        loads them instead of compiling them again. The functions must be
        defined in a file (not typed at an interactive prompt) for numba to
        cache them; already jitted functions keep their own setting.

    Returns
    -------
    CompiledTarget
        The target, for `sample` and `resume` in place of a log density;
        its ``python_functions`` are ``(logp_and_grad, logp)``.

    Raises
    ------
    ValueError
        `n` is not a positive integer; a dict's keys are not the
        functions' parameter names.
    TypeError
        `data` or one of its entries is not a NumPy array of numbers, or a
        function is not callable.
    """
    global _IS_NULL
    import numba
    from numba import carray, types

    if isinstance(n, bool) or not isinstance(n, numbers.Integral) or n < 1:
        raise ValueError("n must be a positive integer, got %r." % (n,))
    n = int(n)
    if not isinstance(cache, (bool, np.bool_)):
        raise TypeError("cache must be True or False, got %r." % (cache,))
    if _IS_NULL is None:
        _IS_NULL = _numba_null_test()
    is_null = _IS_NULL

    def jitted(f: Optional[Callable[..., Any]]) -> Any:
        if f is None or isinstance(f, numba.core.dispatcher.Dispatcher):
            return f
        if not callable(f):
            raise TypeError("expected a function, got %s." % type(f).__name__)
        return numba.njit(cache=bool(cache))(f)

    several = data is not None and not isinstance(data, np.ndarray)
    if several and not isinstance(data, (tuple, list, Mapping)):
        raise TypeError("data must be a NumPy array, or a tuple, list or dict of them, got %s."
                        % type(data).__name__)
    arrays = _data_arrays(data, logp_and_grad, logp) if several else []
    both = jitted(logp_and_grad)
    value = jitted(logp)
    if several:
        data, offsets = _packed(arrays)
        view = _unpacker(numba, arrays, offsets, data.size)

        @numba.njit
        def with_grad(x: Any, grad: Any, d: Any) -> Any:
            return both(x, grad, *d)

        if value is None:
            @numba.njit
            def without_grad(x: Any, d: Any) -> Any:
                return both(x, np.empty(n), *d)
        else:
            @numba.njit
            def without_grad(x: Any, d: Any) -> Any:
                return value(x, *d)
    elif data is not None:
        if not isinstance(data, np.ndarray):
            raise TypeError("data must be a NumPy array, got %s." % type(data).__name__)
        data = np.ascontiguousarray(data)
        shape, dtype = data.shape, numba.from_dtype(data.dtype)

        @numba.njit
        def view(ptr: Any) -> Any:
            return carray(ptr, shape, dtype)

        @numba.njit
        def with_grad(x: Any, grad: Any, d: Any) -> Any:
            return both(x, grad, d)

        if value is None:
            @numba.njit
            def without_grad(x: Any, d: Any) -> Any:
                return both(x, np.empty(n), d)
        else:
            @numba.njit
            def without_grad(x: Any, d: Any) -> Any:
                return value(x, d)
    else:
        @numba.njit
        def view(ptr: Any) -> Any:
            return 0

        @numba.njit
        def with_grad(x: Any, grad: Any, d: Any) -> Any:
            return both(x, grad)

        if value is None:
            @numba.njit
            def without_grad(x: Any, d: Any) -> Any:
                return both(x, np.empty(n))
        else:
            @numba.njit
            def without_grad(x: Any, d: Any) -> Any:
                return value(x)
    sig = types.intc(types.CPointer(types.double), types.int64, types.CPointer(types.double),
                     types.CPointer(types.double), types.voidptr)
    wrong_length, raised = WRONG_LENGTH, RAISED

    @numba.cfunc(sig)
    def wrapper(x_ptr: Any, m: Any, logp_ptr: Any, grad_ptr: Any, user_data: Any) -> Any:
        if m != n:
            return wrong_length
        x = carray(x_ptr, (n,))
        out = carray(logp_ptr, (1,))
        d = view(user_data)
        try:
            if is_null(grad_ptr):
                out[0] = without_grad(x, d)
            else:
                out[0] = with_grad(x, carray(grad_ptr, (n,)), d)
        except Exception:  # noqa: B902 - the only kind numba can catch
            return raised
        return 0

    target = CompiledTarget(wrapper, n, data)
    target.python_functions = (logp_and_grad, logp)
    return target
