"""quorvel_chains with a compiled target: speed over the same target in
Python, and chains in threads.

  (c) time per target evaluation (gradient evaluation; for RWMH, per
      iteration) of quorvel_chains.sample with the NumPy target in Python
      over the same with the target compiled by numba_target, per method, at
      d = 10 and 100; process CPU time, one chain, no progress bar. The
      Python target is what a user would write: one fused call returning
      (value, gradient) for the gradient methods, the value alone for RWMH;
      the compiled one is the same arithmetic in loops, with a value-only
      function for the calls that need no gradient.
  (d) wall time of 2 chains of a compiled target on 1 core over the same 2
      chains on 2 cores (threads).

Each ratio is the median over --repeat rounds; within a round the two sides
run back to back, in alternating order from round to round.

Usage: python bench/compiled.py [--repeat 5] [--seconds 0.4]
"""
import os

# One BLAS thread: the Python target's dot products must not spread over
# the cores the measurements assume idle.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

import quorvel_chains  # noqa: E402

DIMS = (10, 100)
TUNE = 200


def logp_and_grad_loops(x, grad, inv_var):
    lp = 0.0
    for i in range(x.shape[0]):
        z = x[i] * inv_var[i]
        grad[i] = -z
        lp += x[i] * z
    return -0.5 * lp


def logp_loops(x, inv_var):
    lp = 0.0
    for i in range(x.shape[0]):
        lp += x[i] * (x[i] * inv_var[i])
    return -0.5 * lp


class Problem:
    """A Gaussian with scales from 0.5 to 2 in d dimensions, as Python and
    as a compiled target."""

    def __init__(self, d):
        self.d = d
        inv_var = np.linspace(0.5, 2.0, d) ** -2
        self.inv_var = inv_var

        def logp_and_grad(x):
            z = x * inv_var
            return -0.5 * float(x @ z), -z

        def log_density(x):
            return -0.5 * float(x @ (x * inv_var))

        self.logp_and_grad = logp_and_grad
        self.log_density = log_density
        self.compiled = quorvel_chains.numba_target(logp_and_grad_loops, d, inv_var,
                                                    logp=logp_loops)


def evaluations(idata, method):
    """Target evaluations the run made: gradient evaluations, or for RWMH
    iterations, warmup included."""
    n_iter = idata.posterior.sizes["draw"] + TUNE
    if method == "rwmh":
        return n_iter * idata.posterior.sizes["chain"]
    stats = idata.sample_stats["n_grad_evals"].values.sum()
    warm = idata.warmup_sample_stats["n_grad_evals"].values.sum()
    return int(stats + warm)


def cpu_timed(fn):
    start = time.process_time()
    out = fn()
    return time.process_time() - start, out


def wall_timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def calibrate(fn, seconds):
    """The number of draws for which fn(draws) takes about `seconds`."""
    draws = 50
    while True:
        spent, _ = cpu_timed(lambda: fn(draws))
        if spent > seconds / 4 or draws > 10 ** 7:
            return max(50, int(draws * seconds / max(spent, 1e-6)))
        draws *= 4


def bench_speed(problem, method, repeat, seconds):
    """Median ratio of the Python target's time per evaluation over the
    compiled one's, with the per-evaluation times in nanoseconds."""
    for compiled in (False, True):
        problem_run(problem, method, compiled, 10)  # imports, first-call costs
    runs = {compiled: calibrate(lambda n: problem_run(problem, method, compiled, n), seconds)
            for compiled in (False, True)}
    ratios, per_eval = [], {False: [], True: []}
    for r in range(repeat):
        order = (False, True) if r % 2 == 0 else (True, False)
        for compiled in order:
            spent, idata = cpu_timed(lambda: problem_run(problem, method, compiled,
                                                          runs[compiled]))
            per_eval[compiled].append(spent / evaluations(idata, method) * 1e9)
        ratios.append(per_eval[False][-1] / per_eval[True][-1])
    return (float(np.median(ratios)), float(np.median(per_eval[False])),
            float(np.median(per_eval[True])))


def problem_run(problem, method, compiled, draws):
    args = dict(init=np.full(problem.d, 0.5), draws=draws, tune=TUNE, chains=1, cores=1,
                method=method, seed=7, progress=False, save_warmup=True)
    if compiled:
        return quorvel_chains.sample(problem.compiled, **args)
    if method == "rwmh":
        return quorvel_chains.sample(problem.log_density, **args)
    return quorvel_chains.sample(problem.logp_and_grad, fused=True, **args)


def bench_threads(problem, method, repeat, seconds):
    """Median ratio of the wall time of 2 chains on 1 core over 2 cores."""
    def run(cores, draws):
        return quorvel_chains.sample(problem.compiled, init=np.full(problem.d, 0.5),
                                     draws=draws, tune=TUNE, chains=2, cores=cores,
                                     method=method, seed=7, progress=False)

    run(2, 10)
    draws = calibrate(lambda n: run(1, n), seconds)
    ratios, walls, busy = [], {1: [], 2: []}, {1: [], 2: []}
    for r in range(repeat):
        order = (1, 2) if r % 2 == 0 else (2, 1)
        for cores in order:
            cpu_start = time.process_time()
            wall, _ = wall_timed(lambda: run(cores, draws))
            walls[cores].append(wall)
            # Cores kept busy on average: 2 means both threads ran all along.
            busy[cores].append((time.process_time() - cpu_start) / wall)
        ratios.append(walls[1][-1] / walls[2][-1])
    med = lambda v: float(np.median(v))  # noqa: E731
    return (med(ratios), med(walls[1]), med(walls[2]), med(busy[1]), med(busy[2]), draws)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=0.4,
                        help="CPU seconds each timed run aims at")
    parser.add_argument("--methods", default=",".join(quorvel_chains.METHODS))
    parser.add_argument("--threads-method", default="nuts")
    parser.add_argument("--threads-dim", type=int, default=100)
    args = parser.parse_args()
    methods = [m for m in args.methods.split(",") if m]
    warnings.simplefilter("ignore")

    problems = {d: Problem(d) for d in DIMS}
    rows = []
    for method in methods:
        for d in DIMS:
            try:
                ratio, py_ns, c_ns = bench_speed(problems[d], method, args.repeat, args.seconds)
            except Exception as exc:  # a method this build lacks: say so, go on
                print("%s d=%d: not measured (%s)" % (method, d, exc), flush=True)
                rows.append((method, d, None, None, None))
                continue
            print("%s d=%d: Python %.0f ns, compiled %.0f ns per evaluation, ratio %.1f"
                  % (method, d, py_ns, c_ns, ratio), flush=True)
            rows.append((method, d, py_ns, c_ns, ratio))

    t_ratio, t_one, t_two, t_busy1, t_busy2, t_draws = bench_threads(
        problems.get(args.threads_dim) or Problem(args.threads_dim), args.threads_method,
        args.repeat, args.seconds * 4)

    print()
    print("Command: `%s`" % " ".join(["python"] + sys.argv))
    print("CPU cores: %d; load average at the end: %s" % (
        os.cpu_count() or 0, ", ".join("%.1f" % v for v in os.getloadavg())))
    print()
    print("(c) time per target evaluation (gradient evaluation; RWMH: iteration), one chain, "
          "process CPU time, median of %d interleaved rounds; goal: Python / compiled >= 20"
          % args.repeat)
    print()
    print("| method | d | Python target (ns) | compiled target (ns) | Python / compiled |")
    print("|---|---|---|---|---|")
    for method, d, py_ns, c_ns, ratio in rows:
        if ratio is None:
            print("| %s | %d | n/a | n/a | n/a |" % (method, d))
        else:
            print("| %s | %d | %.0f | %.0f | %.1f |" % (method, d, py_ns, c_ns, ratio))
    print()
    print("(d) 2 chains of a compiled target, %s, d = %d, %d draws + %d warmup each, wall "
          "time, median of %d interleaved rounds; goal >= 1.8"
          % (args.threads_method, args.threads_dim, t_draws, TUNE, args.repeat))
    print()
    print("| 1 core (s) | 2 cores, threads (s) | 1 core / 2 cores | CPU / wall, 1 core | "
          "CPU / wall, 2 cores |")
    print("|---|---|---|---|---|")
    print("| %.2f | %.2f | %.2f | %.2f | %.2f |" % (t_one, t_two, t_ratio, t_busy1, t_busy2))


if __name__ == "__main__":
    main()
