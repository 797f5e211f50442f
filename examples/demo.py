"""Samples a banana-shaped 2-D density with every quorvel sampler and prints
how each did against the known truth.

The target: x1 ~ N(0, a^2) and, given x1, x2 ~ N(b (x1^2 - a^2), 1). Its
means are (0, 0), its standard deviations a and sqrt(1 + 2 b^2 a^4), and its
curved ridge makes it a fair test for a sampler.
"""
import time
import warnings
from typing import Callable, List, Tuple, Union

import numpy as np
from numpy.typing import NDArray

import quorvel

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import arviz

Array = NDArray[np.float64]
Sampler = Union[quorvel.RWMH, quorvel.MALA, quorvel.HMC, quorvel.NUTS]

A, B = 1.5, 0.5
TRUE_MEAN: Array = np.array([0.0, 0.0])
TRUE_SD: Array = np.array([A, np.sqrt(1.0 + 2.0 * B ** 2 * A ** 4)])


class Banana:
    """The target, counting how often the sampler asks for it."""

    def __init__(self) -> None:
        self.calls = 0

    def log_density(self, x: Array) -> float:
        self.calls += 1
        r = x[1] - B * (x[0] ** 2 - A ** 2)
        return float(-0.5 * x[0] ** 2 / A ** 2 - 0.5 * r ** 2)

    def grad_log_density(self, x: Array) -> Array:
        self.calls += 1
        r = x[1] - B * (x[0] ** 2 - A ** 2)
        return np.array([-x[0] / A ** 2 + 2.0 * B * x[0] * r, -r])


SAMPLERS: List[Tuple[str, Callable[[], Sampler]]] = [
    ("RWMH", lambda: quorvel.RWMH(x0=[0.0, 0.0], n_burnin=2000, n_samples=20000, seed=1,
                                  scale=1.4)),
    ("MALA", lambda: quorvel.MALA(x0=[0.0, 0.0], n_burnin=2000, n_samples=20000, seed=2,
                                  scale=0.55)),
    ("HMC", lambda: quorvel.HMC(x0=[0.0, 0.0], n_burnin=500, n_samples=5000, seed=3, n_leap=12,
                                scale=0.2)),
    ("NUTS", lambda: quorvel.NUTS(x0=[0.0, 0.0], n_burnin=1000, n_adapt=1000, n_samples=5000,
                                  seed=4, target_accept=0.8)),
]


def main() -> None:
    print("quorvel demo: a banana-shaped 2-D density, every sampler")
    print("a = %.2f, b = %.2f: true means (0, 0), true sds (%.3f, %.3f)\n" % (A, B, *TRUE_SD))
    header = "%-6s %7s %8s %17s %17s %9s %9s %8s %8s"
    print(header % ("class", "draws", "accept", "mean x1, x2", "sd x1, x2", "ESS min",
                    "ESS/call", "calls", "seconds"))
    for name, build in SAMPLERS:
        target = Banana()
        sampler = build()
        start = time.perf_counter()
        draws = sampler.sample(target.log_density, target.grad_log_density)
        seconds = time.perf_counter() - start
        ess = min(float(arviz.ess(draws[None, :, j])) for j in range(2))
        mean, sd = draws.mean(axis=0), draws.std(axis=0, ddof=1)
        print(header % (
            name, len(draws), "%.2f" % (sampler.n_accept / sampler.n_samples),
            "%7.3f %7.3f" % tuple(mean), "%7.3f %7.3f" % tuple(sd), "%.0f" % ess,
            "%.4f" % (ess / target.calls), target.calls, "%.2f" % seconds))
    print("\naccept: share of kept iterations that moved (NUTS: an accepted tree proposal);")
    print("ESS: ArviZ's bulk effective sample size, the smaller of the two coordinates;")
    print("calls: Python log-density and gradient evaluations, burn-in included.")


if __name__ == "__main__":
    main()
