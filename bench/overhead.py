"""Sampler overhead over the Python target calls themselves.

For each class, runs a sampler on a 10-D standard normal written in Python,
counts the target calls, and times a bare loop that makes the same number of
calls with the same fresh float64 arrays. Prints the median of several runs
and the ratio sampler / bare loop, measured side by side in one process: the
ratio, not the absolute time, is the number to compare across machines.

Run: .venv/py3.11/bin/python bench/overhead.py [--repeat 5] [--dim 10]
"""
import argparse
import statistics
import time

import numpy as np

import quorvel


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dim", type=int, default=10)
    args = parser.parse_args()
    dim = args.dim
    x0 = np.zeros(dim)

    calls = {"n": 0}

    def log_density(x):
        calls["n"] += 1
        return -0.5 * float(x @ x)

    def grad(x):
        calls["n"] += 1
        return -x

    samplers = {
        "RWMH": lambda: quorvel.RWMH(x0=x0, n_samples=20000, scale=0.7),
        "MALA": lambda: quorvel.MALA(x0=x0, n_samples=5000, scale=0.8),
        "HMC": lambda: quorvel.HMC(x0=x0, n_samples=500, n_leap=16, scale=0.2),
        "NUTS": lambda: quorvel.NUTS(x0=x0, n_samples=500, scale=0.3),
    }

    print("%-5s %9s %12s %12s %7s" % ("class", "calls", "sampler s", "bare loop s", "ratio"))
    for name, build in samplers.items():
        sampler_times, loop_times = [], []
        for _ in range(args.repeat):
            sampler = build()
            calls["n"] = 0
            start = time.perf_counter()
            sampler.sample(log_density, grad)
            sampler_times.append(time.perf_counter() - start)
            n_calls = calls["n"]

            point = np.zeros(dim)
            start = time.perf_counter()
            for _ in range(n_calls):
                log_density(np.array(point, dtype=np.float64))
            loop_times.append(time.perf_counter() - start)
        s, b = statistics.median(sampler_times), statistics.median(loop_times)
        print("%-5s %9d %12.4f %12.4f %7.2f" % (name, n_calls, s, b, s / b))


if __name__ == "__main__":
    main()
