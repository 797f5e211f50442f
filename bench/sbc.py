"""Simulation-based calibration of every quorvel_chains method on three small
models, and of three deliberately wrong targets that must fail.

Models (theta ~ prior, data ~ model given theta):
  normal      theta ~ N(0, I_2); 2 observations y ~ N(theta, 4 I_2)
  logistic    intercept and slope ~ N(0, 1); 20 Bernoulli outcomes on a
              fixed design in [-2, 2] (fused log density and gradient)
  hier        mu ~ N(0, 1), log tau ~ N(0, 0.5^2), z_j ~ N(0, 1), j = 1..4;
              y_j ~ N(mu + tau z_j, 1) (a non-centred hierarchy, 6
              parameters)
Wrong targets, on the normal model with nuts: the noise scale forgotten
(too narrow), a sign slip (mirrored), a prior too strong (pulled to 0).

Printed and written (--out, markdown): per model and method whether every
parameter passed the simultaneous ECDF band test at level 1 - alpha, the
smallest p-value over the parameters, each parameter's p-value, the share
of simulations whose bulk ESS was below the L draws ranked, and the time.

Run: .venv/py3.11/bin/python bench/sbc.py [--sims 500] [--cores 4] \
         [--alpha 0.01] [--seed 1] [--methods nuts,mala] [--models normal] \
         [--out bench/sbc-results.md]
"""
import argparse
import sys
import time

import numpy as np

import quorvel_chains

# The normal model: the prior weighs twice as much as the likelihood.
N_OBS, SIGMA = 2, 2.0


def normal_prior(rng):
    theta = rng.normal(size=2)
    return theta, theta + SIGMA * rng.normal(size=(N_OBS, 2))


def normal_model(y, prior=1.0, likelihood=1.0, sign=1.0):
    ybar, w = sign * y.mean(axis=0), likelihood * N_OBS / SIGMA**2

    def log_density(t):
        d = t - ybar
        return -0.5 * prior * float(t @ t) - 0.5 * w * float(d @ d)

    def grad(t):
        return -prior * t - w * (t - ybar)

    return log_density, grad


X = np.column_stack([np.ones(20), np.linspace(-2.0, 2.0, 20)])


def logistic_prior(rng):
    theta = rng.normal(size=2)
    return theta, (rng.uniform(size=20) < 1.0 / (1.0 + np.exp(-X @ theta))).astype(float)


def logistic_model(y):
    def log_density_and_grad(t):
        eta = X @ t
        value = float(y @ eta - np.sum(np.logaddexp(0.0, eta)) - 0.5 * t @ t)
        return value, X.T @ (y - 1.0 / (1.0 + np.exp(-eta))) - t

    return log_density_and_grad


J, TAU_SD, NOISE = 4, 0.5, 1.0


def hier_prior(rng):
    mu, log_tau = rng.normal(), TAU_SD * rng.normal()
    z = rng.normal(size=J)
    y = mu + np.exp(log_tau) * z + NOISE * rng.normal(size=J)
    return np.concatenate([[mu, log_tau], z]), y


def hier_model(y):
    def log_density_and_grad(t):
        mu, log_tau, z = t[0], t[1], t[2:]
        tau = np.exp(log_tau)
        r = (y - mu - tau * z) / NOISE**2
        value = float(-0.5 * mu * mu - 0.5 * (log_tau / TAU_SD) ** 2 - 0.5 * z @ z
                      - 0.5 * NOISE**2 * r @ r)
        grad = np.empty_like(t)
        grad[0] = -mu + r.sum()
        grad[1] = -log_tau / TAU_SD**2 + tau * float(r @ z)
        grad[2:] = -z + tau * r
        return value, grad

    return log_density_and_grad


MODELS = {
    "normal": (normal_prior, normal_model, False, None),
    "logistic": (logistic_prior, logistic_model, True, None),
    "hier": (hier_prior, hier_model, True, ["mu", "log_tau"] + ["z[%d]" % j for j in range(J)]),
}

# Runs long enough for about L = 50 near-independent draws of each.
RUNS = {
    "nuts": dict(draws=200, tune=300),
    "nuts-local": dict(draws=200, tune=300),
    "nuts-slice": dict(draws=200, tune=300),
    "hmc": dict(draws=300, tune=300),
    "mala": dict(draws=1000, tune=300),
    "automala": dict(draws=1000, tune=300),
    "rwmh": dict(draws=2000, tune=500),
}

WRONG = {
    "noise scale forgotten": dict(likelihood=4.0),
    "sign slip": dict(sign=-1.0),
    "prior too strong": dict(prior=3.0),
}


def one(label, simulate_prior, make, fused, names, method, args):
    start = time.perf_counter()
    result = quorvel_chains.sbc(
        simulate_prior, make, args.sims, method=method, chains=2, rank_draws=50,
        alpha=args.alpha, seed=args.seed, cores=args.cores, fused=fused, var_names=names,
        **RUNS[method])
    seconds = time.perf_counter() - start
    row = "| %s | %s | %s | %.4f | %s | %.0f%% | %.0f |" % (
        label, method, "pass" if result.passed else "FAIL", result.p_values.min(),
        " ".join("%.3f" % p for p in result.p_values),
        100 * np.mean(result.ess < result.max_rank), seconds)
    print(row, flush=True)
    return row, result.passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sims", type=int, default=500)
    parser.add_argument("--cores", type=int, default=4)
    parser.add_argument("--alpha", type=float, default=0.01)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--methods", default=",".join(quorvel_chains.METHODS))
    parser.add_argument("--models", default=",".join(MODELS))
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    head = ["| model | method | verdict | min p | p per parameter | ESS < L | seconds |",
            "|---|---|---|---|---|---|---|"]
    print("\n".join(head), flush=True)
    rows, surprises = [], []
    for model in args.models.split(","):
        simulate_prior, make, fused, names = MODELS[model]
        for method in args.methods.split(","):
            row, passed = one(model, simulate_prior, make, fused, names, method, args)
            rows.append(row)
            if not passed:
                surprises.append("%s/%s failed" % (model, method))
    for label, fault in WRONG.items():
        row, passed = one("normal, " + label, normal_prior,
                          lambda y, fault=fault: normal_model(y, **fault), False, None,
                          "nuts", args)
        rows.append(row)
        if passed:
            surprises.append("wrong target %r passed" % label)
    summary = ("every right sampler passed and every wrong target failed" if not surprises
               else "; ".join(surprises))
    print(summary)
    if args.out:
        with open(args.out, "w") as f:
            f.write("# Simulation-based calibration of every method\n\n")
            f.write("Command: `.venv/py3.11/bin/python %s`\n\n" % " ".join(sys.argv))
            f.write("%d simulations each, 2 chains, L = 50 ranked draws, level 1 - %g; "
                    "runs (draws, tune) per method: %s.\n\n" % (
                        args.sims, args.alpha,
                        ", ".join("%s %d/%d" % (m, r["draws"], r["tune"])
                                  for m, r in RUNS.items())))
            f.write("\n".join(head + rows) + "\n\n")
            f.write("Result: %s.\n" % summary)
    return 0 if not surprises else 1


if __name__ == "__main__":
    sys.exit(main())
