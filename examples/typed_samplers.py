"""Every quorvel sampler on a correlated 2-D Gaussian, written with full type
annotations: `mypy --strict examples/typed_samplers.py` checks it against the
stubs that come with quorvel, as an editor does while you type.

Each class is given `precond` matched to the target. It is the proposal
covariance for RWMH and MALA, so they get the target's covariance; it is
the mass matrix (the momentum covariance) for HMC and NUTS, so they get its
inverse, the target's precision matrix. Either way the correlated direction
becomes as easy to move along as the others.
"""
from typing import Dict, List, Tuple, Union

import numpy as np
from numpy.typing import NDArray

import quorvel

Array = NDArray[np.float64]
Sampler = Union[quorvel.RWMH, quorvel.MALA, quorvel.HMC, quorvel.NUTS]

COV: Array = np.array([[1.0, 0.8], [0.8, 2.0]])
PREC: Array = np.asarray(np.linalg.inv(COV), dtype=np.float64)


def log_density(x: Array) -> float:
    return -0.5 * float(x @ PREC @ x)


def grad_log_density(x: Array) -> Array:
    return np.asarray(-(PREC @ x), dtype=np.float64)


def samplers(seed: int) -> List[Tuple[str, Sampler]]:
    start: Array = np.zeros(2)
    return [
        ("RWMH", quorvel.RWMH(x0=start, n_burnin=500, n_samples=4000, seed=seed, scale=1.5,
                              precond=COV)),
        ("MALA", quorvel.MALA(x0=start, n_burnin=500, n_samples=4000, seed=seed, scale=1.2,
                              precond=COV)),
        ("HMC", quorvel.HMC(x0=start, n_burnin=200, n_samples=2000, seed=seed, n_leap=8,
                            scale=0.3, precond=PREC)),
        ("NUTS", quorvel.NUTS(x0=start, n_burnin=200, n_adapt=200, n_samples=2000, seed=seed,
                              target_accept=0.8, precond=PREC)),
    ]


def run(seed: int = 1) -> Dict[str, Array]:
    """Draws of every sampler, by class name."""
    out: Dict[str, Array] = {}
    for name, sampler in samplers(seed):
        draws = sampler.sample(log_density, grad_log_density)
        rate = sampler.n_accept / sampler.n_samples
        mean, sd = draws.mean(axis=0), draws.std(axis=0, ddof=1)
        print("%-5s acceptance %.2f  mean %+.3f %+.3f  sd %.3f %.3f" % (
            name, rate, mean[0], mean[1], sd[0], sd[1]))
        out[name] = draws
    return out


if __name__ == "__main__":
    print("target: mean (0, 0), sd (%.3f, %.3f)" % tuple(np.sqrt(np.diag(COV))))
    run()
