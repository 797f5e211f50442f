"""The forms of `sample`'s result: an `arviz.InferenceData` or an
`xarray.DataTree` holding the same groups, the choice between them, and
runs that go on from either."""
import numpy as np
import pytest
import xarray

import quorvel_chains
from quorvel_chains import _store

from conftest import GAUSS_2D, same_run, std_normal, std_normal_grad

needs_datatree = pytest.mark.skipif(not _store.has_datatree(),
                                    reason="this xarray has no DataTree")
major = _store.arviz_major()
needs_inference_data = pytest.mark.skipif(major is None or major >= 1,
                                          reason="InferenceData needs ArviZ before 1.0")


def fused(x):
    return GAUSS_2D.log_density(x), GAUSS_2D.grad_log_density(x)


def run(**kwargs):
    args = dict(init=np.zeros(2), draws=40, tune=60, chains=2, seed=3, progress=False,
                cores=1, fused=True)
    args.update(kwargs)
    return quorvel_chains.sample(fused, **args)


def groups(result):
    """Group name -> dataset of either form."""
    if isinstance(result, getattr(xarray, "DataTree", ())):
        return {name: node.to_dataset() for name, node in result.children.items()}
    return {name: result[name] for name in result.groups()}


def bare(dataset):
    """A dataset without its attributes."""
    dataset = dataset.copy()
    dataset.attrs = {}
    return dataset


def assert_same_groups(a, b):
    """The same groups, each with the same variables, values (bit for bit),
    dims, coords, dtypes and attributes, but for the time each was made
    (and the groups' order: an InferenceData puts its warmup groups last)."""
    a, b = groups(a), groups(b)
    assert sorted(a) == sorted(b)
    for name in a:
        xarray.testing.assert_identical(bare(a[name]), bare(b[name]))
        for var in a[name].variables:
            kinds = {a[name][var].dtype, b[name][var].dtype}
            # Text may come back from a file as fixed-width strings.
            assert len(kinds) == 1 or {k.kind for k in kinds} <= set("OU"), (name, var, kinds)
        own = [{k: v for k, v in ds.attrs.items() if k != "created_at"}
               for ds in (a[name], b[name])]
        assert sorted(own[0]) == sorted(own[1]), name
        for key in own[0]:
            np.testing.assert_array_equal(np.asarray(own[0][key]), np.asarray(own[1][key]),
                                          err_msg="%s.attrs[%r]" % (name, key))


# Layouts that exercise every group: named and shaped variables with dims
# and coords, the warmup groups with their metric rows, the divergence
# starts, the adaptation; and a method with neither of the last two.
LAYOUTS = {
    "nuts": dict(grad_log_density=std_normal_grad, init=np.zeros(5),
                 var_names={"a": None, "b": (2, 2)}, dims={"b": ["k"]},
                 coords={"k": ["p", "q"]}),
    "rwmh": dict(method="rwmh", init=np.zeros(2), var_names=["u", "v"]),
}


def layout_run(layout, output):
    return quorvel_chains.sample(std_normal, draws=30, tune=40, chains=3, seed=11,
                                 progress=False, cores=1, save_warmup=True, output=output,
                                 **LAYOUTS[layout])


@needs_datatree
@needs_inference_data
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_a_datatree_holds_the_inference_data_groups(layout):
    tree = layout_run(layout, output="datatree")
    idata = layout_run(layout, output="inferencedata")
    assert isinstance(tree, xarray.DataTree)
    assert not tree.ds.data_vars
    assert_same_groups(tree, idata)
    expected = {"posterior", "sample_stats", "warmup_posterior", "warmup_sample_stats"}
    if layout == "nuts":
        expected |= {"adaptation"}
        assert tree["warmup_sample_stats"]["inv_metric_diag"].shape == (3, 40, 5)
        assert tree["sample_stats"]["divergence_start"].dims == ("chain", "draw", "param")
        assert tree["posterior"]["b"].dims == ("chain", "draw", "k", "b_dim_1")
    assert set(tree.children) == expected


@needs_datatree
def test_a_datatree_round_trips_through_netcdf_and_starts_a_warm_run(tmp_path):
    tree = run(output="datatree", save_warmup=True)
    path = tmp_path / "tree.nc"
    tree.to_netcdf(path, engine="h5netcdf")
    with xarray.open_datatree(path, engine="h5netcdf") as back:
        back.load()
        assert_same_groups(tree, back)
        assert tree["posterior"].attrs["created_at"] == back["posterior"].attrs["created_at"]
        assert _store.read_adaptations(back) is not None
        # Starting from the tree read back is starting from the one returned,
        # and from the InferenceData of the same run.
        warm = run(warm_start=back, tune=0, draws=30, chains=3, output="datatree")
    same_run(warm, run(warm_start=tree, tune=0, draws=30, chains=3, output="datatree"))
    if major is not None and major < 1:
        idata = run(output="inferencedata", save_warmup=True)
        same_run(warm, run(warm_start=idata, tune=0, draws=30, chains=3, output="datatree"))
    np.testing.assert_array_equal(warm["sample_stats"]["step_size"].values[:, 0],
                                  tree["adaptation"]["step_size"].values[[0, 1, 0]])


@needs_datatree
def test_a_datatree_without_adaptation_is_refused_as_a_warm_start():
    tree = run(method="mala", output="datatree")
    with pytest.raises(ValueError, match="the DataTree has no 'adaptation' group.*'mala' here"):
        run(warm_start=tree)


@needs_datatree
def test_resume_returns_a_datatree_of_the_whole_run(tmp_path):
    path = tmp_path / "run.nc"
    run(draws=20, checkpoint=path, output="datatree")
    resumed = quorvel_chains.resume(path, fused, fused=True, draws=40, progress=False,
                                    cores=1, output="datatree")
    assert isinstance(resumed, xarray.DataTree)
    assert_same_groups(resumed, run(output="datatree"))


# (output asked, ArviZ's major version or None, whether xarray has a
# DataTree) -> the form chosen, or the error and its message.
CHOICES = [
    (None, 0, True, "inferencedata"),
    (None, 1, True, "datatree"),
    (None, None, True, "datatree"),
    (None, 0, False, "inferencedata"),
    ("datatree", 0, True, "datatree"),
    ("inferencedata", 0, True, "inferencedata"),
    (None, None, False, (ImportError, r"ArviZ before 1\.0 .*'arviz<1'.*xarray 2024\.10")),
    ("datatree", 0, False, (ImportError, r"output='datatree' needs xarray\.DataTree.*"
                                         r"'xarray>=2024\.10'.*output='inferencedata'")),
    ("inferencedata", 1, True, (ImportError, r"'arviz<1'.*ArviZ 9\.9 is installed.*"
                                             r"output='datatree'")),
    ("inferencedata", None, True, (ImportError, r"'arviz<1'.*not installed")),
    ("DataTree", 0, True, (ValueError, r"output must be None, 'inferencedata' or "
                                       r"'datatree', got 'DataTree'")),
]


@pytest.mark.parametrize("output,arviz_major,datatree,expected", CHOICES)
def test_the_output_form_is_chosen_by_what_is_installed(monkeypatch, output, arviz_major,
                                                        datatree, expected):
    monkeypatch.setattr(_store, "arviz_major", lambda: arviz_major)
    monkeypatch.setattr(_store, "has_datatree", lambda: datatree)
    real = _store._installed
    monkeypatch.setattr(_store, "_installed",
                        lambda name: "9.9" if name == "arviz" and arviz_major else real(name))
    if isinstance(expected, str):
        assert _store.choose_output(output) == expected
        return
    error, match = expected
    calls = []
    with pytest.raises(error, match=match):
        quorvel_chains.sample(lambda x: calls.append(x) or fused(x), init=np.zeros(2),
                              fused=True, progress=False, output=output)
    # Refused before the target is called.
    assert calls == []


@needs_datatree
def test_the_default_result_follows_the_installed_arviz(monkeypatch):
    monkeypatch.setattr(_store, "arviz_major", lambda: 1)
    assert isinstance(run(), xarray.DataTree)
    if major is not None and major < 1:
        monkeypatch.setattr(_store, "arviz_major", lambda: 0)
        assert not isinstance(run(), xarray.DataTree)


@pytest.mark.skipif(_store.has_datatree(), reason="this xarray has a DataTree")
def test_a_datatree_is_refused_where_xarray_has_none():
    with pytest.raises(ImportError, match=r"output='datatree' needs xarray\.DataTree"):
        run(output="datatree")


@needs_inference_data
@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_the_groups_are_laid_out_as_arviz_lays_out_its_own(layout):
    # ArviZ's own builder, given the same arrays, names, coords and dims,
    # makes the same variables, dimensions, coordinates and dtypes.
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import arviz
    idata = layout_run(layout, output="inferencedata")
    ours = {g: idata[g].drop_vars(["divergence_start", "param"], errors="ignore")
            for g in ("posterior", "sample_stats", "warmup_posterior", "warmup_sample_stats")}
    arrays = {g: {k: v.values for k, v in ds.data_vars.items()} for g, ds in ours.items()}
    args = LAYOUTS[layout]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = arviz.from_dict(**arrays, save_warmup=True, coords=args.get("coords"),
                                 dims=args.get("dims"))
    for group, dataset in ours.items():
        xarray.testing.assert_identical(bare(dataset), bare(theirs[group]))
        assert {k: v.dtype for k, v in dataset.variables.items()} == \
            {k: v.dtype for k, v in theirs[group].variables.items()}, group
