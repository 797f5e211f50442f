"""A run's draws and chain states in memory, in checkpoint files, and as
`arviz.InferenceData` or `xarray.DataTree`.

Checkpoint files are netCDF-4 (HDF5), written with h5netcdf: plain numbers
and text only, never pickles, so opening a file from elsewhere runs no
code. A file is written beside its destination and renamed over it, so a
crash mid-write leaves the previous checkpoint intact.
"""
import datetime
import json
import os
import sys
import tempfile
import warnings
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, List, Optional,
                    Sequence, Tuple, Union)

import numpy as np
from numpy.typing import NDArray

from . import _core, _filecheck
from ._run import ChainState, ChunkResult
from ._versions import _installed

if TYPE_CHECKING:
    import arviz
    import xarray
    if sys.version_info >= (3, 10):
        from xarray import DataTree
    else:  # the xarray releases for Python 3.8 and 3.9 have none
        DataTree = Any

# What `sample` returns: an arviz.InferenceData or an xarray.DataTree, as
# `output` and the installed ArviZ choose (see choose_output). Typed as Any:
# the form is known only at run time, and code written for either form
# must type-check as it did.
Output = Any

# One chain's iterations: draws (n, n_params) and statistics (n, n_stats).
Block = Tuple[NDArray[np.float64], NDArray[np.float64]]
# Names for the flat parameter vector: one per coordinate, or name -> shape
# (None, an int or a sequence of ints).
VarNames = Union[None, Sequence[str], Dict[str, Any]]
# A path to a file.
PathLike = Union[str, "os.PathLike[str]"]

FORMAT_NAME = "quorvel_chains checkpoint"
FORMAT_VERSION = 1
# The variable of the chains group that holds the warmup's inverse mass
# diagonals, in runs that record them.
WARMUP_METRIC = "warmup_inv_metric_diag"
CHECKPOINT_SECONDS = 5.0

# The dtype of each kind of statistics column the core writes.
_STAT_DTYPES: Dict[str, type] = {"real": float, "count": np.int64, "flag": bool}
# The methods whose warmup adapts a metric, which a run with save_warmup
# records after every warmup iteration; a chain of any of them can start
# from a run of any of them.
METRIC_METHODS = ("nuts", "nuts-local")
# The variables of the chains group that hold where each divergence started,
# one row per diverging iteration, in runs of methods that can diverge.
KEPT_DIVERGENCE = "kept_divergence_start"
WARMUP_DIVERGENCE = "warmup_divergence_start"
# The variables of the chains group that hold a bounded run's positions in
# the unbounded space, when it keeps them, and the result's group of them.
KEPT_UNCONSTRAINED = "kept_unconstrained_draws"
WARMUP_UNCONSTRAINED = "warmup_unconstrained_draws"
UNCONSTRAINED_GROUP = "unconstrained_posterior"
# The statistic, and the dimension of its flat coordinates, in sample_stats.
DIVERGENCE_STAT = "divergence_start"
DIVERGENCE_DIM = "param"
# The root attribute of a run sampled to a precision: its rule, as JSON, so
# that resume goes on with it.
PRECISION_ATTR = "precision"


def records_warmup_metric(method: str, save_warmup: bool) -> bool:
    """Whether a run keeps the inverse mass diagonal of each warmup
    iteration (``warmup_sample_stats["inv_metric_diag"]``)."""
    return save_warmup and method in METRIC_METHODS


def records_divergence(method: str) -> bool:
    """Whether a run keeps where each divergence started: for the methods
    with a ``diverging`` statistic."""
    return "diverging" in _core.METHODS[method]["stats"]


def _import_arviz() -> Any:
    with warnings.catch_warnings():
        # ArviZ announces its own API changes on import; not our users' concern.
        warnings.simplefilter("ignore")
        import arviz
    return arviz


def _import_xarray() -> Any:
    import xarray
    return xarray


def import_for_run(checkpoint: bool, output: str = "inferencedata") -> None:
    """Imports what a run will need later (xarray, and ArviZ for an
    InferenceData result; the netCDF engine for checkpoints), so that none
    is imported while chains run."""
    _import_xarray()
    if output == "inferencedata":
        _import_arviz()
    if checkpoint:
        import h5netcdf  # noqa: F401


class RunRecord:
    """Everything a run has: its settings, each chain's state and the
    iterations each chain has finished."""

    def __init__(self, method: str, settings: Dict[str, Any], draws: int, tune: int,
                 chains: int, seed_entropy: Union[None, int, Sequence[int]], n_params: int,
                 var_names: VarNames, coords: Optional[Dict[str, Any]],
                 dims: Optional[Dict[str, Any]], save_warmup: bool,
                 states: Iterable[ChainState], warmup: Optional[List[Block]] = None,
                 kept: Optional[List[Block]] = None,
                 warmup_metric: Optional[List[NDArray[np.float64]]] = None,
                 warmup_divergence: Optional[List[NDArray[np.float64]]] = None,
                 kept_divergence: Optional[List[NDArray[np.float64]]] = None,
                 bounds: Optional[Tuple[NDArray[np.float64], NDArray[np.float64]]] = None,
                 keep_unconstrained: bool = False,
                 warmup_unconstrained: Optional[List[NDArray[np.float64]]] = None,
                 kept_unconstrained: Optional[List[NDArray[np.float64]]] = None) -> None:
        self.method = method
        self.settings = settings
        self.draws = draws
        self.tune = tune
        self.chains = chains
        self.seed_entropy = seed_entropy
        self.n_params = n_params
        self.var_names = var_names
        self.coords = coords
        self.dims = dims
        self.save_warmup = save_warmup
        # The form of the result (see choose_output), for this process only:
        # not part of the run's checkpoint.
        self.output = "inferencedata"
        self.states = list(states)
        # The rule of a run sampled to a precision (`_precision.Rule.record`).
        self.precision: Optional[str] = None
        # Chains that live in this process: their states are taken when
        # needed (sync_states) rather than after every chunk.
        self.live: List[Any] = [None] * chains
        self._stale = [False] * chains
        self._iteration = [int(s["iteration"]) for s in self.states]
        n_stats = len(_core.STAT_NAMES)
        empty: Callable[[], Block] = lambda: (  # noqa: E731
            np.empty((0, n_params)), np.empty((0, n_stats)))
        # Each chain's iterations as a list of chunks, joined only when read:
        # joining on every chunk would copy the whole history each time.
        self._warmup_parts: List[List[Block]] = [
            [b] for b in (warmup if warmup is not None else [empty() for _ in range(chains)])]
        self._kept_parts: List[List[Block]] = [
            [b] for b in (kept if kept is not None else [empty() for _ in range(chains)])]
        # With records_metric, each chain's inverse mass diagonal after each
        # of its warmup iterations, one row per warmup row.
        self.records_metric = records_warmup_metric(method, save_warmup)
        self._warmup_metric_parts: List[List[NDArray[np.float64]]] = [
            [m] for m in (warmup_metric if warmup_metric is not None
                          else [np.empty((0, n_params)) for _ in range(chains)])]
        self._divergent_col = _core.STAT_NAMES.index("diverging")
        self._n_divergent = sum(_n_divergent(b, self._divergent_col)
                                for parts in self._warmup_parts + self._kept_parts
                                for b in parts)
        # With records_divergence, where each divergence of each chain
        # started, one row per diverging iteration (warmup and kept apart),
        # in the order of the iterations; rows not given (a checkpoint
        # written before they were kept) are NaN, not known.
        self.records_divergence = records_divergence(method)
        self._divergence_parts: Dict[str, List[List[NDArray[np.float64]]]] = {}
        for part, given, blocks in (("warmup", warmup_divergence, self._warmup_parts),
                                    ("kept", kept_divergence, self._kept_parts)):
            if given is None:
                given = [np.full((_n_divergent(b[0], self._divergent_col)
                                  if self.records_divergence else 0, n_params), np.nan)
                         for b in blocks]
            self._divergence_parts[part] = [[d] for d in given]
        # Bounded runs: the bounds (lower, upper), which the chains' states
        # hold too; with keep_unconstrained, each chain's positions in the
        # unbounded space the chains move in, warmup and kept apart.
        self.bounds = bounds
        self.keep_unconstrained = bool(keep_unconstrained and bounds is not None)
        self._unconstrained_parts: Dict[str, List[List[NDArray[np.float64]]]] = {
            part: [[u] for u in (given_u if given_u is not None
                                 else [np.empty((0, n_params)) for _ in range(chains)])]
            for part, given_u in (("warmup", warmup_unconstrained),
                                  ("kept", kept_unconstrained))}

    @staticmethod
    def _joined(parts: List[Block]) -> Block:
        if len(parts) > 1:
            parts[:] = [(np.concatenate([p[0] for p in parts]),
                         np.concatenate([p[1] for p in parts]))]
        return parts[0]

    @property
    def warmup(self) -> List[Block]:
        """Each chain's warmup iterations: (draws, stats)."""
        return [self._joined(parts) for parts in self._warmup_parts]

    @property
    def kept(self) -> List[Block]:
        """Each chain's kept iterations: (draws, stats)."""
        return [self._joined(parts) for parts in self._kept_parts]

    @property
    def warmup_metric(self) -> List[NDArray[np.float64]]:
        """Each chain's inverse mass diagonals of its warmup iterations
        (empty unless records_metric)."""
        for parts in self._warmup_metric_parts:
            if len(parts) > 1:
                parts[:] = [np.concatenate(parts)]
        return [parts[0] for parts in self._warmup_metric_parts]

    def divergence(self, part: str) -> List[NDArray[np.float64]]:
        """Each chain's divergence starts of its "warmup" or "kept"
        iterations, one row per diverging one (empty unless
        records_divergence)."""
        for parts in self._divergence_parts[part]:
            if len(parts) > 1:
                parts[:] = [np.concatenate(parts)]
        return [parts[0] for parts in self._divergence_parts[part]]

    def unconstrained(self, part: str) -> List[NDArray[np.float64]]:
        """Each chain's unbounded positions of its "warmup" or "kept"
        iterations (empty unless keep_unconstrained)."""
        for parts in self._unconstrained_parts[part]:
            if len(parts) > 1:
                parts[:] = [np.concatenate(parts)]
        return [parts[0] for parts in self._unconstrained_parts[part]]

    def wants_metric(self, i: int) -> bool:
        """Whether chain i's next chunk is to report its metric rows."""
        return self.records_metric and self.n_done(i) < self.tune

    def n_done(self, i: int) -> int:
        return self._iteration[i]

    def remaining(self, i: int) -> int:
        return self.tune + self.draws - self.n_done(i)

    def _n_kept(self, i: int) -> int:
        return sum(len(p[0]) for p in self._kept_parts[i])

    def n_kept_min(self) -> int:
        return min(self._n_kept(i) for i in range(self.chains))

    def n_kept_max(self) -> int:
        return max(self._n_kept(i) for i in range(self.chains))

    def n_divergent(self) -> int:
        return self._n_divergent

    def add(self, res: ChunkResult) -> None:
        """Appends a chunk's iterations, split at the end of warmup."""
        i = res.chain
        first = self.n_done(i)
        n_warm = max(0, min(len(res.draws), self.tune - first))
        self._warmup_parts[i].append((res.draws[:n_warm], res.stats[:n_warm]))
        self._kept_parts[i].append((res.draws[n_warm:], res.stats[n_warm:]))
        if self.records_metric and n_warm > 0:
            self._warmup_metric_parts[i].append(
                res.metric[:n_warm] if res.metric is not None
                else np.full((n_warm, self.n_params), np.nan))
        if self.records_divergence:
            flags = res.stats[:, self._divergent_col] != 0
            rows = res.divergence if res.divergence is not None else np.full(
                (int(flags.sum()), self.n_params), np.nan)
            n_warm_rows = int(flags[:n_warm].sum())
            self._divergence_parts["warmup"][i].append(rows[:n_warm_rows])
            self._divergence_parts["kept"][i].append(rows[n_warm_rows:])
        if self.keep_unconstrained:
            rows_u = res.unconstrained if res.unconstrained is not None else np.full(
                res.draws.shape, np.nan)
            self._unconstrained_parts["warmup"][i].append(rows_u[:n_warm])
            self._unconstrained_parts["kept"][i].append(rows_u[n_warm:])
        self._n_divergent += _n_divergent((res.draws, res.stats), self._divergent_col)
        self._iteration[i] = first + len(res.draws)
        if res.live is not None:
            self.live[i] = res.live
        if res.state is not None:
            self.states[i] = res.state
            self._stale[i] = False
        else:
            self._stale[i] = True

    def restart(self, i: int, state: ChainState) -> None:
        """Starts chain i afresh from `state`, a chain that has not run."""
        self.states[i] = state
        self.live[i] = None
        self._stale[i] = False
        self._iteration[i] = int(state["iteration"])

    def adaptations(self) -> Optional[List[ChainState]]:
        """Each chain's adaptation (`_core.Chain.get_adaptation`), from its
        live chain where there is one, or None when some chain has none (a
        method without a metric, a chain that has not started). Call after
        `sync_states` has succeeded."""
        out = []
        for i, state in enumerate(self.states):
            chain = self.live[i]
            if chain is None:
                chain = _core.Chain.from_state(state)
            adapted = chain.get_adaptation()
            if not adapted:
                return None
            out.append(adapted)
        return out

    def forget_live(self, i: int) -> None:
        """Drops chain i's live object, which has run past what was recorded:
        its state must not be taken from it."""
        self.live[i] = None

    def sync_states(self) -> bool:
        """Brings the saved states up to the live chains; False when a chain
        is still running (a chunk given up on), whose state stays behind."""
        for i, chain in enumerate(self.live):
            if self._stale[i] and chain is not None:
                try:
                    self.states[i] = chain.get_state()
                except RuntimeError:
                    continue
                self._stale[i] = False
        return not any(self._stale)

    def config(self) -> Dict[str, Any]:
        config = {
            "method": self.method, "settings": _jsonable(self.settings), "draws": self.draws,
            "tune": self.tune, "chains": self.chains,
            "seed_entropy": _jsonable(self.seed_entropy), "n_params": self.n_params,
            "var_names": _jsonable(self.var_names), "coords": _jsonable(self.coords),
            "dims": _jsonable(self.dims), "save_warmup": self.save_warmup,
        }
        # Only for bounded runs, so that the config of any other is as it was.
        if self.bounds is not None:
            from ._bounds import to_config
            config["bounds"] = to_config(self.bounds)
            config["keep_unconstrained"] = self.keep_unconstrained
        return config


def _n_divergent(block: Block, col: int) -> int:
    return int(np.sum(block[1][:, col] != 0))


def _jsonable(value: Any) -> Any:
    if isinstance(value, dict):
        return {str(k): _jsonable(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_jsonable(v) for v in value]
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


def check_storable(run: RunRecord) -> None:
    """Refuses, with ValueError naming the argument and the entry, a run
    whose arguments a checkpoint cannot hold as they are: the file keeps them
    as JSON, so coordinates must be flat arrays of numbers or of text that
    read back equal (not objects, complex numbers, dates or nested lists)."""
    for d, values in (run.coords or {}).items():
        try:
            arr = np.asarray(values)
        except Exception as exc:  # noqa: B902 - any failure means unusable values
            raise ValueError("coords[%r] cannot be read as an array: %s." % (d, exc)) from exc
        readable = arr.ndim == 1 and arr.dtype.kind in "biufU"
        if readable:
            back = np.asarray(json.loads(json.dumps(_jsonable(arr))))
            readable = back.shape == arr.shape and bool(np.all(
                (back == arr) | (arr != arr) & (back != back)))
        if not readable:
            raise ValueError(
                "coords[%r] cannot be stored in a checkpoint: coordinates there must be a "
                "flat array of numbers or of strings, got %s values %r." % (
                    d, arr.dtype, values if arr.size <= 6 else "%r..." % (arr[:6].tolist(),)))
    for key, value in run.config().items():
        try:
            json.dumps(value)
        except (TypeError, ValueError) as exc:
            raise ValueError("%s cannot be stored in a checkpoint: %s." % (key, exc)) from exc


# ---------------------------------------------------------------------------
# Checkpoint files


def _padded(blocks: Sequence[NDArray[np.float64]], width: int) -> NDArray[np.float64]:
    n = max([len(b) for b in blocks] + [0])
    out = np.full((len(blocks), n, width), np.nan)
    for c, b in enumerate(blocks):
        out[c, :len(b)] = b
    return out


def _stack_ragged(values: Sequence[Any]) -> Tuple[NDArray[np.float64],
                                                  Optional[List[Optional[List[int]]]]]:
    """One array per chain (None where a chain lacks the field) stacked
    along a first axis. Chains' arrays may differ in shape (the rows a
    warmup holds, the rank of a metric, a vector beside a matrix): each is
    then padded with zeros to the largest, lower-dimensional ones taking
    trailing axes of length 1, and the second value lists every chain's own
    shape; it is None when all agree."""
    arrays: List[Optional[NDArray[np.float64]]] = [
        None if v is None else np.asarray(v, dtype=np.float64) for v in values]
    present = [a for a in arrays if a is not None]
    ndim = max(a.ndim for a in present)
    lifted: List[Optional[NDArray[np.float64]]] = [
        None if a is None else a.reshape(a.shape + (1,) * (ndim - a.ndim)) for a in arrays]
    shape = tuple(max(a.shape[k] for a in lifted if a is not None) for k in range(ndim))
    out = np.zeros((len(arrays),) + shape)
    for c, a in enumerate(lifted):
        if a is not None:
            index: List[Any] = [c]
            for length in np.shape(a):
                index.append(slice(0, int(length)))
            out[tuple(index)] = a
    if all(a.shape == present[0].shape for a in present):
        return out, None
    return out, [None if a is None else list(a.shape) for a in arrays]


# netCDF variables: name -> (dimensions, values).
Variables = Dict[str, Tuple[Tuple[str, ...], NDArray[Any]]]


def _state_variables(states: Sequence[ChainState]) -> Tuple[Variables, Dict[str, str]]:
    """The chains' states as variables, one per field, and their attributes.
    A chain that has not run yet has fewer fields than one that has: its
    missing fields hold a filler, and the attribute "missing" lists them;
    fields whose shapes differ between chains are padded, and the attribute
    "shapes" gives each chain's."""
    kinds: Dict[str, str] = {}
    missing: Dict[str, List[int]] = {}
    shapes: Dict[str, List[Optional[List[int]]]] = {}
    data: Variables = {}
    keys = list(dict.fromkeys(key for s in states for key in s))
    for key in keys:
        first = next(s[key] for s in states if key in s)
        absent = [c for c, s in enumerate(states) if key not in s]
        if absent:
            missing[key] = absent
        if isinstance(first, str):
            kinds[key] = "str"
            values = [s.get(key, "") for s in states]
            data[key] = (("chain",), np.array(values, dtype=object))
        elif isinstance(first, (bool, np.bool_)):
            kinds[key] = "bool"
            data[key] = (("chain",), np.array([s.get(key, False) for s in states], dtype=np.int8))
        elif isinstance(first, (int, np.integer)):
            kinds[key] = "int"
            data[key] = (("chain",), np.array([s.get(key, 0) for s in states], dtype=np.int64))
        elif isinstance(first, (float, np.floating)):
            kinds[key] = "float"
            data[key] = (("chain",),
                         np.array([s.get(key, np.nan) for s in states], dtype=np.float64))
        else:
            arr, ragged = _stack_ragged([s.get(key) for s in states])
            if ragged is not None:
                shapes[key] = ragged
            kinds[key] = "array"
            data[key] = (("chain",) + tuple("%s_dim_%d" % (key, k) for k in range(arr.ndim - 1)),
                         arr)
    attrs = {"kinds": json.dumps(kinds)}
    if missing:
        attrs["missing"] = json.dumps(missing)
    if shapes:
        attrs["shapes"] = json.dumps(shapes)
    return data, attrs


def _state_dataset(states: Sequence[ChainState]) -> "xarray.Dataset":
    """The chains' states as one dataset, as `_state_variables` lays them
    out."""
    data, attrs = _state_variables(states)
    dataset: xarray.Dataset = _import_xarray().Dataset(data, attrs=attrs)
    return dataset


def _write_group(group: Any, variables: Variables, attrs: Dict[str, Any]) -> None:
    """Writes variables and attributes into an open h5netcdf group as xarray
    writes a dataset: each dimension once, reals with NaN as fill value,
    text as variable-length UTF-8. (Through xarray, a checkpoint took about
    1.5 times as long to write: most of a write is per variable, and a
    run's state has dozens.)"""
    import h5py
    for dims, values in variables.values():
        for dim, size in zip(dims, values.shape):
            if dim not in group.dimensions:
                group.dimensions[dim] = size
    for name, (dims, values) in variables.items():
        if values.dtype == object:
            group.create_variable(name, dims, data=values, dtype=h5py.string_dtype())
        elif values.dtype.kind == "f":
            group.create_variable(name, dims, data=values, fillvalue=np.nan)
        else:
            group.create_variable(name, dims, data=values)
    for key, value in attrs.items():
        group.attrs[key] = value


def _states_from_arrays(values_of: Callable[[str], NDArray[Any]], n: int,
                        kinds: Dict[str, str], missing: Dict[str, List[int]],
                        shapes: Optional[Dict[str, List[Optional[List[int]]]]] = None
                        ) -> List[ChainState]:
    """The n chains' states from each field's values (chain first), which
    `values_of(field)` gives."""
    states: List[ChainState] = [{} for _ in range(n)]
    shapes = shapes or {}
    for key, kind in kinds.items():
        values = values_of(key)
        absent = set(missing.get(key, ()))
        own = shapes.get(key)
        for c in range(n):
            if c in absent:
                continue
            v = values[c]
            if kind == "str":
                v = str(v.decode() if isinstance(v, bytes) else v)
            elif kind == "bool":
                v = bool(v)
            elif kind == "int":
                v = int(v)
            elif kind == "float":
                v = float(v)
            else:
                v = np.array(v, dtype=np.float64)
                shape = None if own is None else own[c]
                if shape is not None:
                    index: Tuple[Any, ...] = (tuple(slice(0, k) for k in shape)
                                              + (0,) * (v.ndim - len(shape)))
                    v = np.array(v[index])
            states[c][key] = v
    return states


def write_checkpoint(path: PathLike, run: RunRecord) -> None:
    """Writes the whole run to `path` atomically."""
    import h5netcdf
    path = os.fspath(path)
    n_stats = len(_core.STAT_NAMES)
    chains: Variables = {
        "kept_draws": (("chain", "draw", "param"), _padded([k[0] for k in run.kept], run.n_params)),
        "kept_stats": (("chain", "draw", "stat"), _padded([k[1] for k in run.kept], n_stats)),
        "warmup_draws": (("chain", "warmup_draw", "param"),
                         _padded([w[0] for w in run.warmup], run.n_params)),
        "warmup_stats": (("chain", "warmup_draw", "stat"),
                         _padded([w[1] for w in run.warmup], n_stats)),
        "n_kept": (("chain",), np.array([len(k[0]) for k in run.kept], dtype=np.int64)),
        "n_warmup": (("chain",), np.array([len(w[0]) for w in run.warmup], dtype=np.int64)),
        "stat": (("stat",), np.array(_core.STAT_NAMES, dtype=object)),
    }
    if run.records_metric:
        chains[WARMUP_METRIC] = (("chain", "warmup_draw", "param"),
                                 _padded(run.warmup_metric, run.n_params))
    if run.records_divergence:
        for var, part in ((KEPT_DIVERGENCE, "kept"), (WARMUP_DIVERGENCE, "warmup")):
            chains[var] = (("chain", part + "_divergence", "param"),
                           _padded(run.divergence(part), run.n_params))
    if run.keep_unconstrained:
        for var, part, dim in ((KEPT_UNCONSTRAINED, "kept", "draw"),
                               (WARMUP_UNCONSTRAINED, "warmup", "warmup_draw")):
            chains[var] = (("chain", dim, "param"),
                           _padded(run.unconstrained(part), run.n_params))
    root: Dict[str, Any] = {"format": FORMAT_NAME, "format_version": FORMAT_VERSION,
                            "config": json.dumps(run.config())}
    if run.precision is not None:
        root[PRECISION_ATTR] = run.precision
    state, state_attrs = _state_variables(run.states)
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".%s." % os.path.basename(path), suffix=".tmp",
                               dir=directory)
    os.close(fd)
    try:
        with h5netcdf.File(tmp, "w") as f:
            _write_group(f, {}, root)
            _write_group(f.create_group("chains"), chains, {})
            _write_group(f.create_group("state"), state, state_attrs)
        with open(tmp, "rb+") as fh:
            os.fsync(fh.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def read_checkpoint(path: PathLike) -> RunRecord:
    """Reads a run written by `write_checkpoint`; anything else is refused
    with ValueError naming the file, before any of it is used: its counts,
    shapes and types are checked before its arrays are read, and every
    chain's state is restored (and so checked) by the engine."""
    import h5py
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError("no checkpoint file at %s" % path)
    try:
        config, kinds, missing, shapes = _filecheck.check_layout(path)
        # The layout is checked, so every variable is there with its shape
        # and type: read them as stored, straight from HDF5. (Through
        # xarray, resolving each variable's dimensions cost more than the
        # reading.)
        with h5py.File(path, "r") as f:
            chains = _variables(f["chains"])
            state = f["state"]
            states = _states_from_arrays(lambda key: state[key][()], config["chains"], kinds,
                                         missing, shapes)
            precision = _precision_record(f)
        n_kept = chains["n_kept"]
        n_warm = chains["n_warmup"]
        _filecheck.check_counts(config, n_kept, n_warm, (chains["kept_draws"].shape[1],
                                                         chains["warmup_draws"].shape[1]), states)
        divergence = _divergence_rows(chains, config, n_kept, n_warm)
        _filecheck.restore_chains(states, config["n_params"])
    except ValueError as exc:
        raise ValueError("%s is not a readable quorvel_chains checkpoint: %s."
                         % (path, str(exc).rstrip("."))) from exc
    except (OSError, KeyError, TypeError) as exc:
        raise ValueError("%s is not a readable quorvel_chains checkpoint (%s: %s)."
                         % (path, type(exc).__name__, exc)) from exc

    kept = [(chains["kept_draws"][c, :n_kept[c]], chains["kept_stats"][c, :n_kept[c]])
            for c in range(config["chains"])]
    warmup = [(chains["warmup_draws"][c, :n_warm[c]],
               chains["warmup_stats"][c, :n_warm[c]]) for c in range(config["chains"])]
    warmup_metric = None
    if records_warmup_metric(config["method"], config["save_warmup"]):
        warmup_metric = [chains[WARMUP_METRIC][c, :n_warm[c]]
                         for c in range(config["chains"])]
    bounds = None
    unconstrained: Dict[str, List[NDArray[np.float64]]] = {}
    if "bounds" in config:
        from ._bounds import from_config
        bounds = from_config(config["bounds"], config["n_params"])
        if config.get("keep_unconstrained"):
            for part, var, counts in (("kept", KEPT_UNCONSTRAINED, n_kept),
                                      ("warmup", WARMUP_UNCONSTRAINED, n_warm)):
                unconstrained[part] = [chains[var][c, :counts[c]]
                                       for c in range(config["chains"])]
    run = RunRecord(
        bounds=bounds, keep_unconstrained=bool(config.get("keep_unconstrained", False)),
        warmup_unconstrained=unconstrained.get("warmup"),
        kept_unconstrained=unconstrained.get("kept"),
        method=config["method"], settings=config["settings"], draws=config["draws"],
        tune=config["tune"], chains=config["chains"], seed_entropy=config["seed_entropy"],
        n_params=config["n_params"], var_names=config["var_names"], coords=config["coords"],
        dims=config["dims"], save_warmup=config["save_warmup"], states=states, warmup=warmup,
        kept=kept, warmup_metric=warmup_metric, warmup_divergence=divergence.get("warmup"),
        kept_divergence=divergence.get("kept"))
    run.precision = precision
    return run


def _variables(group: Any) -> Dict[str, NDArray[Any]]:
    """The values of an HDF5 group's netCDF variables (not its bare
    dimensions), by name."""
    return {key: item[()] for key, item in group.items() if not _filecheck._is_dimension(item)}


def _precision_record(f: Any) -> Optional[str]:
    """The precision rule of the open file `f`, checked, or None when it
    has none."""
    from . import _precision
    if PRECISION_ATTR not in f.attrs:
        return None
    raw = _filecheck._attr(f, PRECISION_ATTR)
    _precision.read_record(raw)
    return str(raw)


def _divergence_rows(chains: Dict[str, NDArray[Any]], config: Dict[str, Any],
                     n_kept: NDArray[np.int64], n_warm: NDArray[np.int64]
                     ) -> Dict[str, List[NDArray[np.float64]]]:
    """Each chain's divergence starts by part ("warmup", "kept"), one row
    per diverging iteration the file holds, for a run that records them and
    a file that has them (not those written before they were kept)."""
    if not records_divergence(config["method"]):
        return {}
    col = _core.STAT_NAMES.index("diverging")
    out: Dict[str, List[NDArray[np.float64]]] = {}
    for part, var, counts in (("kept", KEPT_DIVERGENCE, n_kept),
                              ("warmup", WARMUP_DIVERGENCE, n_warm)):
        if var not in chains:
            continue
        stats = chains[part + "_stats"]
        n_div = [int(np.sum(stats[c, :counts[c], col] != 0)) for c in range(config["chains"])]
        _filecheck.check_divergence_rows(var, chains[var].shape[1], n_div)
        out[part] = [chains[var][c, :n] for c, n in enumerate(n_div)]
    return out


# ---------------------------------------------------------------------------
# InferenceData


def _var_shapes(var_names: VarNames) -> List[Tuple[str, Tuple[int, ...]]]:
    """Each named variable's shape: a scalar for None or 1, a vector for an
    int, the given shape for a tuple or list."""
    assert isinstance(var_names, dict)
    shapes: List[Tuple[str, Tuple[int, ...]]] = []
    for name, shape in var_names.items():
        if isinstance(shape, (list, tuple)):
            shapes.append((name, tuple(int(k) for k in shape)))
        else:
            shapes.append((name, () if shape in (None, 1) else (int(shape),)))
    return shapes


def _split_vars(draws: NDArray[np.float64],
                var_names: VarNames) -> Dict[str, NDArray[np.float64]]:
    """(chain, draw, n_params) draws as ArviZ variables."""
    if var_names is None:
        return {"x": draws}
    if isinstance(var_names, dict):
        out: Dict[str, NDArray[np.float64]] = {}
        at = 0
        for name, shape in _var_shapes(var_names):
            size = int(np.prod(shape)) if shape else 1
            out[name] = draws[:, :, at:at + size].reshape(draws.shape[:2] + shape)
            at += size
        return out
    return {name: draws[:, :, k] for k, name in enumerate(var_names)}


# The dimensions ArviZ gives every variable itself.
RESERVED_DIMS = ("chain", "draw")


def _is_int(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _posterior_shapes(
        var_names: Union[Sequence[str], Dict[str, Any]]) -> List[Tuple[str, Tuple[int, ...]]]:
    """Each posterior variable's name and shape, the names and shapes checked
    first; ValueError naming var_names and the entry."""
    if isinstance(var_names, dict):
        for name, shape in var_names.items():
            dims = shape if isinstance(shape, (list, tuple)) else [shape]
            if shape is not None and not all(_is_int(k) and k >= 0 for k in dims):
                raise ValueError(
                    "var_names[%r] must be None, an integer >= 0 or a list of them (the "
                    "variable's shape), got %r." % (name, shape))
        names = list(var_names)
    elif isinstance(var_names, (list, tuple, np.ndarray)):
        names = list(var_names)
    else:
        raise ValueError("var_names must be None, a list of names or a dict name -> shape, "
                         "got %s." % type(var_names).__name__)
    seen = set()
    for name in names:
        if not isinstance(name, str):
            raise ValueError("var_names must name variables with strings, got %r (%s)."
                             % (name, type(name).__name__))
        if name in RESERVED_DIMS:
            raise ValueError("var_names: %r is a dimension every variable has; name the "
                             "variable otherwise." % name)
        if name in seen:
            raise ValueError("var_names names %r twice." % name)
        seen.add(name)
    if isinstance(var_names, dict):
        return _var_shapes(var_names)
    return [(name, ()) for name in names]


def check_var_names(var_names: VarNames, n_params: int, coords: Optional[Dict[str, Any]] = None,
                    dims: Optional[Dict[str, Any]] = None, method: Optional[str] = None) -> None:
    """Refuses names, coordinates and dimensions that do not describe exactly
    n_params parameters as `to_inference_data` builds them, with ValueError
    naming the argument and the entry. Too few names would drop parameters,
    and ArviZ drops or reorders variables without a word when a name clashes
    with a dimension; anything else it refuses only after the whole run."""
    shapes: List[Tuple[str, Tuple[int, ...]]]
    if var_names is None:
        shapes = [("x", (n_params,))]
    else:
        shapes = _posterior_shapes(var_names)
        total = sum(int(np.prod(shape)) if shape else 1 for _, shape in shapes)
        if total != n_params:
            raise ValueError("var_names describe %d parameters, but the point has %d."
                             % (total, n_params))
    if dims is not None and not isinstance(dims, dict):
        raise ValueError("dims must be None or a dict variable -> dimension names, got %s."
                         % type(dims).__name__)
    if coords is not None and not isinstance(coords, dict):
        raise ValueError("coords must be None or a dict dimension -> values, got %s."
                         % type(coords).__name__)
    dims = dims or {}
    coords = coords or {}
    shape_of = dict(shapes)
    # Each variable's dimensions as ArviZ names them: those given, then its
    # own defaults.
    var_dims: Dict[str, List[str]] = {}
    for name, given in dims.items():
        if name not in shape_of:
            raise ValueError("dims[%r]: there is no variable %r; the variables are %s."
                             % (name, name, ", ".join(map(repr, shape_of))))
        if not isinstance(given, (list, tuple)) or not all(isinstance(d, str) for d in given):
            raise ValueError("dims[%r] must be a list of dimension names, got %r."
                             % (name, given))
        if len(given) > len(shape_of[name]):
            raise ValueError("dims[%r] names %d dimensions, but %r has %d (shape %s)."
                             % (name, len(given), name, len(shape_of[name]), shape_of[name]))
        for d in given:
            if d in RESERVED_DIMS:
                raise ValueError("dims[%r]: %r is a dimension every variable has already."
                                 % (name, d))
        if len(set(given)) != len(given):
            raise ValueError("dims[%r] names a dimension twice: %r." % (name, given))
    length: Dict[str, Tuple[int, str]] = {}
    for name, shape in shapes:
        given = list(dims.get(name, []))
        var_dims[name] = given + ["%s_dim_%d" % (name, k) for k in range(len(given), len(shape))]
        for d, n in zip(var_dims[name], shape):
            if d in length and length[d][0] != n:
                raise ValueError("dims: dimension %r has length %d in %r but %d in %r."
                                 % (d, length[d][0], length[d][1], n, name))
            length.setdefault(d, (n, name))
    for d, (_, owner) in length.items():
        if d in shape_of:
            raise ValueError("var_names: %r is also a dimension of %r; ArviZ would drop the "
                             "variable." % (d, owner))
    for d, values in coords.items():
        if not isinstance(d, str):
            raise ValueError("coords must be keyed by dimension names, got %r." % (d,))
        if d in RESERVED_DIMS:
            raise ValueError("coords[%r]: ArviZ numbers chains and draws itself." % d)
        if d not in length:
            raise ValueError("coords[%r]: no variable has a dimension %r (ArviZ would drop "
                             "these coordinates); the dimensions are %s."
                             % (d, d, ", ".join(map(repr, length)) or "none"))
        try:
            arr = np.asarray(values)
        except Exception as exc:  # noqa: B902 - any failure means unusable values
            raise ValueError("coords[%r] cannot be read as an array: %s." % (d, exc)) from exc
        if arr.ndim != 1 or len(arr) != length[d][0]:
            raise ValueError("coords[%r] must be %d values (the length of the dimension in %r), "
                             "got an array of shape %s." % (d, length[d][0], length[d][1],
                                                            arr.shape))
    if var_names is None and not dims and not coords:
        # The default layout (one variable, ArviZ's own dimension names)
        # always builds: not worth a trial result on every call.
        return
    _check_layout(shapes, var_names, n_params, coords, dims, var_dims, method)


def _check_layout(shapes: List[Tuple[str, Tuple[int, ...]]], var_names: VarNames,
                      n_params: int, coords: Dict[str, Any], dims: Dict[str, Any],
                      var_dims: Dict[str, List[str]], method: Optional[str]) -> None:
    """Builds the groups of a one-draw run as `output_groups` would, so that
    whatever else ArviZ's layout refuses (a statistic given the dims of the
    variable of its name, say) is found before the run."""
    n_stats = len(_core.STAT_NAMES)
    stats = _stats_vars(np.zeros((1, 1, n_stats)), method) if method is not None else {}
    try:
        posterior = _dataset(_split_vars(np.zeros((1, 1, n_params)), var_names), coords, dims)
        _dataset(stats, coords, dims)
    except Exception as exc:  # noqa: B902 - whatever xarray raises, the run would end so
        raise ValueError("var_names, coords and dims do not describe the draws: ArviZ "
                         "refuses them (%s: %s)." % (type(exc).__name__, exc)) from exc
    for name, shape in shapes:
        var = posterior.data_vars.get(name)
        if var is None or var.shape != (1, 1) + shape or \
                list(var.dims) != list(RESERVED_DIMS) + var_dims[name]:
            raise ValueError("var_names, coords and dims do not describe the draws: ArviZ "
                             "does not keep %r as a variable of shape %s with dimensions %s."
                             % (name, shape, var_dims[name]))


def _stats_vars(stats: NDArray[np.float64], method: str) -> Dict[str, NDArray[Any]]:
    """The columns the method fills, under their ArviZ names (the core's)."""
    out: Dict[str, NDArray[Any]] = {}
    reported = _core.METHODS[method]["stats"]
    for col, (name, kind) in enumerate(zip(_core.STAT_NAMES, _core.STAT_KINDS)):
        if name in reported:
            out[name] = stats[:, :, col].astype(_STAT_DTYPES[kind])
    return out


def _dataset(data: Dict[str, NDArray[Any]], coords: Optional[Dict[str, Any]],
             dims: Optional[Dict[str, Any]],
             attrs: Optional[Dict[str, Any]] = None) -> "xarray.Dataset":
    """(chain, draw, ...) arrays as one group in ArviZ's layout: a variable's
    dimensions are "chain", "draw", those `dims` gives its name (in every
    group, statistics too), then "<name>_dim_<k>"; every dimension has a
    coordinate, the one `coords` gives or 0, 1, ..."""
    xr = _import_xarray()
    coords = coords or {}
    dims = dims or {}
    variables: Dict[str, Any] = {}
    for name, values in data.items():
        names = list(RESERVED_DIMS) + list(dims.get(name, []))
        names += ["%s_dim_%d" % (name, k) for k in range(len(names) - 2, values.ndim - 2)]
        own = {d: np.asarray(coords[d]) if d in coords else np.arange(n)
               for d, n in zip(names, values.shape)}
        variables[name] = xr.DataArray(values, dims=names, coords=own)
    dataset: xarray.Dataset = xr.Dataset(variables, attrs=attrs)
    return dataset


def _created_attrs() -> Dict[str, Any]:
    """The attributes ArviZ gives the groups it builds: when, and with which
    ArviZ (when one is installed)."""
    attrs = {"created_at": datetime.datetime.now(datetime.timezone.utc).isoformat()}
    version = _installed("arviz")
    if version is not None:
        attrs["arviz_version"] = version
    return attrs


# The forms of result `sample` returns.
OUTPUTS = ("inferencedata", "datatree")


def arviz_major() -> Optional[int]:
    """The major version of the installed ArviZ (read from its metadata, so
    that nothing is imported), or None without one."""
    version = _installed("arviz")
    if version is None:
        return None
    head = version.split(".", 1)[0]
    return int(head) if head.isdigit() else None


def has_datatree() -> bool:
    """Whether the installed xarray has `xarray.DataTree` (2024.10 and later)."""
    return hasattr(_import_xarray(), "DataTree")


def choose_output(output: Optional[str]) -> str:
    """The form of result to return for the `output` argument: by default a
    DataTree with ArviZ 1 or later, or without ArviZ, and an InferenceData
    with an earlier ArviZ. Refused before the run, with ValueError for an
    unknown value and ImportError for a form this installation cannot build."""
    if output is not None and output not in OUTPUTS:
        raise ValueError("output must be None, 'inferencedata' or 'datatree', got %r."
                         % (output,))
    major = arviz_major()
    if output is None:
        output = "inferencedata" if major is not None and major < 1 else "datatree"
        if output == "datatree" and not has_datatree():
            raise ImportError(
                "sample's result needs ArviZ before 1.0 for an InferenceData (pip install "
                "'arviz<1') or xarray 2024.10 or later for a DataTree (xarray %s is installed)."
                % _installed("xarray"))
    if output == "datatree" and not has_datatree():
        raise ImportError(
            "output='datatree' needs xarray.DataTree, in xarray 2024.10 and later (Python 3.10 "
            "and later): xarray %s is installed. Upgrade it (pip install 'xarray>=2024.10') or "
            "use output='inferencedata'." % _installed("xarray"))
    if output == "inferencedata" and (major is None or major >= 1):
        raise ImportError(
            "output='inferencedata' needs ArviZ before 1.0 (pip install 'arviz<1'), %s. Use "
            "output='datatree'." % ("which is not installed" if major is None else
                                    "but ArviZ %s is installed, whose results are DataTrees"
                                    % _installed("arviz")))
    return output


def _posterior_arrays(run: RunRecord, blocks: List[Block], n: int) -> Dict[str, NDArray[Any]]:
    """The first n draws of each chain's `blocks`, as the posterior's
    variables."""
    return _split_vars(np.stack([b[0][:n] for b in blocks]), run.var_names)


def output_groups(run: RunRecord) -> Dict[str, "xarray.Dataset"]:
    """The run's groups by name, in order: "posterior" and "sample_stats",
    with save_warmup "warmup_posterior" and "warmup_sample_stats", and for
    methods that adapt a metric "adaptation" (each chain's final position,
    step size and metric, for `sample(warm_start=...)`). The same groups
    make an InferenceData and a DataTree."""
    n = run.n_kept_min()
    attrs = {"sampler": "quorvel_chains", "method": run.method, "tune": run.tune,
             "seed_entropy": str(run.seed_entropy)}
    created = dict(_created_attrs(), **attrs)
    parts = [("", run.kept, n)]
    if run.save_warmup:
        parts.append(("warmup_", run.warmup, min(len(w[0]) for w in run.warmup)))
    groups: Dict[str, xarray.Dataset] = {}
    for prefix, blocks, length in parts:
        groups[prefix + "posterior"] = _dataset(
            _posterior_arrays(run, blocks, length), run.coords, run.dims, created)
        stats = _stats_vars(np.stack([b[1][:length] for b in blocks]), run.method)
        if prefix and run.records_metric:
            stats["inv_metric_diag"] = np.stack([w[:length] for w in run.warmup_metric])
        groups[prefix + "sample_stats"] = _dataset(stats, run.coords, run.dims, created)
    if run.records_divergence:
        # Beside the statistics built above, so that the flat coordinates'
        # dimension meets none of the caller's coords and dims.
        xr = _import_xarray()
        labels = flat_labels(run.var_names, run.n_params)
        for prefix, _, length in parts:
            groups[prefix + "sample_stats"][DIVERGENCE_STAT] = xr.DataArray(
                divergence_starts(run, "warmup" if prefix else "kept", length),
                dims=("chain", "draw", DIVERGENCE_DIM), coords={DIVERGENCE_DIM: labels})
    if run.keep_unconstrained:
        # A bounded run's kept draws in the space the chains moved in.
        groups[UNCONSTRAINED_GROUP] = _dataset(
            _split_vars(np.stack([u[:n] for u in run.unconstrained("kept")]), run.var_names),
            run.coords, run.dims, created)
    if not run.sync_states():
        return groups
    # Each chain's final step size and inverse mass matrix (flattened when
    # dense), as the warmup left them: netCDF attributes hold 1-D values.
    stats_attrs = groups["sample_stats"].attrs
    if all("step_size" in s for s in run.states):
        stats_attrs["final_step_size"] = np.array([float(s["step_size"]) for s in run.states])
    if all("metric" in s for s in run.states):
        # The kind each chain's warmup ended with ("identity", "diag",
        # "dense", ...), as its state names it.
        stats_attrs["metric_kind"] = [str(s["metric"]) for s in run.states]
    if all("inv_metric" in s for s in run.states):
        for c, s in enumerate(run.states):
            stats_attrs["inv_mass_matrix_chain_%d" % c] = np.ravel(_inv_mass_shown(s))
    adaptations = run.adaptations()
    if adaptations is not None:
        groups[ADAPTATION_GROUP] = _state_dataset(adaptations)
    return groups


def to_inference_data(run: RunRecord) -> "arviz.InferenceData":
    """The run as an `arviz.InferenceData` (ArviZ before 1.0)."""
    az = _import_arviz()
    groups = output_groups(run)
    with warnings.catch_warnings():
        # Some ArviZ versions warn of a group outside their own scheme.
        warnings.simplefilter("ignore")
        idata: arviz.InferenceData = az.InferenceData(save_warmup=run.save_warmup, **groups)
    return idata


def to_datatree(run: RunRecord) -> "DataTree":
    """The run as an `xarray.DataTree`: a child node per group, the root
    empty."""
    xr = _import_xarray()
    tree: DataTree = xr.DataTree.from_dict(output_groups(run))
    return tree


def to_output(run: RunRecord, output: str) -> "Output":
    """The run in the form `choose_output` chose."""
    return to_datatree(run) if output == "datatree" else to_inference_data(run)


def _datatree_type() -> Any:
    xr = sys.modules.get("xarray")
    return getattr(xr, "DataTree", None) if xr is not None else None


def result_kind(result: Any) -> Optional[str]:
    """"DataTree" or "InferenceData" for a result `sample` can have
    returned (or one read back from netCDF); None for anything else."""
    tree = _datatree_type()
    if tree is not None and isinstance(result, tree):
        return "DataTree"
    if callable(getattr(result, "groups", None)) and hasattr(result, "__getitem__"):
        return "InferenceData"
    return None


def result_group(result: Any, name: str) -> "Optional[xarray.Dataset]":
    """Group `name` of an InferenceData or DataTree, None when it has none."""
    if result_kind(result) == "DataTree":
        if name not in result.children:
            return None
        dataset: xarray.Dataset = result[name].to_dataset()
        return dataset
    return result[name] if name in result.groups() else None


def divergence_starts(run: RunRecord, part: str, n: int) -> NDArray[np.float64]:
    """(chain, draw, n_params): where each of the first n "warmup" or "kept"
    iterations of each chain diverged, NaN where it did not."""
    col = _core.STAT_NAMES.index("diverging")
    blocks = run.kept if part == "kept" else run.warmup
    out = np.full((run.chains, n, run.n_params), np.nan)
    for c, (block, rows) in enumerate(zip(blocks, run.divergence(part))):
        flags = block[1][:n, col] != 0
        out[c, flags] = rows[:int(flags.sum())]
    return out


def flat_labels(var_names: VarNames, n_params: int) -> List[str]:
    """A name for each entry of the flat parameter vector: the variable's
    name, with its index when it is not a scalar ("x[3]", "theta[1,2]")."""
    if var_names is None:
        return ["x[%d]" % k for k in range(n_params)]
    if not isinstance(var_names, dict):
        return [str(name) for name in var_names]
    labels: List[str] = []
    for name, shape in _var_shapes(var_names):
        if not shape:
            labels.append(name)
            continue
        labels.extend("%s[%s]" % (name, ",".join(map(str, index)))
                      for index in np.ndindex(*shape))
    return labels


def _inv_mass_shown(state: ChainState) -> NDArray[np.float64]:
    """A chain's inverse mass matrix as the statistics show it: a diagonal
    or a dense matrix as saved; for a low-rank metric, whose full matrix may
    be too large to keep, its diagonal (the adaptation group has its
    parts)."""
    inv = np.asarray(state["inv_metric"], dtype=np.float64)
    if state.get("metric") != "low_rank":
        return inv
    vectors = np.asarray(state["inv_metric_vectors"], dtype=np.float64)
    values = np.asarray(state["inv_metric_values"], dtype=np.float64)
    return inv * (1.0 + (vectors ** 2) @ (values - 1.0))


# Each chain's final position, step size and metric, for `sample(warm_start=...)`.
ADAPTATION_GROUP = "adaptation"


def read_adaptations(result: "Output") -> Optional[List[ChainState]]:
    """The adaptations `output_groups` stored in an InferenceData or a
    DataTree, also after a netCDF round trip; None when there are none."""
    ds = result_group(result, ADAPTATION_GROUP)
    if ds is None:
        return None
    kinds = _filecheck.parse_json(ds.attrs.get("kinds"), "the adaptation's kinds")
    missing = _filecheck.parse_json(ds.attrs.get("missing", "{}"), "the adaptation's missing")
    shapes = _filecheck.parse_json(ds.attrs.get("shapes", "{}"), "the adaptation's shapes")
    return _states_from_arrays(lambda key: ds[key].values, ds.sizes["chain"], kinds, missing,
                               shapes)
