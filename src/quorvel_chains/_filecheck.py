"""Checks of a checkpoint file before anything in it is used.

A checkpoint may come from elsewhere, be damaged, or be crafted: every
count, type and shape it states is checked against the others before any
array is read (a file can declare gigabytes it does not hold), and every
chain's state is restored by the engine, which checks its fields, before a
run starts. A failed check raises ValueError saying what is wrong;
`read_checkpoint` adds the file's name.
"""
import json
import math
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _core
from ._run import ChainState, Target
from ._compiled import CompiledTarget

# Nesting the config's JSON may have: deeper is not a file this package
# wrote, and would exhaust the parser's recursion.
MAX_JSON_DEPTH = 32
# How much smaller than its values an array's stored bytes may be: zlib,
# the strongest filter netCDF files use, packs at most about 1000 to 1.
MAX_PACKING = 1024
# The relative difference between a chain's saved log density and the
# target's value at its position below which they are the same target.
TARGET_RTOL = 1e-9

# Kinds of the state's fields, as the writer records them.
_STATE_KINDS = ("str", "bool", "int", "float", "array")
_CONFIG_KEYS = ("method", "settings", "draws", "tune", "chains", "seed_entropy", "n_params",
                "var_names", "coords", "dims", "save_warmup")
# In the configs of bounded runs only.
_OPTIONAL_CONFIG_KEYS = ("bounds", "keep_unconstrained")


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _is_real(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _count(config: Mapping[str, Any], key: str, minimum: int = 0) -> int:
    value = config[key]
    if not _is_int(value) or value < minimum:
        raise ValueError("config field %r must be an integer >= %d, got %r"
                         % (key, minimum, value))
    return int(value)


def _depth(text: str) -> int:
    """The deepest nesting of brackets in JSON text, outside strings."""
    depth = deepest = 0
    in_string = escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            deepest = max(deepest, depth)
        elif ch in "]}":
            depth -= 1
    return deepest


def parse_json(text: Any, what: str) -> Any:
    if not isinstance(text, str):
        raise ValueError("attribute %r is not text" % what)
    if _depth(text) > MAX_JSON_DEPTH:
        raise ValueError("attribute %r is nested deeper than %d levels" % (what, MAX_JSON_DEPTH))
    try:
        return json.loads(text)
    except json.JSONDecodeError as exc:
        raise ValueError("attribute %r is not JSON (%s)" % (what, exc)) from exc


def _check_setting(method: str, name: str, kind: str, value: Any) -> None:
    ok = {
        "real": _is_real(value) and math.isfinite(value),
        "count": _is_int(value) and value >= 0,
        "text": isinstance(value, str),
        "matrix": isinstance(value, list) and all(
            isinstance(row, list) and len(row) == len(value)
            and all(_is_real(v) for v in row) for row in value),
    }[kind]
    if not ok:
        raise ValueError("config setting %r of method %r must be a %s, got %r"
                         % (name, method, {"real": "finite number", "count": "count >= 0",
                                           "text": "text", "matrix": "square matrix"}[kind],
                            value))


def _var_shapes(var_names: Any, n_params: int) -> List[Tuple[str, Tuple[int, ...]]]:
    """Each variable's shape, with var_names checked to describe n_params
    parameters."""
    if var_names is None:
        return [("x", (n_params,))]
    if isinstance(var_names, list):
        if not all(isinstance(v, str) for v in var_names) or len(set(var_names)) != len(var_names):
            raise ValueError("config field 'var_names' must be distinct names, got %r"
                             % (var_names,))
        shapes: List[Tuple[str, Tuple[int, ...]]] = [(v, ()) for v in var_names]
    elif isinstance(var_names, dict):
        shapes = []
        for name, shape in var_names.items():
            if shape is None or shape == 1:
                dims: Tuple[int, ...] = ()
            elif _is_int(shape) and shape >= 0:
                dims = (shape,)
            elif isinstance(shape, list) and all(_is_int(k) and k >= 0 for k in shape):
                dims = tuple(shape)
            else:
                raise ValueError("config field 'var_names' gives %r the shape %r" % (name, shape))
            shapes.append((name, dims))
    else:
        raise ValueError("config field 'var_names' must be None, a list or a dict, got %r"
                         % (var_names,))
    total = sum(math.prod(s) for _, s in shapes)
    if total != n_params:
        raise ValueError("config field 'var_names' describes %d parameters, not %d"
                         % (total, n_params))
    return shapes


def _check_names(config: Mapping[str, Any], n_params: int) -> None:
    """var_names, coords and dims, so that ArviZ takes them at the end."""
    shapes = _var_shapes(config["var_names"], n_params)
    coords = config["coords"]
    dims = config["dims"]
    if coords is not None and not (
            isinstance(coords, dict) and all(
                isinstance(v, list) and all(isinstance(c, (str, int, float)) for c in v)
                for v in coords.values())):
        raise ValueError("config field 'coords' must be None or lists of values by "
                         "dimension, got %r" % (coords,))
    if dims is not None and not (isinstance(dims, dict) and all(
            isinstance(v, list) and all(isinstance(d, str) for d in v) for v in dims.values())):
        raise ValueError("config field 'dims' must be None or lists of dimension names by "
                         "variable, got %r" % (dims,))
    coords = coords or {}
    dims = dims or {}
    known = dict(shapes)
    for name in dims:
        if name not in known or len(dims[name]) > len(known[name]):
            raise ValueError("config field 'dims' names %r, which is not a variable of that "
                             "many dimensions" % (name,))
    sizes: Dict[str, int] = {"chain": config["chains"], "draw": config["draws"]}
    for name, shape in shapes:
        given = dims.get(name, [])
        for k, size in enumerate(shape):
            sizes[given[k] if k < len(given) else "%s_dim_%d" % (name, k)] = size
    for dim, values in coords.items():
        if dim in sizes and len(values) != sizes[dim]:
            raise ValueError("config field 'coords' gives %d values for dimension %r of size %d"
                             % (len(values), dim, sizes[dim]))


def check_config(config: Any) -> Dict[str, Any]:
    """The run's config (the file's `config` attribute, parsed), checked."""
    if not isinstance(config, dict):
        raise ValueError("attribute 'config' is not a JSON object")
    missing = [k for k in _CONFIG_KEYS if k not in config]
    extra = sorted(set(config) - set(_CONFIG_KEYS) - set(_OPTIONAL_CONFIG_KEYS))
    if missing or extra:
        raise ValueError("attribute 'config' %s" % "; ".join(
            (["lacks %s" % ", ".join(map(repr, missing))] if missing else [])
            + (["has unknown fields %s" % ", ".join(map(repr, extra))] if extra else [])))
    method = config["method"]
    if not isinstance(method, str) or method not in _core.METHODS:
        raise ValueError("config field 'method' must be one of %s, got %r"
                         % (", ".join(map(repr, _core.METHODS)), method))
    for key in ("draws", "tune"):
        _count(config, key)
    _count(config, "chains", 1)
    n_params = _count(config, "n_params", 1)
    settings = config["settings"]
    if not isinstance(settings, dict):
        raise ValueError("config field 'settings' must be a JSON object, got %r" % (settings,))
    kinds: Dict[str, str] = _core.METHODS[method]["kinds"]
    for name, value in settings.items():
        if name not in kinds:
            raise ValueError("config setting %r is not one method %r takes (%s)"
                             % (name, method, ", ".join(kinds)))
        _check_setting(method, name, kinds[name], value)
    entropy = config["seed_entropy"]
    if not (entropy is None or (_is_int(entropy) and entropy >= 0) or (
            isinstance(entropy, list) and all(_is_int(e) and e >= 0 for e in entropy))):
        raise ValueError("config field 'seed_entropy' must be None or integers >= 0, got %r"
                         % (entropy,))
    if not isinstance(config["save_warmup"], bool):
        raise ValueError("config field 'save_warmup' must be true or false, got %r"
                         % (config["save_warmup"],))
    _check_names(config, n_params)
    if "bounds" in config:
        from ._bounds import from_config
        from_config(config["bounds"], n_params)
        if not isinstance(config.get("keep_unconstrained"), bool):
            raise ValueError("config field 'keep_unconstrained' must be true or false, got %r"
                             % (config.get("keep_unconstrained"),))
    elif "keep_unconstrained" in config:
        raise ValueError("config field 'keep_unconstrained' is there without 'bounds'")
    return config


# ---------------------------------------------------------------------------
# The arrays, before any is read


def _dataset_bytes(dset: Any) -> int:
    return int(np.prod(dset.shape, dtype=np.float64)) * int(dset.dtype.itemsize)


def _check_dataset(dset: Any, what: str, shape: Sequence[int], kind: str) -> None:
    """A dataset of the given shape and dtype kind ("f" real, "i" integer,
    "s" text) whose stored bytes could hold its values."""
    if tuple(dset.shape) != tuple(shape):
        raise ValueError("%s has shape %s, expected %s" % (what, tuple(dset.shape), tuple(shape)))
    import h5py
    if kind == "s":
        ok = h5py.check_string_dtype(dset.dtype) is not None
    else:
        ok = dset.dtype.kind == kind or (kind == "i" and dset.dtype.kind == "u")
    if not ok:
        raise ValueError("%s has dtype %s" % (what, dset.dtype))
    # A dataset declared without its data reads as fill values of any size.
    size = _dataset_bytes(dset)
    stored = dset.id.get_storage_size()
    if size > 0 and (stored == 0 or size > MAX_PACKING * stored + (1 << 20)):
        raise ValueError("%s declares %d bytes of values but the file holds %d of them"
                         % (what, size, stored))


def _is_dimension(dset: Any) -> bool:
    cls = dset.attrs.get("CLASS")
    return isinstance(cls, bytes) and cls == b"DIMENSION_SCALE" and "_Netcdf4Coordinates" not in dset.attrs


def _attr(obj: Any, name: str) -> Any:
    """An attribute as a plain value: netCDF stores numbers as 1-element
    arrays, text as str or bytes."""
    value = obj.attrs.get(name)
    if isinstance(value, np.ndarray) and value.shape == (1,):
        value = value[0]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, bytes):
        value = value.decode("utf-8", errors="replace")
    return value


def _group(f: Any, name: str) -> Any:
    import h5py
    group = f.get(name)
    if not isinstance(group, h5py.Group):
        raise ValueError("it has no group %r" % name)
    return group


def _check_group(group: Any, name: str, expected: Dict[str, Tuple[Tuple[int, ...], str]],
                 dimensions: Dict[str, int]) -> None:
    """Every variable of the group as expected, and no other; dimensions of
    the sizes the variables give them."""
    import h5py
    for key, (shape, kind) in expected.items():
        if not isinstance(group.get(key), h5py.Dataset):
            raise ValueError("%s/%s is missing" % (name, key))
        _check_dataset(group[key], "%s/%s" % (name, key), shape, kind)
    for key in group:
        item = group[key]
        what = "%s/%s" % (name, key)
        if key in expected:
            continue
        if not (isinstance(item, h5py.Dataset) and _is_dimension(item) and key in dimensions):
            raise ValueError("%s is not a variable of a checkpoint" % what)
        if item.shape != (dimensions[key],):
            raise ValueError("dimension %s has size %s, expected %d"
                             % (what, item.shape, dimensions[key]))


Shapes = Dict[str, List[Optional[List[int]]]]

# State fields whose lengths are not the chain's dimension, with the most
# each axis may hold.
_BOUNDED_EXTENTS = {
    "gw_draws": ("tune", "n_params"),
    "gw_grads": ("tune", "n_params"),
    "inv_metric_vectors": ("n_params", "n_params"),
    "inv_metric_values": ("n_params",),
}


def check_layout(path: str) -> Tuple[Dict[str, Any], Dict[str, str], Dict[str, List[int]], Shapes]:
    """The file's marker, config and array shapes, from its metadata only:
    (the config, the kinds of the state's fields, the fields each chain that
    had not run yet lacks, each chain's own shape of the fields whose shapes
    differ between chains)."""
    import h5py
    from ._store import (FORMAT_NAME, FORMAT_VERSION, KEPT_DIVERGENCE, KEPT_UNCONSTRAINED,
                         WARMUP_DIVERGENCE, WARMUP_METRIC, WARMUP_UNCONSTRAINED,
                         records_divergence, records_warmup_metric)
    with h5py.File(path, "r") as f:
        marker = _attr(f, "format")
        if not (isinstance(marker, str) and marker == FORMAT_NAME):
            raise ValueError("it has no quorvel_chains format marker")
        version = _attr(f, "format_version")
        if not (_is_int(version) and version == FORMAT_VERSION):
            raise ValueError("format version %r is not %d" % (version, FORMAT_VERSION))
        config = check_config(parse_json(_attr(f, "config"), "config"))
        chains = _group(f, "chains")
        state = _group(f, "state")

        n_chains, n_params = config["chains"], config["n_params"]
        n_stats = len(_core.STAT_NAMES)
        padded = {}
        for var, dim, most in (("kept_draws", "draw", "draws"),
                               ("warmup_draws", "warmup_draw", "tune")):
            dset = chains.get(var)
            if not isinstance(dset, h5py.Dataset) or len(dset.shape) != 3:
                raise ValueError("chains/%s is missing or not 3-D" % var)
            padded[dim] = int(dset.shape[1])
            if padded[dim] > config[most]:
                raise ValueError("chains/%s has %d iterations per chain, more than the %d of "
                                 "%r" % (var, padded[dim], config[most], most))
        n_kept, n_warm = padded["draw"], padded["warmup_draw"]
        arrays = {
            "kept_draws": ((n_chains, n_kept, n_params), "f"),
            "kept_stats": ((n_chains, n_kept, n_stats), "f"),
            "warmup_draws": ((n_chains, n_warm, n_params), "f"),
            "warmup_stats": ((n_chains, n_warm, n_stats), "f"),
            "n_kept": ((n_chains,), "i"),
            "n_warmup": ((n_chains,), "i"),
            "stat": ((n_stats,), "s"),
        }
        if records_warmup_metric(config["method"], config["save_warmup"]):
            arrays[WARMUP_METRIC] = ((n_chains, n_warm, n_params), "f")
        if config.get("keep_unconstrained"):
            arrays[KEPT_UNCONSTRAINED] = ((n_chains, n_kept, n_params), "f")
            arrays[WARMUP_UNCONSTRAINED] = ((n_chains, n_warm, n_params), "f")
        dimensions = {"chain": n_chains, "draw": n_kept, "warmup_draw": n_warm,
                      "param": n_params}
        # Where divergences started, one row per diverging iteration: in
        # every file of a method that can diverge but those written before
        # they were kept, which hold neither variable.
        divergence: Dict[str, Tuple[str, int]] = {
            KEPT_DIVERGENCE: ("kept_divergence", n_kept),
            WARMUP_DIVERGENCE: ("warmup_divergence", n_warm)}
        present = [var for var in divergence if var in chains]
        if present and records_divergence(config["method"]):
            for var, (dim, limit) in divergence.items():
                dset = chains.get(var)
                if not isinstance(dset, h5py.Dataset) or len(dset.shape) != 3:
                    raise ValueError("chains/%s is missing or not 3-D (chains/%s is there)"
                                     % (var, present[0]))
                rows = int(dset.shape[1])
                if rows > limit:
                    raise ValueError("chains/%s has %d rows per chain, more than the %d "
                                     "iterations the file holds" % (var, rows, limit))
                arrays[var] = ((n_chains, rows, n_params), "f")
                dimensions[dim] = rows
        _check_group(chains, "chains", arrays, dimensions)

        kinds = parse_json(_attr(state, "kinds"), "state kinds")
        if not (isinstance(kinds, dict)
                and all(isinstance(k, str) and v in _STATE_KINDS for k, v in kinds.items())):
            raise ValueError("the state's 'kinds' attribute is not field -> kind")
        missing: Dict[str, List[int]] = {}
        if state.attrs.get("missing") is not None:
            missing = parse_json(_attr(state, "missing"), "state missing")
            if not (isinstance(missing, dict) and all(
                    k in kinds and isinstance(v, list)
                    and all(type(c) is int and 0 <= c < n_chains for c in v)
                    for k, v in missing.items())):
                raise ValueError("the state's 'missing' attribute is not field -> chains")
        expected: Dict[str, Tuple[Tuple[int, ...], str]] = {}
        dimensions = {"chain": n_chains}
        for key, kind in kinds.items():
            if kind != "array":
                expected[key] = ((n_chains,), {"str": "s", "bool": "i", "int": "i",
                                               "float": "f"}[kind])
                continue
            dset = state.get(key)
            if not isinstance(dset, h5py.Dataset):
                raise ValueError("state/%s is missing" % key)
            # Vectors and matrices of the chain's dimension, or empty; the
            # draws a warmup keeps and a low-rank metric's parts, at most
            # as long as the warmup or the dimension.
            extent = tuple(dset.shape[1:])
            bounds = _BOUNDED_EXTENTS.get(key)
            if bounds is None:
                ok = all(k in (0, n_params) for k in extent)
            else:
                limits = [config["tune"] if b == "tune" else n_params for b in bounds]
                ok = len(extent) == len(limits) and all(k <= m for k, m in zip(extent, limits))
            if not (1 <= len(extent) <= 2 and ok):
                raise ValueError("state/%s has shape %s for %d chains of %d parameters"
                                 % (key, tuple(dset.shape), n_chains, n_params))
            expected[key] = ((n_chains,) + extent, "f")
            for k, size in enumerate(extent):
                dimensions["%s_dim_%d" % (key, k)] = size
        _check_group(state, "state", expected, dimensions)
        shapes: Shapes = {}
        if state.attrs.get("shapes") is not None:
            shapes = parse_json(_attr(state, "shapes"), "state shapes")

            def fits(key: str, shape: Any) -> bool:
                extent = expected[key][0][1:]
                return shape is None or (
                    isinstance(shape, list) and len(shape) <= len(extent)
                    and all(type(k) is int and 0 <= k <= e for k, e in zip(shape, extent)))
            if not (isinstance(shapes, dict) and all(
                    kinds.get(k) == "array" and isinstance(v, list) and len(v) == n_chains
                    and all(fits(k, shape) for shape in v)
                    for k, v in shapes.items())):
                raise ValueError("the state's 'shapes' attribute is not field -> each chain's "
                                 "shape within the stored one")
    return config, kinds, missing, shapes


# ---------------------------------------------------------------------------
# The values read


def check_counts(config: Mapping[str, Any], n_kept: "NDArray[np.int64]",
                 n_warmup: "NDArray[np.int64]",
                 padded: Tuple[int, int], states: Sequence[ChainState]) -> None:
    """Each chain's iterations: as many as its state has done, warmup first,
    within the run's and the arrays' lengths."""
    draws, tune = config["draws"], config["tune"]
    for name, counts, most, width in (("n_kept", n_kept, draws, padded[0]),
                                      ("n_warmup", n_warmup, tune, padded[1])):
        if np.any(counts < 0) or np.any(counts > most) or (
                len(counts) and int(counts.max()) != width):
            raise ValueError("chains/%s is %s, for arrays of %d iterations and a run of %d"
                             % (name, counts.tolist(), width, most))
    for c, state in enumerate(states):
        iteration = state.get("iteration")
        done = int(n_kept[c]) + int(n_warmup[c])
        if not _is_int(iteration) or iteration != done or int(n_warmup[c]) != min(done, tune):
            raise ValueError("chain %d: the state is at iteration %r, but the file holds %d "
                             "warmup and %d kept iterations of it"
                             % (c, iteration, int(n_warmup[c]), int(n_kept[c])))
        for key in ("method", "tune"):
            if state.get(key) != config[key]:
                raise ValueError("chain %d: the state's %s is %r, the run's %r"
                                 % (c, key, state.get(key), config[key]))
        _check_state_bounds(c, config, state)


def _check_state_bounds(c: int, config: Mapping[str, Any], state: ChainState) -> None:
    """A chain's bounds are the run's: none in both, or the same."""
    if "bounds" not in config:
        if "lower_bounds" in state or "upper_bounds" in state:
            raise ValueError("chain %d: the state has bounds, the run none" % c)
        return
    from ._bounds import from_config
    lower, upper = from_config(config["bounds"], config["n_params"])
    for key, want in (("lower_bounds", lower), ("upper_bounds", upper)):
        got = state.get(key)
        if got is None or np.shape(got) != want.shape or not np.array_equal(
                np.asarray(got, dtype=float), want):
            raise ValueError("chain %d: the state's %s is %r, the run's %r"
                             % (c, key, got, want.tolist()))


def check_divergence_rows(var: str, rows: int, n_divergent: Sequence[int]) -> None:
    """A divergence variable padded to the most divergences of a chain."""
    if rows != max(list(n_divergent) + [0]):
        raise ValueError("chains/%s holds %d rows per chain, but the chains' statistics flag "
                         "%s diverging iterations" % (var, rows, list(n_divergent)))


def restore_chains(states: Sequence[ChainState], n_params: int) -> List[_core.Chain]:
    """Every chain restored by the engine, which checks its state's fields."""
    chains = []
    for c, state in enumerate(states):
        try:
            chain = _core.Chain.from_state(state)
        except (ValueError, TypeError) as exc:
            raise ValueError("chain %d: %s" % (c, exc)) from exc
        if chain.n_params != n_params:
            raise ValueError("chain %d: the state has %d parameters, the run %d"
                             % (c, chain.n_params, n_params))
        chains.append(chain)
    return chains


def check_target(path: str, states: Sequence[ChainState], target: Target) -> None:
    """Refuses a target other than the run's: at each chain's saved position
    (one value-only call) it must give the log density saved there."""
    native = target._native if isinstance(target, CompiledTarget) else target
    for c, state in enumerate(states):
        both: Optional[Tuple[float, float]] = _core.Chain.from_state(state).recheck_log_density(
            native)
        if both is None:
            continue
        saved, now = both
        if not abs(now - saved) <= TARGET_RTOL * max(1.0, abs(saved)):
            raise ValueError(
                "%s: chain %d was saved where the log density is %r, but the target given "
                "gives %r there; it is not the run's target (pass check_target=False to "
                "continue with it anyway)." % (path, c, saved, now))
