"""What a small run costs with the default `cores`, against the same run in
this process (cores=1) and with worker processes forced (what the default
did before small runs stayed in this process).

The run is the README's: a 3-parameter linear regression, 4 chains of NUTS,
400 warmup iterations and 1000 draws each. The three ways give the same
draws (checked here too); each is timed several times, interleaved, in one
process, and the medians and their ratios to the inline run are printed.

Run: .venv/py3.11/bin/python bench/small_runs.py [--repeat 7] [--draws 1000 --tune 400]
"""
import argparse
import statistics
import time

import numpy as np

import quorvel_chains
from quorvel_chains import _sample

rng = np.random.default_rng(0)
x = rng.normal(size=100)
y = 1.0 + 2.0 * x + rng.normal(scale=0.5, size=100)


def logp_and_grad(theta):
    a, b, log_sigma = theta
    r = y - a - b * x
    s2 = np.exp(2 * log_sigma)
    logp = -len(y) * log_sigma - 0.5 * (r @ r) / s2 - (a**2 + b**2) / 200 - log_sigma**2 / 2
    grad = np.array([r.sum() / s2 - a / 100,
                     (r @ x) / s2 - b / 100,
                     -len(y) + (r @ r) / s2 - log_sigma])
    return logp, grad


SIZE = {"draws": 1000, "tune": 400}


def run(cores):
    return quorvel_chains.sample(logp_and_grad, fused=True, init=np.zeros(3), seed=1,
                                 cores=cores, progress=False, checks=False, **SIZE)


def forced_workers():
    # Workers always pay: the run goes to the pool, as every run with more
    # than one core did before.
    saved = _sample.POOL_START_SECONDS, _sample.SPAWN_POOL_START_SECONDS
    _sample.POOL_START_SECONDS = _sample.SPAWN_POOL_START_SECONDS = 0.0
    try:
        return run(None)
    finally:
        _sample.POOL_START_SECONDS, _sample.SPAWN_POOL_START_SECONDS = saved


WAYS = {
    "default cores": lambda: run(None),
    "cores=1 (inline)": lambda: run(1),
    "workers forced": forced_workers,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--draws", type=int, default=SIZE["draws"])
    parser.add_argument("--tune", type=int, default=SIZE["tune"])
    args = parser.parse_args()
    SIZE.update(draws=args.draws, tune=args.tune)
    draws = {name: way().posterior["x"].values for name, way in WAYS.items()}
    assert all(np.array_equal(d, draws["cores=1 (inline)"]) for d in draws.values())
    times = {name: [] for name in WAYS}
    for _ in range(args.repeat):
        for name, way in WAYS.items():
            start = time.perf_counter()
            way()
            times[name].append(time.perf_counter() - start)
    inline = statistics.median(times["cores=1 (inline)"])
    print("4 chains x (%d + %d) iterations" % (args.tune, args.draws))
    print("%-18s %10s %10s" % ("", "median s", "/ inline"))
    for name, ts in times.items():
        m = statistics.median(ts)
        print("%-18s %10.3f %10.2f" % (name, m, m / inline))


if __name__ == "__main__":
    main()
