"""quorvel_chains: parallel speed-up and the cost of the run machinery.

Ratios measured side by side in one process, each reported as the median
over --repeat interleaved rounds:

  speedup   wall time of 4 chains run one after another (cores=1) over the
            same 4 chains on 2 worker processes (cores=2), for a target
            doing --reps rounds of fixed work per call (--only speedup);
  overhead  time of quorvel_chains.sample (cores=1: every chunk runs in this
            process; no progress bar) over a bare loop that runs the same
            chains' iterations through the compiled chain directly, each in
            one piece (--only overhead).

The overhead is measured on a cheap target, a correlated Gaussian in NumPy
(correlation 0.5^|i-j|, two calls per gradient method iteration: log density
and gradient), so that the machinery's own cost shows: at d = 10 and 100, for
MALA and HMC with the target's covariance as a dense `precond` and NUTS with
its default diagonal mass matrix; at d = 10 also NUTS with a dense mass
matrix. Other --dims take the d = 100 run lengths. Two chunkings:

  chunks of --chunk iterations (10 by default), forced by setting
            quorvel_chains._sample.FIRST_CHUNK = MAX_CHUNK = --chunk and
            CHUNK_SECONDS to 1e9 for the run: what a run with an expensive
            target gets, where a quarter of a second holds few iterations;
  default   the package's own chunking (10 iterations, then chunks aiming at
            a quarter of a second of work): two or three chunks a chain here.

"per chunk" is (T(chunks of --chunk) - T(default)) / (difference of their
chunk counts): the cost of one more chunk, in microseconds. The chunk counts
come from wrapping quorvel_chains._run.run_chunk. Before the timed rounds,
each case checks that sample's draws (warmup included) are the bare loop's,
bit for bit, so both sides do the same work.

Process CPU time is the main clock (everything runs in this process's one
thread); wall-time ratios are printed beside it. One BLAS thread.

Usage: python bench/chains.py [--only overhead|speedup] [--repeat 5]
       [--chunk 10] [--dims 10,100] [--reps 64] [--json FILE]
"""
import os

# One BLAS thread: the target's products must not spread over the cores the
# measurements assume idle.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import quorvel_chains  # noqa: E402
from quorvel_chains import _core  # noqa: E402

from chunking import (ChunkCounter, command_line, fixed_chunks, machine_line,  # noqa: E402
                      median, timed, write_rows)

D = 10
CHAINS = 2
SEED = 1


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


class CorrelatedGaussian:
    """N(0, C) with C[i, j] = 0.5^|i-j|: a cheap target whose covariance is
    a dense, well-conditioned preconditioner."""

    def __init__(self, d):
        idx = np.arange(d)
        self.cov = 0.5 ** np.abs(idx[:, None] - idx[None, :])
        self.prec = np.linalg.inv(self.cov)

    def log_density(self, x):
        return -0.5 * float(x @ (self.prec @ x))

    def grad_log_density(self, x):
        return -(self.prec @ x)


# label, method, settings (given the target), iterations per chain by d as
# (tune, draws): sized so that the bare loop takes about 0.1 s.
CASES = [
    ("mala, dense precond", "mala", lambda t: {"precond": t.cov},
     {10: (2000, 4000), 100: (1000, 2000)}),
    ("hmc, dense precond", "hmc", lambda t: {"precond": t.cov},
     {10: (200, 400), 100: (100, 200)}),
    ("nuts, diag mass", "nuts", lambda t: {},
     {10: (600, 1200), 100: (300, 600)}),
    # Not at d = 100: a dense mass matrix needs a warmup of 1000 or more
    # there, whose long trees would bury the machinery's cost.
    ("nuts, dense mass", "nuts", lambda t: {"mass_matrix": "dense"},
     {10: (600, 1200)}),
]


def sample(target, cores, draws, tune, method, d=D, chains=4, save_warmup=False, **settings):
    return quorvel_chains.sample(
        target.log_density, target.grad_log_density, init=np.zeros(d), draws=draws, tune=tune,
        chains=chains, cores=cores, method=method, seed=SEED, progress=False,
        save_warmup=save_warmup, **settings)


def bare_loop(target, draws, tune, method, d=D, chains=4, **settings):
    """The same chains as sample's, each run in one call of the compiled
    chain; returns their draws."""
    merged = dict(quorvel_chains.METHODS[method][1])
    merged.update(settings)
    merged = {k: v for k, v in merged.items() if v is not None}
    children = [c.spawn(2) for c in np.random.SeedSequence(SEED).spawn(chains)]
    n = draws + tune
    out = []
    for c in children:
        rng = np.random.default_rng(c[1])
        x0 = np.zeros(d) + rng.uniform(-0.1, 0.1, d)
        seed = int(c[0].generate_state(1, np.uint64)[0])
        chain = _core.Chain(method, x0, merged, seed, tune)
        draws_out = np.empty((n, d))
        stats = np.empty((n, len(_core.STAT_NAMES)))
        chain.run(n, (target.log_density, target.grad_log_density, False), draws_out, stats)
        out.append(draws_out)
    return out


def check_same_draws(target, tune, draws, method, d, chunk, settings):
    """sample's draws, warmup included, against the bare loop's: unequal
    draws would mean the two sides do different work."""
    with fixed_chunks(chunk):
        idata = sample(target, 1, draws, tune, method, d, CHAINS, save_warmup=True, **settings)
    ours = np.concatenate([idata.warmup_posterior["x"].values, idata.posterior["x"].values],
                          axis=1)
    bare = np.stack(bare_loop(target, draws, tune, method, d, CHAINS, **settings))
    if ours.shape != bare.shape or not np.array_equal(ours, bare):
        raise SystemExit("%s d=%d: sample's draws differ from the bare loop's" % (method, d))


def overhead(args):
    rows, table = [], []
    for d in args.dims:
        target = CorrelatedGaussian(d)
        for label, method, make_settings, sizes in CASES:
            if d not in sizes and d != 10 and 100 in sizes:
                sizes = {d: sizes[100]}
            if d not in sizes:
                continue
            settings = make_settings(target)
            tune, draws = sizes[d]
            check_same_draws(target, tune, draws, method, d, args.chunk, settings)
            counter = ChunkCounter()

            def run_sample(chunk):
                counter.count = 0
                with fixed_chunks(chunk), counter.counting():
                    sample(target, 1, draws, tune, method, d, CHAINS, **settings)
                return counter.count

            sides = {
                "bare": lambda: bare_loop(target, draws, tune, method, d, CHAINS, **settings),
                "small": lambda: run_sample(args.chunk),
                "default": lambda: run_sample(None),
            }
            for fn in sides.values():  # first-call costs
                fn()
            names = list(sides)
            case_rows = []
            for r in range(args.repeat):
                this = {}
                for name in names[r % 3:] + names[:r % 3]:
                    this[name] = timed(sides[name])
                (bc, bw, _), (sc, sw, sn), (dc, dw, dn) = (
                    this["bare"], this["small"], this["default"])
                row = {
                    "bench": "chains", "case": label, "d": d, "tune": tune, "draws": draws,
                    "chains": CHAINS, "chunk": args.chunk, "chunks_small": sn,
                    "chunks_default": dn, "bare_cpu": bc, "bare_wall": bw,
                    "small_cpu_ratio": sc / bc, "small_wall_ratio": sw / bw,
                    "default_cpu_ratio": dc / bc, "default_wall_ratio": dw / bw,
                    "us_per_chunk_cpu": (sc - dc) / max(sn - dn, 1) * 1e6,
                }
                case_rows.append(row)
                print("%s d=%d round %d: bare %.3f s CPU; sample / bare %.3f (chunks of %d, "
                      "%d chunks), %.3f (default, %d chunks); %.1f us per chunk"
                      % (label, d, r, bc, row["small_cpu_ratio"], args.chunk, sn,
                         row["default_cpu_ratio"], dn, row["us_per_chunk_cpu"]), flush=True)
            rows.extend(case_rows)
            med = {k: median([row[k] for row in case_rows]) for k in case_rows[0]
                   if isinstance(case_rows[0][k], float)}
            table.append((label, d, tune + draws, case_rows[0]["chunks_small"],
                          median([row["chunks_default"] for row in case_rows]), med))
    write_rows(args.json, rows)

    print()
    print("Command: `%s`" % command_line())
    print(machine_line())
    print("quorvel_chains at %s" % os.path.dirname(quorvel_chains.__file__))
    print()
    print("sample() over a bare loop of the compiled chains, %d chains, cores=1, correlated "
          "Gaussian; median of %d interleaved rounds (process CPU time; wall in brackets)."
          % (CHAINS, args.repeat))
    print()
    print("| case | d | iterations per chain | chunks of %d: chunks, sample / bare | default "
          "chunking: chunks, sample / bare | cost per chunk (us CPU) |" % args.chunk)
    print("|---|---:|---:|---|---|---:|")
    for label, d, n, sn, dn, med in table:
        print("| %s | %d | %d | %d, %.3f (%.3f) | %g, %.3f (%.3f) | %.1f |" % (
            label, d, n, sn, med["small_cpu_ratio"], med["small_wall_ratio"], dn,
            med["default_cpu_ratio"], med["default_wall_ratio"], med["us_per_chunk_cpu"]))


def speedup(args):
    costly = CostlyGaussian(args.reps)
    target_us = costly.microseconds_per_call()
    print("costly target: %.0f us per call" % target_us, flush=True)
    # First-call costs (ArviZ's import on the first conversion, the first
    # pool) would otherwise land on whichever side runs first.
    sample(costly, 1, 20, 20, "nuts")
    sample(costly, 2, 20, 20, "nuts")
    ratios = []
    for r in range(args.repeat):
        this = {}
        for cores in ((1, 2) if r % 2 == 0 else (2, 1)):
            this[cores] = timed(lambda: sample(costly, cores, 300, 200, "nuts"))[1]
        one, two = this[1], this[2]
        ratios.append(one / two)
        print("round: speedup %.2f (%.2f s / %.2f s)" % (ratios[-1], one, two), flush=True)
    write_rows(args.json, [{"bench": "chains", "case": "speedup", "d": D, "speedup": r}
                           for r in ratios])
    print()
    print("Command: `%s`" % command_line())
    print(machine_line())
    print("| measure | ratio | goal |")
    print("|---|---|---|")
    print("| nuts, 4 chains on 1 core / on 2 cores, d = %d, %.0f us target, median of %d | "
          "%.2f | >= 1.8 |" % (D, target_us, args.repeat, median(ratios)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", choices=["overhead", "speedup"])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--chunk", type=int, default=10,
                        help="iterations per chunk of the small-chunk runs")
    parser.add_argument("--dims", default="10,100")
    parser.add_argument("--reps", type=int, default=64,
                        help="rounds of work per call of the speed-up target "
                             "(64: about 100 us on an idle core)")
    parser.add_argument("--json", help="append each round's figures to this file, a JSON "
                                       "object per line (for bench/before_after.py)")
    args = parser.parse_args()
    args.dims = [int(v) for v in args.dims.split(",") if v]
    if args.only != "speedup":
        overhead(args)
    if args.only != "overhead":
        speedup(args)


if __name__ == "__main__":
    main()
