"""What writing and reading a checkpoint costs, against doing the same
through xarray (`Dataset.to_netcdf` per group, `open_dataset(...).load()`),
the way checkpoints were written and read before.

A run's checkpoint is made by a real run (NUTS with the default metric, so
each chain's state has its warmup's fields), then written and read again
several times, the ways interleaved, in one process; the medians and their
ratios are printed. Both writers are checked to give the same file: the
same variables, dimensions, attributes and values.

Run: .venv/py3.11/bin/python bench/checkpoints.py [--repeat 9] [--params 3 50] [--chains 4]
"""
import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import xarray

import quorvel_chains
from quorvel_chains import _store


def make_run(path, n_params, chains):
    def logp_and_grad(x):
        return -0.5 * float(x @ x), -x

    quorvel_chains.sample(logp_and_grad, fused=True, init=np.zeros(n_params), draws=200,
                          tune=200, chains=chains, seed=1, cores=1, progress=False,
                          checks=False, checkpoint=path)
    return _store.read_checkpoint(path)


def xarray_groups(path):
    """The three groups of the file at `path`, as xarray reads them."""
    with xarray.open_dataset(path, engine="h5netcdf") as ds:
        root = ds.load()
    with xarray.open_dataset(path, group="chains", engine="h5netcdf", decode_cf=False) as ds:
        chains = ds.load()
    with xarray.open_dataset(path, group="state", engine="h5netcdf", decode_cf=False) as ds:
        state = ds.load()
    return root, chains, state


def xarray_write(path, groups):
    root, chains, state = groups
    root.to_netcdf(path, mode="w", engine="h5netcdf")
    chains.to_netcdf(path, mode="a", group="chains", engine="h5netcdf")
    state.to_netcdf(path, mode="a", group="state", engine="h5netcdf")


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--params", type=int, nargs="+", default=[3, 50])
    parser.add_argument("--chains", type=int, default=4)
    args = parser.parse_args()
    work = tempfile.mkdtemp()
    print("%d chains, 200 + 200 iterations; median seconds of %d, interleaved"
          % (args.chains, args.repeat))
    print("%-8s %-6s %10s %10s %8s" % ("params", "", "ours", "xarray", "ratio"))
    for n_params in args.params:
        source = os.path.join(work, "run-%d.nc" % n_params)
        record = make_run(source, n_params, args.chains)
        groups = xarray_groups(source)
        ours, theirs = os.path.join(work, "ours.nc"), os.path.join(work, "xarray.nc")
        _store.write_checkpoint(ours, record)
        xarray_write(theirs, groups)
        for a, b in zip(xarray_groups(ours), xarray_groups(theirs)):
            xarray.testing.assert_identical(a, b)
        ways = {
            ("write", "ours"): lambda: _store.write_checkpoint(ours, record),
            ("write", "xarray"): lambda: xarray_write(theirs, groups),
            ("read", "ours"): lambda: _store.read_checkpoint(ours),
            ("read", "xarray"): lambda: xarray_groups(theirs),
        }
        times = {key: [] for key in ways}
        for _ in range(args.repeat):
            for key, way in ways.items():
                times[key].append(seconds(way))
        for op in ("write", "read"):
            mine = statistics.median(times[(op, "ours")])
            other = statistics.median(times[(op, "xarray")])
            print("%-8d %-6s %10.3f %10.3f %8.2f" % (n_params, op, mine, other, mine / other))


if __name__ == "__main__":
    main()
