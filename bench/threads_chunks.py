"""Per-chunk cost of quorvel_chains.sample for a compiled (numba) target with
chains in threads (cores=2, chains=2), against a bare loop of the same chains.

Per case (d, method), timed sides, in rotating order within each round:
  bare     the 2 chains, each run through _core.Chain in one call, one after
           the other in this thread (same iterations as sample's)
  small    sample(..., cores=2, chains=2) with every chunk forced to --chunk
           iterations (FIRST_CHUNK = MAX_CHUNK = chunk, CHUNK_SECONDS = 1e9)
  default  sample(...) with the package's own chunking
us_per_chunk = (T(small) - T(default)) / (chunks(small) - chunks(default)),
process CPU time (all threads) and wall time. Before timing, sample's draws
(warmup included, small chunks) are checked equal to the bare loop's.

Writes one JSON object per round per case with --json (bench/before_after.py).
Usage: python bench/threads_chunks.py [--repeat 5] [--chunk 10] [--json FILE]
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import hashlib  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import quorvel_chains  # noqa: E402
from quorvel_chains import _core  # noqa: E402

from chunking import ChunkCounter, fixed_chunks, timed  # noqa: E402

SEED = 3
CHAINS = 2


def std_normal_lg(x, grad):
    lp = 0.0
    for i in range(x.shape[0]):
        grad[i] = -x[i]
        lp += x[i] * x[i]
    return -0.5 * lp


def std_normal_l(x):
    lp = 0.0
    for i in range(x.shape[0]):
        lp += x[i] * x[i]
    return -0.5 * lp


def spd(d):
    rng = np.random.default_rng(100 + d)
    a = rng.normal(size=(d, d))
    return a @ a.T / d + np.eye(d)


# label, method, settings(d), (tune, draws) per chain by d
CASES = [
    ("mala, dense precond", "mala", lambda d: {"precond": spd(d)},
     {10: (4000, 8000), 100: (200, 2000)}),
    ("nuts, diag mass", "nuts", lambda d: {},
     {10: (4000, 8000), 100: (2000, 4000)}),
]


def sample(target, d, method, tune, draws, save_warmup=False, **settings):
    return quorvel_chains.sample(target, init=np.zeros(d), draws=draws, tune=tune,
                                 chains=CHAINS, cores=2, method=method, seed=SEED,
                                 progress=False, save_warmup=save_warmup, **settings)


def bare_loop(target, d, method, tune, draws, **settings):
    merged = dict(quorvel_chains.METHODS[method][1])
    merged.update(settings)
    merged = {k: v for k, v in merged.items() if v is not None}
    children = [c.spawn(2) for c in np.random.SeedSequence(SEED).spawn(CHAINS)]
    n = tune + draws
    out = []
    for c in children:
        rng = np.random.default_rng(c[1])
        x0 = np.zeros(d) + rng.uniform(-0.1, 0.1, d)
        seed = int(c[0].generate_state(1, np.uint64)[0])
        chain = _core.Chain(method, x0, merged, seed, tune)
        dr = np.empty((n, d))
        st = np.empty((n, len(_core.STAT_NAMES)))
        chain.run(n, target._native, dr, st)
        out.append(dr)
    return out


def state_round_trip(target, d, method, tune, settings, reps=50):
    """Microseconds of one get_state and one from_state of a chain in
    mid-warmup and in sampling: what the old path paid at every chunk."""
    merged = dict(quorvel_chains.METHODS[method][1])
    merged.update(settings)
    merged = {k: v for k, v in merged.items() if v is not None}
    chain = _core.Chain(method, np.full(d, 0.05), merged, 11, tune)
    out = {}
    for phase, n in (("warm", tune // 2), ("samp", tune - tune // 2 + 50)):
        dr = np.empty((n, d))
        st = np.empty((n, len(_core.STAT_NAMES)))
        chain.run(n, target._native, dr, st)
        t0 = time.process_time()
        for _ in range(reps):
            s = chain.get_state()
        t1 = time.process_time()
        for _ in range(reps):
            _core.Chain.from_state(s)
        t2 = time.process_time()
        out["us_per_get_state_" + phase] = (t1 - t0) / reps * 1e6
        out["us_per_from_state_" + phase] = (t2 - t1) / reps * 1e6
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--chunk", type=int, default=10)
    p.add_argument("--dims", default="10,100")
    p.add_argument("--json")
    args = p.parse_args()
    warnings.simplefilter("ignore")
    dims = [int(v) for v in args.dims.split(",") if v]
    print("quorvel_chains at %s" % os.path.dirname(quorvel_chains.__file__), flush=True)
    rows = []
    for d in dims:
        target = quorvel_chains.numba_target(std_normal_lg, d, logp=std_normal_l)
        for label, method, mk, sizes in CASES:
            settings = mk(d)
            tune, draws = sizes[d]
            # Same work: sample's draws (threads, small chunks) == bare loop's.
            with fixed_chunks(args.chunk):
                idata = sample(target, d, method, tune, draws, save_warmup=True, **settings)
            ours = np.concatenate([idata.warmup_posterior["x"].values,
                                   idata.posterior["x"].values], axis=1)
            bare = np.stack(bare_loop(target, d, method, tune, draws, **settings))
            if ours.shape != bare.shape or not np.array_equal(ours, bare):
                raise SystemExit("%s d=%d: sample's draws differ from the bare loop's"
                                 % (label, d))
            digest = hashlib.sha256(np.ascontiguousarray(ours).tobytes()).hexdigest()[:16]
            print("%s d=%d: draws equal to bare loop's, sha256 %s" % (label, d, digest),
                  flush=True)
            counter = ChunkCounter()

            def run_sample(chunk):
                counter.count = 0
                with fixed_chunks(chunk), counter.counting():
                    sample(target, d, method, tune, draws, **settings)
                return counter.count

            sides = {
                "bare": lambda: bare_loop(target, d, method, tune, draws, **settings),
                "small": lambda: run_sample(args.chunk),
                "default": lambda: run_sample(None),
            }
            for fn in sides.values():
                fn()
            names = list(sides)
            for r in range(args.repeat):
                trip = state_round_trip(target, d, method, tune, settings)
                this = {}
                for name in names[r % 3:] + names[:r % 3]:
                    this[name] = timed(sides[name])
                (bc, bw, _), (sc, sw, sn), (dc, dw, dn) = (
                    this["bare"], this["small"], this["default"])
                extra = max(sn - dn, 1)
                row = {
                    "bench": "chunk_threads", "case": label, "d": d, "chunk": args.chunk,
                    "tune": tune, "draws": draws, "chains": CHAINS, "cores": 2,
                    "chunks_small": sn, "chunks_default": dn,
                    "bare_cpu": bc, "small_cpu": sc, "default_cpu": dc,
                    "bare_wall": bw, "small_wall": sw, "default_wall": dw,
                    "small_cpu_ratio": sc / bc, "default_cpu_ratio": dc / bc,
                    "us_per_chunk_cpu": (sc - dc) / extra * 1e6,
                    "us_per_chunk_wall": (sw - dw) / extra * 1e6,
                    "draws_sha": digest,
                }
                row.update(trip)
                rows.append(row)
                print("%s d=%d round %d: bare %.3f s CPU; small %.3f s CPU (%d chunks) "
                      "%.3f s wall; default %.3f s CPU (%d chunks) %.3f s wall; "
                      "%.1f us CPU per chunk, %.1f us wall" % (
                          label, d, r, bc, sc, sn, sw, dc, dn, dw,
                          row["us_per_chunk_cpu"], row["us_per_chunk_wall"]), flush=True)
                print("    state: " + ", ".join("%s %.1f" % kv for kv in trip.items()), flush=True)
    if args.json:
        with open(args.json, "a", encoding="utf-8") as f:
            for row in rows:
                f.write(json.dumps(row) + "\n")
    print("Command: %s" % " ".join([sys.executable] + sys.argv))
    print("load average: %s" % (os.getloadavg(),))


if __name__ == "__main__":
    main()
