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

Process CPU time (time.process_time) and wall time (time.perf_counter).
Within a round the sides run back to back, in rotating order from round to
round; each ratio is the median over --repeat rounds (default 5) of that
round's ratio. Goals: quorvel / loop <= 1.3, quorvel / nutpie <= 0.5.

Run: .venv/py3.11/bin/python bench/fused.py [--repeat 5] [--seconds 0.5]
"""
import os

# One BLAS thread: the target's dot products must not spread over the cores
# the measurements assume idle.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import quorvel_chains  # noqa: E402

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


def run_quorvel(fn, d, draws):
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


def timed(fn):
    cpu, wall = time.process_time(), time.perf_counter()
    out = fn()
    return time.process_time() - cpu, time.perf_counter() - wall, out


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
        """(cpu, wall) seconds per gradient and the gradients the
        difference covers."""
        runs = [self.draws, 2 * self.draws]
        out = {}
        for draws in runs[::-1] if longer_first else runs:
            out[draws] = timed(lambda: self.run(draws))
        (c1, w1, g1), (c2, w2, g2) = out[runs[0]], out[runs[1]]
        grads = g2 - g1
        return (c2 - c1) / grads, (w2 - w1) / grads, grads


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


def bench_case(label, make, d, repeat, seconds):
    fn = make(d)
    model_for = (lambda f: nutpie_model(f, d)) if nutpie is not None else None
    extra = check_calls(fn, d, model_for)

    sides = [Side("quorvel", lambda n: run_quorvel(fn, d, n))]
    if nutpie is not None:
        model = nutpie_model(fn, d)
        sides.append(Side("nutpie", lambda n: run_nutpie(model, n)))
    for side in sides:
        side.run(50)  # first-call costs
        side.calibrate(seconds)
    # The loop makes as many calls as the quorvel difference covers (the
    # same in every round: same seed, same draws).
    loop_calls = sides[0].measure()[2]

    per = {name: {"cpu": [], "wall": []} for name in ("quorvel", "nutpie", "loop")}
    ratios = {key: [] for key in ("loop_cpu", "loop_wall", "nutpie_cpu", "nutpie_wall")}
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
        for name, (c, w, _) in this.items():
            per[name]["cpu"].append(c)
            per[name]["wall"].append(w)
        q = this["quorvel"]
        ratios["loop_cpu"].append(q[0] / this["loop"][0])
        ratios["loop_wall"].append(q[1] / this["loop"][1])
        if "nutpie" in this:
            ratios["nutpie_cpu"].append(q[0] / this["nutpie"][0])
            ratios["nutpie_wall"].append(q[1] / this["nutpie"][1])

    med = lambda v: float(np.median(v)) if v else float("nan")  # noqa: E731
    row = {"target": label, "d": d, "extra": extra, "loop_calls": loop_calls,
           "draws": {s.name: s.draws for s in sides}}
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
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    dims = [int(v) for v in args.dims.split(",") if v]

    print("quorvel_chains", getattr(quorvel_chains, "__version__", "?"), "nutpie",
          getattr(nutpie, "__version__", "missing: %s" % NUTPIE_MISSING if nutpie is None
                  else "?"),
          "numpy", np.__version__, flush=True)
    rows = []
    for label, make in TARGETS.items():
        for d in dims:
            row = bench_case(label, make, d, args.repeat, args.seconds)
            print("%s d=%d: quorvel %.2f us, nutpie %.2f us, loop %.2f us per gradient (CPU); "
                  "quorvel / loop %.2f, quorvel / nutpie %.2f; extra calls %s; draws %s"
                  % (label, d, row["quorvel"][0], row["nutpie"][0], row["loop"][0],
                     row["loop_cpu"], row["nutpie_cpu"], row["extra"], row["draws"]),
                  flush=True)
            rows.append(row)

    print()
    print("Command: `%s`" % " ".join(["python"] + sys.argv))
    print("CPU cores: %d; load average at the end: %s" % (
        os.cpu_count() or 0, ", ".join("%.1f" % v for v in os.getloadavg())))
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
    print("Wall time per gradient (us): " + "; ".join(
        "%s d=%d loop %.2f, quorvel %.2f, nutpie %.2f" % (
            r["target"], r["d"], r["loop"][1], r["quorvel"][1], r["nutpie"][1]) for r in rows))
    print("Calls beyond the statistics' count, per run (start point, step-size search): "
          + "; ".join("%s d=%d %s" % (r["target"], r["d"], r["extra"]) for r in rows))


if __name__ == "__main__":
    main()
