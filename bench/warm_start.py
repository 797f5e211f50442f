"""Warm starts and extended runs of quorvel_chains' NUTS: the gradients they
save against starting cold.

For each model and seed, a cold run (--tune warmup, --draws kept, --chains
chains) is followed by warm starts from its InferenceData with a few warmup
lengths, each mass_matrix as the cold run's or "none" (the earlier metric
kept, only the step settled), and --draws kept draws. Printed per model and
warm setting, as medians over the seeds:

  warm grads   gradient evaluations of the warmup, all chains (the cold
               run's, on the "cold" row)
  ess          the smallest bulk ESS over the coordinates (ArviZ), kept draws
  ess/1k       that ESS per 1000 gradient evaluations of the kept draws
  total/ess    all gradient evaluations (warmup and kept) per unit of ESS

Then, once per model: extending the cold run from --draws to 2 * --draws
with resume(draws=...) against a fresh run of 2 * --draws, in target calls.

Models: a 10-D Gaussian with strong correlations (mass_matrix "dense" and
"diag") and the logistic regression of examples/logistic_regression.py
("diag").

Run: .venv/py3.11/bin/python bench/warm_start.py [--seeds 3] [--tune 1000] \
         [--draws 1000] [--chains 4]
"""
import argparse
import os
import statistics
import sys
import tempfile
import warnings

import numpy as np

import quorvel_chains

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import arviz as az

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))


def gaussian_10d():
    rng = np.random.default_rng(7)
    a = rng.normal(size=(10, 10))
    cov = a @ a.T / 10 + 0.05 * np.eye(10)
    prec = np.linalg.inv(cov)

    def fused(x):
        g = -(prec @ x)
        return 0.5 * float(x @ g), g

    return fused, 10


def logistic():
    from logistic_regression import make_model
    fused, _, n = make_model()
    return fused, n


class Counted:
    """The fused target, counting its calls (one per gradient evaluation)."""

    def __init__(self, fused):
        self.fused = fused
        self.calls = 0

    def __call__(self, x):
        self.calls += 1
        return self.fused(x)


def grads(idata, group):
    return int(idata[group]["n_grad_evals"].values.sum())


def min_ess(idata):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(az.ess(idata, method="bulk")["x"].values.min())


def row(idata):
    warm = grads(idata, "warmup_sample_stats") if "warmup_sample_stats" in idata.groups() else 0
    kept = grads(idata, "sample_stats")
    ess = min_ess(idata)
    return warm, ess, 1000 * ess / kept, (warm + kept) / ess


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=3)
    parser.add_argument("--tune", type=int, default=1000)
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--chains", type=int, default=4)
    args = parser.parse_args()
    models = [("gauss10-dense", gaussian_10d, "dense"), ("gauss10-diag", gaussian_10d, "diag"),
              ("logistic-diag", logistic, "diag")]
    warm_settings = [(t, m) for t in (0, 50, 100, 200) for m in ("same", "none")]
    common = dict(chains=args.chains, progress=False, cores=1, fused=True, save_warmup=True)
    print("%-14s %-14s %10s %8s %8s %10s" % ("model", "start", "warm grads", "ess", "ess/1k",
                                            "total/ess"))
    for name, make, mass_matrix in models:
        fused, n = make()
        rows = {}
        extend = []
        for seed in range(args.seeds):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "run.nc")
                cold = quorvel_chains.sample(fused, init=np.zeros(n), tune=args.tune,
                                             draws=args.draws, seed=seed, checkpoint=path,
                                             mass_matrix=mass_matrix, **common)
                rows.setdefault("cold", []).append(row(cold))
                counted = Counted(fused)
                quorvel_chains.resume(path, counted, fused=True, draws=2 * args.draws,
                                      progress=False, cores=1, checkpoint=None)
                fresh = Counted(fused)
                quorvel_chains.sample(fresh, init=np.zeros(n), tune=args.tune,
                                      draws=2 * args.draws, seed=seed,
                                      mass_matrix=mass_matrix,
                                      **dict(common, save_warmup=False))
                extend.append((counted.calls, fresh.calls))
            for tune, kept in warm_settings:
                warm = quorvel_chains.sample(
                    fused, warm_start=cold, tune=tune, draws=args.draws, seed=100 + seed,
                    mass_matrix=mass_matrix if kept == "same" else "none", **common)
                rows.setdefault("warm %d %s" % (tune, kept), []).append(row(warm))
        for label, values in rows.items():
            med = [statistics.median(v[k] for v in values) for k in range(4)]
            print("%-14s %-14s %10d %8.0f %8.1f %10.1f" % (name, label, *med))
        ext, scratch = (statistics.median(e[k] for e in extend) for k in range(2))
        print("%-14s extend %d -> %d draws: %d target calls, from scratch %d (%.0f%% saved)"
              % (name, args.draws, 2 * args.draws, ext, scratch, 100 * (1 - ext / scratch)))


if __name__ == "__main__":
    main()
