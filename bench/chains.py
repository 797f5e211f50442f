"""quorvel_chains: parallel speed-up and the cost of the run machinery.

Two ratios, each measured side by side in one process and reported as the
median over --repeat interleaved rounds:

  speedup   wall time of 4 chains run one after another (cores=1) over the
            same 4 chains on 2 worker processes (cores=2), for a target
            doing --reps rounds of fixed work per call;
  overhead  wall time of quorvel_chains.sample (one process, no progress
            bar) over a bare loop that runs the same chains' iterations
            through the compiled chain directly, each in one piece.

Usage: python bench/chains.py [--repeat 5] [--reps 64]
"""
import argparse
import time

import numpy as np

import quorvel_chains
from quorvel_chains import _core

D = 10


class CostlyGaussian:
    """A standard normal whose every call also does `reps` rounds of small
    NumPy work, standing in for a real model's likelihood. The work is fixed
    rather than calibrated against the clock, so a busy machine does not
    change what is measured; its cost per call is printed."""

    def __init__(self, reps):
        self.work = np.random.default_rng(0).normal(size=(8, 8)) / 8.0
        self.reps = reps

    def _burn(self, reps):
        acc = self.work
        for _ in range(reps):
            acc = np.tanh(acc @ self.work)
        return acc[0, 0] * 0.0

    def log_density(self, x):
        return -0.5 * float(x @ x) + self._burn(self.reps)

    def grad_log_density(self, x):
        self._burn(self.reps)
        return -x

    def microseconds_per_call(self, n=2000):
        x = np.zeros(D)
        start = time.perf_counter()
        for _ in range(n):
            self.log_density(x)
        return (time.perf_counter() - start) / n * 1e6


def sample(target, cores, draws, tune, method):
    return quorvel_chains.sample(
        target.log_density, target.grad_log_density, init=np.zeros(D), draws=draws, tune=tune,
        chains=4, cores=cores, method=method, seed=1, progress=False)


def bare_loop(target, draws, tune, method):
    """The same chains, each run in one call of the compiled chain."""
    settings = dict(quorvel_chains.METHODS[method][1])
    settings = {k: v for k, v in settings.items() if v is not None}
    seq = np.random.SeedSequence(1)
    children = [c.spawn(2) for c in seq.spawn(4)]
    n = draws + tune
    for c in children:
        rng = np.random.default_rng(c[1])
        x0 = np.zeros(D) + rng.uniform(-0.1, 0.1, D)
        seed = int(c[0].generate_state(1, np.uint64)[0])
        chain = _core.Chain(method, x0, settings, seed, tune)
        draws_out = np.empty((n, D))
        stats = np.empty((n, len(_core.STAT_NAMES)))
        chain.run(n, (target.log_density, target.grad_log_density, False), draws_out, stats)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--reps", type=int, default=64,
                        help="rounds of work per target call (64: about 100 us on an idle core)")
    parser.add_argument("--method", default="nuts")
    args = parser.parse_args()

    costly = CostlyGaussian(args.reps)
    cheap = CostlyGaussian(0)
    target_us = costly.microseconds_per_call()
    print("costly target: %.0f us per call" % target_us, flush=True)
    speedups, overheads = [], []
    for _ in range(args.repeat):
        one = timed(lambda: sample(costly, 1, 300, 200, args.method))
        two = timed(lambda: sample(costly, 2, 300, 200, args.method))
        speedups.append(one / two)
        machinery = timed(lambda: sample(cheap, 1, 2000, 1000, args.method))
        bare = timed(lambda: bare_loop(cheap, 2000, 1000, args.method))
        overheads.append(machinery / bare)
        print("round: speedup %.2f (%.2f s / %.2f s), overhead %.3f (%.2f s / %.2f s)"
              % (speedups[-1], one, two, overheads[-1], machinery, bare), flush=True)

    print()
    print("method %s, d = %d, 4 chains, median of %d rounds" % (args.method, D, args.repeat))
    print("| measure | ratio | goal |")
    print("|---|---|---|")
    print("| 4 chains on 1 core / on 2 cores, %.0f us target | %.2f | >= 1.8 |"
          % (target_us, float(np.median(speedups))))
    print("| sample() / bare compiled loop, cheap target | %.3f | <= 1.1 |"
          % float(np.median(overheads)))


if __name__ == "__main__":
    main()
