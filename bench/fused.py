"""NUTS on a fused Python target: quorvel_chains against a bare loop and
against nutpie, time per gradient evaluation.

The target is one Python function, logp_and_grad(x) -> (float, ndarray), in
NumPy: a standard normal and a Gaussian with scales 0.5 to 2 (with a mean),
at d = 10 and 100. The same function object goes to every side:

  quorvel   quorvel_chains.sample(logp_and_grad, fused=True, method="nuts",
            chains=1, cores=1, progress=False): one chain, run inline in this
            process (cores=1 takes the in-process executor), so the process's
            CPU time is the sampler's own;
  nutpie    nutpie.sample on nutpie.compiled_pyfunc.from_pyfunc(...) with the
            same function, chains=1, cores=1, progress_bar=False (it samples
            in a thread of this process, so process CPU time covers it too);
  loop      the function called in a bare Python loop, each call on a fresh
            float64 copy of a point (as the sampler hands it a fresh array),
            as many times as the quorvel side evaluated the gradient.

Time per gradient evaluation. Each sampler runs twice per round with the same
seed and warmup (tune, their default 1000) and D or 2D draws; the warmup,
start-up and conversion to InferenceData are the same in both runs, so

    time per gradient = (T(2D) - T(D)) / (G(2D) - G(D)),

with G a run's gradient evaluations from its own sample_stats, warmup
included (save_warmup=True): quorvel_chains's n_grad_evals, nutpie's n_steps
(one gradient per leapfrog step). A counted run per case checks that G is
the number of calls to the function up to a constant (the start point and
the initial step-size search: the "extra calls" column), which the
difference cancels. Each sampler adapts with its own defaults (target
acceptance 0.8, diagonal mass matrix), so their numbers of gradients per
draw differ; the time per gradient is what is compared. D is picked so that
T(2D) - T(D) is about --seconds of CPU time on each side.

The quorvel side runs twice per round with the same draws: with the
package's own chunking (a first chunk of 10 iterations, then chunks aiming at
a quarter of a second: one or two more chunks here), and with every chunk
--chunk iterations long (10 by default; forced by setting
quorvel_chains._sample.FIRST_CHUNK = MAX_CHUNK = --chunk and CHUNK_SECONDS to
1e9), which is what a run gets when a quarter of a second holds few
iterations. Per-chunk costs do not cancel in the difference: T(2D) - T(D)
covers D / --chunk more chunks. "per chunk" is the extra time of the chunked
runs over the default ones divided by their extra chunks (counted by
wrapping quorvel_chains._run.run_chunk), in microseconds.

Process CPU time (time.process_time) and wall time (time.perf_counter).
Within a round the sides run back to back, in rotating order from round to
round; each ratio is the median over --repeat rounds (default 5) of that
round's ratio. Goals: quorvel / loop <= 1.3, quorvel / nutpie <= 0.5.

Run: .venv/py3.11/bin/python bench/fused.py [--repeat 5] [--seconds 0.5]
     [--chunk 10] [--dims 10,100] [--no-nutpie] [--json FILE]
"""
import os

# One BLAS thread: the target's dot products must not spread over the cores
# the measurements assume idle.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import quorvel_chains  # noqa: E402

from chunking import (ChunkCounter, command_line, fixed_chunks, machine_line,  # noqa: E402
                      median, timed, write_rows)

try:
    import nutpie  # noqa: E402
    from nutpie.compiled_pyfunc import from_pyfunc  # noqa: E402
except ImportError as exc:  # the quorvel / loop ratio is still measured
    nutpie = None
    NUTPIE_MISSING = str(exc)

DIMS = (10, 100)
TUNE = 1000
SEED = 7


def standard_normal(d):
    def logp_and_grad(x):
        return -0.5 * float(x @ x), -x
    return logp_and_grad


def scaled_normal(d):
    mu = np.linspace(-1.0, 1.0, d)
    inv_sigma = 1.0 / np.linspace(0.5, 2.0, d)
    log_norm = -np.log(inv_sigma).sum() + 0.5 * d * np.log(2 * np.pi)

    def logp_and_grad(x):
        z = (x - mu) * inv_sigma
        return -0.5 * float(z @ z) - log_norm, -z * inv_sigma
    return logp_and_grad


TARGETS = {"standard normal": standard_normal, "scales 0.5..2": scaled_normal}


class Counted:
    """The target with its calls counted, for the check run only."""

    def __init__(self, fn):
        self.fn = fn
        self.calls = 0

    def __call__(self, x, **_):
        self.calls += 1
        return self.fn(x)


def start_point(d):
    return np.full(d, 0.5)


# Chunks of every quorvel run, for the per-chunk cost.
CHUNKS = ChunkCounter()


def run_quorvel(fn, d, draws, chunk=None):
    with fixed_chunks(chunk), CHUNKS.counting():
        idata = quorvel_chains.sample(
            fn, fused=True, init=start_point(d), draws=draws, tune=TUNE, chains=1, cores=1,
            method="nuts", seed=SEED, progress=False, save_warmup=True)
    return int(idata.sample_stats["n_grad_evals"].values.sum()
               + idata.warmup_sample_stats["n_grad_evals"].values.sum())


def nutpie_model(fn, d):
    def make_logp():
        return fn

    def make_expand(seed1, seed2, chain):
        def expand(x, **_):
            return {"x": np.array(x, dtype=float)}
        return expand

    return from_pyfunc(d, make_logp, make_expand, [np.dtype("float64")], [(d,)], ["x"],
                       make_initial_point_fn=lambda seed: start_point(d))


def run_nutpie(model, draws):
    idata = nutpie.sample(model, draws=draws, tune=TUNE, chains=1, cores=1, seed=SEED,
                          progress_bar=False, save_warmup=True)
    return int(idata.sample_stats["n_steps"].values.sum()
               + idata.warmup_sample_stats["n_steps"].values.sum())


def bare_loop(fn, d, calls):
    point = start_point(d)
    for _ in range(calls):
        fn(np.array(point, dtype=np.float64))


class Side:
    """One sampler: run(draws) -> gradient evaluations of the whole run."""

    def __init__(self, name, run):
        self.name = name
        self.run = run
        self.draws = None

    def calibrate(self, seconds):
        draws = 100
        while True:
            c1 = timed(lambda: self.run(draws))[0]
            c2 = timed(lambda: self.run(2 * draws))[0]
            if c2 - c1 > seconds / 4 or draws >= 10 ** 6:
                self.draws = max(100, int(draws * seconds / max(c2 - c1, 1e-3)))
                return
            draws *= 4

    def measure(self, longer_first=False):
        """(cpu, wall) seconds per gradient, the gradients the difference
        covers, and the (cpu) seconds and quorvel chunks of the difference."""
        runs = [self.draws, 2 * self.draws]
        out, chunks = {}, {}
        for draws in runs[::-1] if longer_first else runs:
            before = CHUNKS.count
            out[draws] = timed(lambda: self.run(draws))
            chunks[draws] = CHUNKS.count - before
        (c1, w1, g1), (c2, w2, g2) = out[runs[0]], out[runs[1]]
        grads = g2 - g1
        return (c2 - c1) / grads, (w2 - w1) / grads, grads, c2 - c1, chunks[runs[1]] - chunks[runs[0]]


def check_calls(fn, d, model_for):
    """Calls to the function against the gradients the statistics give, for
    one run of each sampler: the constant the difference cancels."""
    counted = Counted(fn)
    extra = {"quorvel": run_quorvel(counted, d, 200)}
    extra["quorvel"] = counted.calls - extra["quorvel"]
    if nutpie is not None:
        counted = Counted(fn)
        grads = run_nutpie(model_for(counted), 200)
        extra["nutpie"] = counted.calls - grads
    return extra


def bench_case(label, make, d, repeat, seconds, chunk, use_nutpie):
    fn = make(d)
    use_nutpie = use_nutpie and nutpie is not None
    model_for = (lambda f: nutpie_model(f, d)) if use_nutpie else None
    extra = check_calls(fn, d, model_for)

    sides = [Side("quorvel", lambda n: run_quorvel(fn, d, n))]
    if use_nutpie:
        model = nutpie_model(fn, d)
        sides.append(Side("nutpie", lambda n: run_nutpie(model, n)))
    for side in sides:
        side.run(50)  # first-call costs
        side.calibrate(seconds)
    # The same draws in chunks of `chunk` iterations.
    chunked = Side("quorvel chunked", lambda n: run_quorvel(fn, d, n, chunk))
    chunked.draws = sides[0].draws
    sides.insert(1, chunked)
    # The loop makes as many calls as the quorvel difference covers (the
    # same in every round: same seed, same draws).
    loop_calls = sides[0].measure()[2]

    per = {name: {"cpu": [], "wall": []}
           for name in ("quorvel", "quorvel chunked", "nutpie", "loop")}
    ratios = {key: [] for key in ("loop_cpu", "loop_wall", "nutpie_cpu", "nutpie_wall",
                                  "chunked_loop_cpu", "chunked_loop_wall", "us_per_chunk")}
    rows = []
    names = [s.name for s in sides] + ["loop"]
    by_name = {s.name: s for s in sides}
    for r in range(repeat):
        this = {}
        for name in names[r % len(names):] + names[:r % len(names)]:
            if name == "loop":
                c, w, _ = timed(lambda: bare_loop(fn, d, loop_calls))
                this["loop"] = (c / loop_calls, w / loop_calls, loop_calls)
            else:
                this[name] = by_name[name].measure(longer_first=r % 2 == 1)
        for name, (c, w) in ((k, v[:2]) for k, v in this.items()):
            per[name]["cpu"].append(c)
            per[name]["wall"].append(w)
        q, qc = this["quorvel"], this["quorvel chunked"]
        ratios["loop_cpu"].append(q[0] / this["loop"][0])
        ratios["loop_wall"].append(q[1] / this["loop"][1])
        ratios["chunked_loop_cpu"].append(qc[0] / this["loop"][0])
        ratios["chunked_loop_wall"].append(qc[1] / this["loop"][1])
        ratios["us_per_chunk"].append((qc[3] - q[3]) / max(qc[4] - q[4], 1) * 1e6)
        if "nutpie" in this:
            ratios["nutpie_cpu"].append(q[0] / this["nutpie"][0])
            ratios["nutpie_wall"].append(q[1] / this["nutpie"][1])
        rows.append({"bench": "fused", "case": label, "d": d, "chunk": chunk,
                     "default_cpu_ratio": ratios["loop_cpu"][-1],
                     "default_wall_ratio": ratios["loop_wall"][-1],
                     "small_cpu_ratio": ratios["chunked_loop_cpu"][-1],
                     "small_wall_ratio": ratios["chunked_loop_wall"][-1],
                     "us_per_chunk_cpu": ratios["us_per_chunk"][-1],
                     "chunks_default": q[4], "chunks_small": qc[4], "grads": q[2]})
        print("%s d=%d round %d: quorvel / loop %.3f (default chunks, %d more in the "
              "difference), %.3f (chunks of %d, %d more); %.1f us per chunk"
              % (label, d, r, rows[-1]["default_cpu_ratio"], q[4], rows[-1]["small_cpu_ratio"],
                 chunk, qc[4], rows[-1]["us_per_chunk_cpu"]), flush=True)

    med = median
    row = {"target": label, "d": d, "extra": extra, "loop_calls": loop_calls,
           "draws": {s.name: s.draws for s in sides}, "rows": rows,
           "chunks": (rows[0]["chunks_default"], rows[0]["chunks_small"])}
    for name in per:
        row[name] = (med(per[name]["cpu"]) * 1e6, med(per[name]["wall"]) * 1e6)
    for key in ratios:
        row[key] = med(ratios[key])
    return row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.5,
                        help="CPU seconds the timed difference of each sampler aims at")
    parser.add_argument("--dims", default=",".join(map(str, DIMS)))
    parser.add_argument("--chunk", type=int, default=10,
                        help="iterations per chunk of the chunked quorvel runs")
    parser.add_argument("--no-nutpie", action="store_true", help="leave nutpie out")
    parser.add_argument("--json", help="append each round's figures to this file, a JSON "
                                       "object per line (for bench/before_after.py)")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    dims = [int(v) for v in args.dims.split(",") if v]
    use_nutpie = not args.no_nutpie

    print("quorvel_chains", getattr(quorvel_chains, "__version__", "?"), "at",
          os.path.dirname(quorvel_chains.__file__), "nutpie",
          "left out" if not use_nutpie else
          getattr(nutpie, "__version__", "missing: %s" % NUTPIE_MISSING if nutpie is None
                  else "?"),
          "numpy", np.__version__, flush=True)
    rows = []
    for label, make in TARGETS.items():
        for d in dims:
            row = bench_case(label, make, d, args.repeat, args.seconds, args.chunk, use_nutpie)
            print("%s d=%d: quorvel %.2f us (chunks of %d: %.2f us), nutpie %.2f us, loop %.2f "
                  "us per gradient (CPU); quorvel / loop %.2f, quorvel / nutpie %.2f; extra "
                  "calls %s; draws %s"
                  % (label, d, row["quorvel"][0], args.chunk, row["quorvel chunked"][0],
                     row["nutpie"][0], row["loop"][0], row["loop_cpu"], row["nutpie_cpu"],
                     row["extra"], row["draws"]),
                  flush=True)
            rows.append(row)
            write_rows(args.json, row["rows"])

    print()
    print("Command: `%s`" % command_line())
    print(machine_line())
    print()
    print("NUTS, one chain, fused Python target: time per gradient evaluation (us), "
          "(T(2D) - T(D)) / (G(2D) - G(D)) with tune %d, process CPU time and wall time, "
          "median of %d rounds in rotating order; ratios are medians of the rounds' ratios. "
          "Goals: quorvel / loop <= 1.3, quorvel / nutpie <= 0.5." % (TUNE, args.repeat))
    print()
    print("| target | d | loop CPU (us) | quorvel CPU (us) | nutpie CPU (us) | quorvel / loop CPU "
          "| quorvel / loop wall | quorvel / nutpie CPU | quorvel / nutpie wall |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print("| %s | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |" % (
            r["target"], r["d"], r["loop"][0], r["quorvel"][0], r["nutpie"][0],
            r["loop_cpu"], r["loop_wall"], r["nutpie_cpu"], r["nutpie_wall"]))
    print()
    print("Chunking: the same quorvel runs with the default chunking and with chunks of %d "
          "iterations (chunks in the timed difference; quorvel / loop, CPU; cost of one more "
          "chunk):" % args.chunk)
    print()
    print("| target | d | default: chunks, quorvel / loop | chunks of %d: chunks, quorvel / loop "
          "| per chunk (us CPU) |" % args.chunk)
    print("|---|---|---|---|---:|")
    for r in rows:
        print("| %s | %d | %d, %.2f | %d, %.2f | %.1f |" % (
            r["target"], r["d"], r["chunks"][0], r["loop_cpu"], r["chunks"][1],
            r["chunked_loop_cpu"], r["us_per_chunk"]))
    print()
    print("Wall time per gradient (us): " + "; ".join(
        "%s d=%d loop %.2f, quorvel %.2f, nutpie %.2f" % (
            r["target"], r["d"], r["loop"][1], r["quorvel"][1], r["nutpie"][1]) for r in rows))
    print("Calls beyond the statistics' count, per run (start point, step-size search): "
          + "; ".join("%s d=%d %s" % (r["target"], r["d"], r["extra"]) for r in rows))


if __name__ == "__main__":
    main()
