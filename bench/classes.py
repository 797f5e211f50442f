"""The classes' own cost: over a bare Python loop, and against dimension.

(a) Each class on a standard normal written in Python, against a bare loop
    making the same value and gradient calls on fresh float64 arrays, at
    d = 2 and 10. Process CPU time; sampler and loop run alternately and the
    median of the per-repeat ratios is printed (goals: <= 1.2 at d = 2,
    <= 1.3 at d = 10).
(f) Time per iteration against dimension, d = 2 to 1000, with the identity
    (precond=None) and with a dense preconditioner, for a cheap target; the
    growth exponent is the slope of log(time per iteration) against log(d)
    between neighbouring dimensions. A run's set-up is left out: the time
    per iteration is the difference of runs of 2n and n iterations over n.

Ratios, not absolute times, are the numbers to compare across machines.

Run: .venv/py3.11/bin/python bench/classes.py [--repeat 7] [--only a|f]
"""
import argparse
import math
import statistics
import time

import numpy as np

import quorvel


class Counted:
    def __init__(self):
        self.n_value = 0
        self.n_grad = 0

    def log_density(self, x):
        self.n_value += 1
        return -0.5 * float(x @ x)

    def grad(self, x):
        self.n_grad += 1
        return -x


def build(name, x0, precond=None, n_samples=None):
    if name == "RWMH":
        return quorvel.RWMH(x0=x0, n_samples=n_samples or 20000, scale=0.7, precond=precond)
    if name == "MALA":
        return quorvel.MALA(x0=x0, n_samples=n_samples or 5000, scale=0.8, precond=precond)
    if name == "HMC":
        return quorvel.HMC(x0=x0, n_samples=n_samples or 500, n_leap=16, scale=0.2, precond=precond)
    return quorvel.NUTS(x0=x0, n_samples=n_samples or 500, scale=0.3, precond=precond)


CLASSES = ("RWMH", "MALA", "HMC", "NUTS")


def bare_loop(target, dim, n_value, n_grad):
    point = np.zeros(dim)
    for _ in range(n_grad):
        target.grad(np.array(point, dtype=np.float64))
    for _ in range(n_value):
        target.log_density(np.array(point, dtype=np.float64))


def overhead(repeat):
    print("(a) class over the bare loop (median of %d interleaved ratios, process CPU time)" % repeat)
    print("%-5s %4s %8s %8s %10s %10s %7s" % ("class", "d", "values", "grads", "sampler s", "loop s", "ratio"))
    for dim in (2, 10):
        x0 = np.zeros(dim)
        for name in CLASSES:
            ratios, s_times, b_times = [], [], []
            for _ in range(repeat):
                target = Counted()
                sampler = build(name, x0)
                start = time.process_time()
                sampler.sample(target.log_density, target.grad)
                s = time.process_time() - start

                loop_target = Counted()
                start = time.process_time()
                bare_loop(loop_target, dim, target.n_value, target.n_grad)
                b = time.process_time() - start
                ratios.append(s / b)
                s_times.append(s)
                b_times.append(b)
            print("%-5s %4d %8d %8d %10.4f %10.4f %7.2f" % (
                name, dim, target.n_value, target.n_grad, statistics.median(s_times),
                statistics.median(b_times), statistics.median(ratios)))


def cheap_log_density(x):
    return -0.5 * float(x @ x)


def cheap_grad(x):
    return -x


def dense_precond(dim):
    rng = np.random.default_rng(1)
    a = rng.standard_normal((dim, dim)) / math.sqrt(dim)
    return a @ a.T + np.eye(dim)


def timed_run(name, x0, precond, n):
    sampler = build(name, x0, precond=precond, n_samples=n)
    start = time.process_time()
    sampler.sample(cheap_log_density, cheap_grad)
    return time.process_time() - start


def per_iteration(name, dim, precond, repeat, budget=0.05):
    """(time of 2n iterations - time of n) / n, so a run's set-up (checking
    and factorising the preconditioner) is not counted per iteration."""
    x0 = np.full(dim, 0.1)
    n = 2
    while n < 100000 and timed_run(name, x0, precond, 2 * n) - timed_run(name, x0, precond, n) < budget:
        n *= 4
    times = [(timed_run(name, x0, precond, 2 * n) - timed_run(name, x0, precond, n)) / n
             for _ in range(repeat)]
    return max(statistics.median(times), 1e-9)


def scaling(repeat):
    dims = (2, 10, 100, 1000)
    print("(f) time per iteration (microseconds, median of %d) and growth exponents" % repeat)
    header = "%-5s %-8s" % ("class", "precond") + "".join("%11s" % ("d=%d" % d) for d in dims)
    header += "".join("%10s" % ("%d-%d" % (a, b)) for a, b in zip(dims, dims[1:]))
    print(header)
    for name in CLASSES:
        for label in ("identity", "dense"):
            row = []
            for dim in dims:
                precond = None if label == "identity" else dense_precond(dim)
                row.append(per_iteration(name, dim, precond, repeat))
            slopes = [math.log(row[i + 1] / row[i]) / math.log(dims[i + 1] / dims[i])
                      for i in range(len(dims) - 1)]
            print("%-5s %-8s" % (name, label) + "".join("%11.2f" % (t * 1e6) for t in row)
                  + "".join("%10.2f" % s for s in slopes), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--only", choices=("a", "f"))
    args = parser.parse_args()
    print("quorvel", getattr(quorvel, "__version__", "?"), "numpy", np.__version__)
    if args.only != "f":
        overhead(args.repeat)
    if args.only != "a":
        scaling(max(3, args.repeat // 2))


if __name__ == "__main__":
    main()
