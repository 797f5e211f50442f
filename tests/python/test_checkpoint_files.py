"""Checkpoint files that are not good checkpoints: damaged, crafted or of
another run. `resume` refuses each with ValueError naming the file (and
the field or chain), before any chain runs."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import h5netcdf
import h5py
import numpy as np
import pytest
import xarray

import quorvel_chains

from conftest import GAUSS_2D

ENGINE = "h5netcdf"


def make_run(path, method="nuts", draws=20, tune=40, **settings):
    quorvel_chains.sample(GAUSS_2D.log_density, GAUSS_2D.grad_log_density, init=np.zeros(2),
                          draws=draws, tune=tune, chains=2, method=method, seed=3,
                          progress=False, cores=1, checkpoint=path, **settings)
    return path


class Parts:
    """A checkpoint as editable parts: the root attributes with the config
    parsed, and the chains and state groups as xarray datasets."""

    def __init__(self, path):
        with xarray.open_dataset(path, engine=ENGINE) as ds:
            self.attrs = dict(ds.attrs)
        self.config = json.loads(self.attrs["config"])
        with xarray.open_dataset(path, group="chains", engine=ENGINE) as ds:
            self.chains = ds.load()
        with xarray.open_dataset(path, group="state", engine=ENGINE) as ds:
            self.state = ds.load()
        # Variables of the chains group declared with a shape and no data:
        # name -> (dims, sizes).
        self.declared = {}

    def set_state(self, key, values):
        """Every chain's field `key`, as an array with the chain first."""
        values = np.asarray(values)
        dims = ("chain",) + tuple("%s_dim_%d" % (key, k) for k in range(values.ndim - 1))
        self.state = self.state.drop_vars(key).assign({key: (dims, values)})

    def set_chains(self, key, values, dims):
        self.chains = self.chains.drop_vars(key).assign({key: (dims, values)})

    def write(self, path):
        attrs = dict(self.attrs)
        if "config" in attrs and isinstance(self.config, dict):
            attrs["config"] = json.dumps(self.config)
        xarray.Dataset(attrs=attrs).to_netcdf(path, mode="w", engine=ENGINE)
        chains = self.chains.drop_vars([k for k in self.declared if k in self.chains])
        chains.to_netcdf(path, mode="a", group="chains", engine=ENGINE)
        with h5netcdf.File(path, "a") as f:
            group = f["chains"]
            for name, (dims, sizes) in self.declared.items():
                for dim, size in zip(dims, sizes):
                    if dim not in group.dimensions:
                        group.dimensions[dim] = size
                group.create_variable(name, dims, dtype=np.float64)
        self.state.to_netcdf(path, mode="a", group="state", engine=ENGINE)
        return path


def crafted(source, path, edit):
    """A copy of the checkpoint at `source`, rewritten with edit(Parts)."""
    parts = Parts(source)
    edit(parts)
    return parts.write(path)


def edited(source, path, edit):
    """A copy of the checkpoint at `source`, edited in place with
    edit(h5py.File): quicker than rewriting, for values and attributes."""
    shutil.copyfile(source, path)
    with h5py.File(path, "r+") as f:
        edit(f)
    return path


def edit_config(edit):
    """An in-place edit of the parsed config."""
    def apply(f):
        config = json.loads(f.attrs["config"])
        edit(config)
        f.attrs["config"] = json.dumps(config)
    return apply


def refusal(path, *named, target=GAUSS_2D, **kwargs):
    """resume's ValueError, checked to name the file and each of `named`."""
    with pytest.raises(ValueError) as info:
        quorvel_chains.resume(path, target.log_density, target.grad_log_density,
                              progress=False, cores=1, **kwargs)
    message = str(info.value)
    for text in (os.fspath(path),) + named:
        assert text in message, message
    return message


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """One finished run's checkpoint per mass matrix of the NUTS, and one
    of HMC, made once."""
    base = tmp_path_factory.mktemp("runs")
    out = {mm: make_run(base / ("nuts-%s.nc" % mm), mass_matrix=mm)
           for mm in ("diag", "dense", "grad-diag")}
    out["hmc"] = make_run(base / "hmc.nc", method="hmc")
    return out


# ---------------------------------------------------------------------------
# The chain states


@pytest.mark.parametrize("run_name", ["dense", "grad-diag", "hmc"])
def test_xarray_reads_a_checkpoint_as_resume_does(runs, run_name):
    # The package writes and reads its files with h5netcdf and h5py, not
    # through xarray: the file must still be the netCDF a user opens with
    # xarray, holding the same values.
    from quorvel_chains import _store
    record = _store.read_checkpoint(runs[run_name])
    with xarray.open_dataset(runs[run_name], engine=ENGINE) as ds:
        assert ds.attrs["format"] == "quorvel_chains checkpoint"
        assert json.loads(ds.attrs["config"]) == record.config()
    with xarray.open_dataset(runs[run_name], group="chains", engine=ENGINE) as ds:
        assert list(ds["stat"].values) == list(quorvel_chains._core.STAT_NAMES)
        for c, (draws, stats) in enumerate(record.kept):
            n = int(ds["n_kept"][c])
            np.testing.assert_array_equal(ds["kept_draws"].values[c, :n], draws)
            np.testing.assert_array_equal(ds["kept_stats"].values[c, :n], stats)
        for c, (draws, stats) in enumerate(record.warmup):
            n = int(ds["n_warmup"][c])
            np.testing.assert_array_equal(ds["warmup_draws"].values[c, :n], draws)
    with xarray.open_dataset(runs[run_name], group="state", engine=ENGINE) as ds:
        states = _store._states_from_arrays(
            lambda key: ds[key].values, ds.sizes["chain"], json.loads(ds.attrs["kinds"]),
            json.loads(ds.attrs.get("missing", "{}")), json.loads(ds.attrs.get("shapes", "{}")))
    assert [sorted(s) for s in states] == [sorted(s) for s in record.states]
    for got, want in zip(states, record.states):
        for key, value in want.items():
            np.testing.assert_array_equal(got[key], value, err_msg=key)


@pytest.mark.parametrize("run_name, field", [
    ("diag", "window_draw_mean"),
    ("diag", "window_draw_m2"),
    ("grad-diag", "window_grad_mean"),
    ("grad-diag", "window_grad_m2"),
    ("dense", "window_draw_mean"),
])
@pytest.mark.parametrize("length, named", [
    (1, "shape (2, 1) for 2 chains of 2 parameters"),  # by the file's own counts
    (0, "chain 0: Chain state: field"),                # by the engine's restore
])
def test_a_warmup_accumulator_shorter_than_the_chain_is_refused(runs, tmp_path, run_name,
                                                                 field, length, named):
    # Read unchecked, the warmup's updates wrote past its end.
    def shorten(p):
        p.set_state(field, p.state[field].values[:, :length])

    path = crafted(runs[run_name], tmp_path / "short.nc", shorten)
    refusal(path, field, named)


def test_a_dense_accumulator_of_another_shape_is_refused(runs, tmp_path):
    path = crafted(runs["dense"], tmp_path / "m2.nc", lambda p: p.set_state(
        "window_draw_m2_dense", np.zeros((2, 2, 2))[:, :1, :1]))
    refusal(path, "window_draw_m2_dense")


@pytest.mark.parametrize("field, value, named", [
    ("step_size", np.nan, "positive finite"),
    ("step_size", 0.0, "positive finite"),
    ("step_size", np.inf, "positive finite"),
    ("log_density", np.nan, "not finite"),
    ("log_density", -np.inf, "not finite"),
    ("pos", [np.nan, 0.0], "not finite"),
    ("gradient", [np.inf, 0.0], "not finite"),
    ("da_mu", np.nan, "not finite"),
    ("warmup_done", 3, "expected 40"),
])
def test_a_state_a_chain_could_not_reach_is_refused(runs, tmp_path, field, value, named):
    # A frozen chain or one that writes past its buffers, with no error,
    # until these were checked at restore.
    def edit(f):
        data = f["state"][field]
        data[()] = np.broadcast_to(np.asarray(value, dtype=data.dtype), data.shape)

    path = edited(runs["diag"], tmp_path / "state.nc", edit)
    refusal(path, "chain 0", field, named)


def test_the_state_and_the_draws_must_agree(runs, tmp_path):
    def behind(f):
        f["state/iteration"][()] = f["state/iteration"][()] - 5

    refusal(edited(runs["hmc"], tmp_path / "behind.nc", behind), "iteration")


# ---------------------------------------------------------------------------
# The arrays


@pytest.mark.parametrize("edit, named", [
    # 4.8 GB of draws, declared with no data: refused before anything is read.
    (lambda p: p.declared.update(kept_draws=(("chain", "huge", "param"), (2, 10**8, 2))),
     "kept_draws"),
    # ... and with the counts of the file raised to match.
    (lambda p: (p.declared.update(kept_draws=(("chain", "draw", "param"), (2, 10**8, 2)),
                                  kept_stats=(("chain", "draw", "stat"), (2, 10**8, 9))),
                p.config.update(draws=10**8)), "holds"),
    (lambda p: p.declared.update(warmup_stats=(("chain", "warmup_draw", "s"), (2, 40, 3))),
     "warmup_stats"),
    (lambda p: p.set_chains("kept_draws", p.chains["kept_draws"].values[:, :, :1],
                            ("chain", "draw", "one")), "kept_draws"),
    (lambda p: p.chains.__setitem__("n_kept", p.chains["n_kept"].astype(float)), "n_kept"),
    (lambda p: p.chains.__setitem__("n_kept", p.chains["n_kept"] + 1), "n_kept"),
    (lambda p: p.chains.__setitem__("n_warmup", -p.chains["n_warmup"]), "n_warmup"),
    (lambda p: p.chains.__setitem__("kept_draws", p.chains["kept_draws"].astype(str)),
     "kept_draws"),
    (lambda p: p.chains.__setitem__("extra", p.chains["n_kept"]), "extra"),
    (lambda p: setattr(p, "chains", p.chains.drop_vars("kept_stats")), "kept_stats"),
    (lambda p: p.set_state("x0", np.zeros((2, 3))), "x0"),
    (lambda p: p.set_state("pos", np.zeros(2)), "pos"),
    (lambda p: setattr(p, "state", p.state.drop_vars("rng")), "rng"),
    (lambda p: p.set_state("rng", np.array([1, 2])), "rng"),
    (lambda p: p.state.attrs.update(kinds=json.dumps({"pos": "matrix"})), "kinds"),
    # Where divergences started: both variables or neither, as many rows as
    # the statistics flag divergences, no more than the iterations.
    (lambda p: setattr(p, "chains", p.chains.drop_vars("warmup_divergence_start")),
     "chains/warmup_divergence_start is missing"),
    (lambda p: p.set_chains("kept_divergence_start", np.zeros((2, 3, 2)),
                            ("chain", "kept_divergence", "param")), "kept_divergence_start"),
    # (No divergences: the rows' dimension, of length 0, was unlimited.)
    (lambda p: (p.chains.encoding.pop("unlimited_dims", None), p.declared.update(
        kept_divergence_start=(("chain", "rows", "param"), (2, 10**8, 2)))),
     "kept_divergence_start"),
    (lambda p: p.set_chains("warmup_divergence_start", np.zeros((2, 0, 3)),
                            ("chain", "warmup_divergence", "three")), "warmup_divergence_start"),
], ids=["declared-huge", "declared-huge-counts-too", "declared-stats", "fewer-params",
        "float-counts", "counts-past-the-arrays", "negative-counts", "text-draws",
        "extra-variable", "missing-variable", "x0-too-long", "pos-scalar", "missing-field",
        "rng-number", "kinds", "divergence-one-of-two", "divergence-rows-unflagged",
        "divergence-declared-huge", "divergence-other-width"])
def test_arrays_are_checked_against_the_counts_before_they_are_read(runs, tmp_path, edit,
                                                                    named):
    refusal(crafted(runs["diag"], tmp_path / "arrays.nc", edit), named)


# ---------------------------------------------------------------------------
# The config


@pytest.mark.parametrize("edit, named", [
    (lambda c: c.pop("tune"), "'tune'"),
    (lambda c: c.update(chains="2"), "'chains'"),
    (lambda c: c.update(chains=0), "'chains'"),
    (lambda c: c.update(draws=-5), "'draws'"),
    (lambda c: c.update(n_params=2.0), "'n_params'"),
    (lambda c: c.update(save_warmup="no"), "'save_warmup'"),
    (lambda c: c.update(method="gibbs"), "'method'"),
    (lambda c: c.update(method=["nuts"]), "'method'"),
    (lambda c: c.update(settings=[1, 2]), "'settings'"),
    (lambda c: c["settings"].update(n_leap=4), "'n_leap'"),
    (lambda c: c["settings"].update(max_tree_depth="ten"), "'max_tree_depth'"),
    (lambda c: c["settings"].update(target_accept={"a": [1]}), "'target_accept'"),
    (lambda c: c.update(seed_entropy={"x": 1}), "'seed_entropy'"),
    (lambda c: c.update(var_names=["a"]), "'var_names'"),
    (lambda c: c.update(var_names={"a": [[1]]}), "'var_names'"),
    (lambda c: c.update(var_names=7), "'var_names'"),
    (lambda c: c.update(coords={"x_dim_0": [1, 2, 3]}), "'coords'"),
    (lambda c: c.update(coords={"d": [[1]]}), "'coords'"),
    (lambda c: c.update(dims={"y": ["d"]}), "'dims'"),
    (lambda c: c.update(dims={"x": "d"}), "'dims'"),
    (lambda c: c.update(extra=1), "'extra'"),
], ids=lambda v: None if callable(v) else v)
def test_crafted_configs_are_refused_naming_the_field(runs, tmp_path, edit, named):
    refusal(edited(runs["diag"], tmp_path / "config.nc", edit_config(edit)), named)


@pytest.mark.parametrize("text, named", [
    ("[" * 100000 + "]" * 100000, "nested"),
    ('{"method": ' * 5000 + "1" + "}" * 5000, "nested"),
    ("{not json", "not JSON"),
    ("[1, 2]", "JSON object"),
], ids=["deep-list", "deep-object", "not-json", "a-list"])
def test_config_text_that_is_not_a_config_is_refused(runs, tmp_path, text, named):
    def edit(f):
        f.attrs["config"] = text

    refusal(edited(runs["diag"], tmp_path / "text.nc", edit), "config", named)


def test_attributes_of_another_kind_are_refused(runs, tmp_path):
    for key, value, named in [("format_version", "1", "format version"),
                              ("format", np.array([b"a", b"b"]), "format marker"),
                              ("config", np.arange(3), "config")]:
        path = edited(runs["diag"], tmp_path / ("%s.nc" % key),
                      lambda f: f.attrs.__setitem__(key, value))
        refusal(path, named)


# ---------------------------------------------------------------------------
# The target


class Shifted:
    """The run's Gaussian moved a little: the same length, another target."""
    mean = GAUSS_2D.mean + 0.01

    @staticmethod
    def log_density(x):
        return GAUSS_2D.log_density(x - 0.01)

    @staticmethod
    def grad_log_density(x):
        return GAUSS_2D.grad_log_density(x - 0.01)


@pytest.mark.parametrize("run_name", ["diag", "hmc"])
def test_resume_refuses_another_target_unless_told_to_go_on(runs, tmp_path, run_name):
    path = tmp_path / "run.nc"
    path.write_bytes(runs[run_name].read_bytes())
    before = path.read_bytes()
    refusal(path, "chain 0", "check_target=False", target=Shifted, draws=30)
    assert path.read_bytes() == before
    idata = quorvel_chains.resume(path, Shifted.log_density, Shifted.grad_log_density,
                                  draws=30, progress=False, cores=1, check_target=False)
    assert idata.posterior["x"].shape == (2, 30, 2)


def test_the_target_check_costs_one_value_call_per_chain(runs, tmp_path):
    calls = []

    def log_density(x):
        calls.append(1)
        return GAUSS_2D.log_density(x)

    def grad(x):
        raise AssertionError("the check asks for the value only")

    path = tmp_path / "run.nc"
    path.write_bytes(runs["hmc"].read_bytes())
    quorvel_chains.resume(path, log_density, grad, progress=False, cores=1, checkpoint=None)
    assert len(calls) == 2


def test_errors_of_a_missing_file_name_it(tmp_path):
    path = tmp_path / "none.nc"
    with pytest.raises(FileNotFoundError, match=str(path)):
        quorvel_chains.resume(path, GAUSS_2D.log_density, GAUSS_2D.grad_log_density)


# ---------------------------------------------------------------------------
# Fuzz: mutated checkpoints give ValueError naming the file, never a crash,
# a hang or a run.

FUZZ = textwrap.dedent(r"""
    import json, os, shutil, sys, warnings
    import h5py
    import numpy as np
    import quorvel_chains

    base, n_cases, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sources = sys.argv[4:]
    rng = np.random.default_rng(seed)
    warnings.simplefilter("ignore")
    JUNK = [np.nan, np.inf, -np.inf, 0.0, -1.0, 1e308, 2**62, -(2**62), 7, "x", [1, 2], {"a": []},
            None, True]

    def junk():
        return JUNK[rng.integers(len(JUNK))]

    def variables(f):
        out = []
        for group in ("chains", "state"):
            for key, item in f[group].items():
                if "_Netcdf4Coordinates" in item.attrs or "CLASS" not in item.attrs:
                    out.append(group + "/" + key)
        return out

    def recreate(f, name, shape=None, dtype=None, data=None):
        del f[name]
        f.create_dataset(name, shape=shape, dtype=dtype, data=data)

    def mutate_variable(f, name):
        d = f[name]
        # Mostly values and lengths, which reach the engine's restore.
        kind = rng.choice(6, p=[0.4, 0.25, 0.1, 0.1, 0.05, 0.1])
        numeric = d.dtype.kind in "fiu"
        if kind == 0 and numeric and d.size:         # one value: NaN, inf, huge, ...
            values = d[()]
            v = junk()
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                values = values.astype(float) if not np.isfinite(v) else values
                try:
                    values.flat[rng.integers(values.size)] = v
                except OverflowError:
                    values = values.astype(float)
                    values.flat[0] = v
                recreate(f, name, data=values) if values.dtype != d.dtype else d.__setitem__((), values)
        elif kind == 1 and d.ndim:                   # resized, to empty sometimes
            axis = int(rng.integers(d.ndim))
            shape = list(d.shape)
            axis = max(axis, min(1, d.ndim - 1)) if rng.integers(2) else axis
            shape[axis] = int(rng.choice([0, 0, 1, max(shape[axis] - 1, 0), shape[axis] + 1]))
            recreate(f, name, data=rng.normal(size=shape) if numeric else np.zeros(shape))
        elif kind == 2:                              # retyped
            values = d[()]
            if numeric:
                data = values.astype(str).astype(object) if rng.integers(2) else (
                    values.astype(np.int64) if d.dtype.kind == "f" else values.astype(float))
                recreate(f, name, data=data if data.dtype != object else data.astype("S"))
            else:
                recreate(f, name, data=np.zeros(d.shape))
        elif kind == 3:                              # dropped
            del f[name]
        elif kind == 4:                              # declared huge, no data
            recreate(f, name, shape=(2, int(10 ** rng.integers(4, 9))) + d.shape[2:],
                     dtype=d.dtype if numeric else float)
        else:                                        # another number of dimensions
            values = d[()]
            recreate(f, name, data=values[..., None] if values.ndim < 3 else values[..., 0])

    def mutate_attrs(f):
        kind = rng.integers(4)
        if kind == 0:                                # a config field changed or dropped
            config = json.loads(f.attrs["config"])
            key = list(config)[rng.integers(len(config))]
            v = junk()
            if rng.integers(3) == 0:
                del config[key]
            elif isinstance(config[key], dict) and config[key] and rng.integers(2):
                config[key][list(config[key])[rng.integers(len(config[key]))]] = v
            elif not (key == "draws" and isinstance(v, int) and v >= config["draws"]):
                # (more draws would be a good file of an unfinished run)
                config[key] = v if not (isinstance(v, float) and not np.isfinite(v)) else None
            f.attrs["config"] = json.dumps(config)
        elif kind == 1:                              # an attribute corrupted
            key = ["format", "format_version", "config"][rng.integers(3)]
            f.attrs[key] = [json.dumps(junk()), "{", "[" * 5000, 99, np.arange(2),
                            b"\xff\xfe"][rng.integers(6)]
        elif kind == 2:                              # the state's kinds
            kinds = json.loads(f["state"].attrs["kinds"])
            key = list(kinds)[rng.integers(len(kinds))]
            if rng.integers(2):
                del kinds[key]
            else:
                kinds[key] = ["str", "bool", "int", "float", "array", "list"][rng.integers(6)]
            f["state"].attrs["kinds"] = json.dumps(kinds)
        else:
            del f.attrs[["format", "format_version", "config"][rng.integers(3)]]

    calls = [0]

    class Started(Exception):
        pass

    # The runs' target (conftest.GAUSS_2D), as it computes it.
    MEAN = np.array([1.0, -2.0])
    PREC = np.linalg.inv(np.array([[1.0, 0.8], [0.8, 2.0]]))

    def log_density(x):
        # The target check calls the value once per chain (2); more is a run.
        calls[0] += 1
        if calls[0] > 2:
            raise Started("a run started")
        d = x - MEAN
        return -0.5 * d @ PREC @ d

    def grad(x):
        raise Started("a run started")

    outcomes = {}
    for case in range(n_cases):
        path = os.path.join(base, "case%d.nc" % case)
        shutil.copyfile(sources[case % len(sources)], path)
        with h5py.File(path, "r+") as f:
            for _ in range(int(rng.integers(1, 3))):
                try:
                    if rng.integers(4) == 0:
                        mutate_attrs(f)
                    else:
                        names = variables(f)
                        mutate_variable(f, names[rng.integers(len(names))])
                except (IndexError, KeyError, TypeError, ValueError):
                    pass  # a mutation that does not apply to this file
        calls[0] = 0
        try:
            quorvel_chains.resume(path, log_density, grad, progress=False, cores=1,
                                  checkpoint=None)
            outcome = "accepted"
        except (ValueError, OSError) as exc:
            if path not in str(exc):
                print("case %d: %s without the file: %s" % (case, type(exc).__name__, exc))
                sys.exit(1)
            outcome = "refused"
        except Started:
            print("case %d: a run started" % case)
            sys.exit(1)
        if calls[0] > 2:
            print("case %d: a run started" % case)
            sys.exit(1)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        os.unlink(path)
    print(json.dumps(outcomes))
""")


def test_fuzzed_checkpoints_are_refused_or_harmless(tmp_path):
    # Finished runs of each kind of state: nothing is left to run, so a
    # target call beyond the target check means a run started. The fuzz runs
    # in a child process, so that a crash fails the test instead of ending
    # pytest; it is seeded, so a failure reproduces.
    sources = [str(make_run(tmp_path / ("%s-%s.nc" % (m, mm)), method=m, draws=5, tune=30,
                            **({"mass_matrix": mm} if mm else {})))
               for m, mm in [("nuts", "diag"), ("nuts", "dense"), ("nuts", "grad-diag"),
                             ("automala", None), ("nuts-slice", None), ("rwmh", None)]]
    script = tmp_path / "fuzz.py"
    script.write_text(FUZZ)
    proc = subprocess.run([sys.executable, str(script), str(tmp_path), "250", "20261219"]
                          + sources, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    outcomes = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcomes.get("refused", 0) > 150, outcomes
