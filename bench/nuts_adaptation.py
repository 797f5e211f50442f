"""NUTS step-size adaptation: what it settles on and what the draws cost.

For each Gaussian target and seed, quorvel.NUTS adapts for --n-adapt
iterations (as burn-in, from a uniform(-2, 2) start), then the same object
continues without adaptation for --n-samples kept iterations. Gradient
calls are counted in the gradient callable, separately for the two phases
(the adaptation phase includes the step-size search). Printed per target,
as medians over the seeds:

  step       the adapted step size
  grad/it    gradient calls per iteration, adaptation phase (ad) and kept
             phase (kp); each leapfrog step asks for two. "kp max" is the
             worst seed: on an isotropic Gaussian a step that makes the
             leapfrog orbit nearly periodic (about 0.87 in 10-D) keeps the
             U-turn test from firing early, and trees grow several times longer
  ess        the smallest bulk ESS over the coordinates (ArviZ), kept draws
  ess/1k     that ESS per 1000 gradient calls of the kept phase

Targets: N(0, I) in 10 and 100 dimensions, and a 10-D N(0, D^2) whose
standard deviations run log-evenly from 0.1 to 1 (no preconditioning: the
step must fit the narrowest coordinate, so trajectories grow longer).

Run: .venv/py3.11/bin/python bench/nuts_adaptation.py [--seeds 5] \
         [--n-adapt 1000] [--n-samples 1000] [--target-accept 0.8]
"""
import argparse
import statistics

import arviz as az
import numpy as np

import quorvel


def gaussian(sd):
    prec = 1.0 / (sd * sd)

    def log_density(x):
        return -0.5 * float(x @ (prec * x))

    def grad(x):
        return -(prec * x)

    return log_density, grad


TARGETS = {
    "std normal 10-D": np.ones(10),
    "std normal 100-D": np.ones(100),
    "scaled 10-D (sd 0.1..1)": np.logspace(-1.0, 0.0, 10),
}


def run_one(sd, seed, args):
    log_density, grad = gaussian(sd)
    n_grad = {"calls": 0}

    def counted_grad(x):
        n_grad["calls"] += 1
        return grad(x)

    x0 = np.random.default_rng(seed).uniform(-2.0, 2.0, size=sd.size)
    sampler = quorvel.NUTS(
        x0=x0,
        n_burnin=args.n_adapt - 1,
        n_samples=1,  # the last adaptation iteration; the class keeps at least one row
        n_adapt=args.n_adapt,
        seed=seed,
        target_accept=args.target_accept,
    )
    sampler.sample(log_density, counted_grad)
    step = sampler.scale
    warm_calls = n_grad["calls"]

    # The object continues from its own state: the last point, the advanced
    # generator and the adapted step size in `scale`.
    n_grad["calls"] = 0
    draws = sampler.sample(log_density, counted_grad, n_burnin=0, n_samples=args.n_samples, n_adapt=0)
    kept_calls = n_grad["calls"]

    ess = min(float(az.ess(draws[np.newaxis, :, j], method="bulk")) for j in range(sd.size))
    return {
        "step": step,
        "warm": warm_calls / args.n_adapt,
        "kept": kept_calls / args.n_samples,
        "ess": ess,
        "ess_per_1k": 1000.0 * ess / kept_calls,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--n-adapt", type=int, default=1000)
    parser.add_argument("--n-samples", type=int, default=1000)
    parser.add_argument("--target-accept", type=float, default=0.8)
    args = parser.parse_args()

    print(
        "NUTS, n_adapt=%d, n_samples=%d, target_accept=%.2f; medians over %d seeds"
        % (args.n_adapt, args.n_samples, args.target_accept, args.seeds)
    )
    header = "%-24s %7s %10s %10s %9s %7s %7s" % (
        "target", "step", "grad/it ad", "grad/it kp", "kp max", "ess", "ess/1k")
    print(header)
    print("-" * len(header))
    for name, sd in TARGETS.items():
        rows = [run_one(sd, seed, args) for seed in range(1, args.seeds + 1)]

        def med(key):
            return statistics.median(r[key] for r in rows)

        print(
            "%-24s %7.3f %10.1f %10.1f %9.1f %7.0f %7.1f"
            % (name, med("step"), med("warm"), med("kept"), max(r["kept"] for r in rows),
               med("ess"), med("ess_per_1k"))
        )


if __name__ == "__main__":
    main()
