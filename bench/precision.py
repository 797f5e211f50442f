"""Sampling to a precision: what the rule of sample(..., until=Precision(...))
costs, whether its targets hold when checked against exact moments, and
whether it keeps the draws calibrated, against the naive rule that stops as
soon as the targets look met.

Target: an independent Gaussian with standard deviations --sds (exact mean
0). For each seed:

  rule    sample(until=Precision(ess=--ess), draws=--first,
          max_draws=--max-draws): the first chunk, then at most `steps`
          decisions setting the draws from the draws before.
  naive   one plain run of --max-draws draws with the same seed, cut at the
          first multiple of --check-every draws per chain at which every
          parameter's bulk and tail ESS reach --ess (the run stopping "as
          soon as met"; cutting a run there is exactly stopping it there,
          since a chain's draws do not depend on its length).

Printed per rule, over the seeds:

  draws     median and 90th percentile of the draws per chain
  said met  share of runs that report the targets met
  real ESS  the ESS the runs actually achieved, from exact moments:
            1 / mean over runs and parameters of ((mean - 0) / sd)^2; a rule
            whose ESS >= target claims hold gives at least --ess
  z^2 > 1/E share of (run, parameter) means further from the truth than
            1/sqrt(--ess) sds: 32% for an exact ESS of --ess, less above it
  ranks p   chi-square p-value of the ranks of a value drawn from the
            target among --thin evenly spaced draws of each run (uniform
            when the draws the rule keeps are not chosen by how they look)

Run: .venv/py3.11/bin/python bench/precision.py [--seeds 300] [--ess 100] \
         [--first 25] [--max-draws 1000] [--chains 4] [--steps 2]
"""
import argparse
import json
import sys
import time
import warnings

import numpy as np

import quorvel_chains
from quorvel_chains import Precision, _precision

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from scipy import stats


def make_target(sds):
    sds = np.asarray(sds, dtype=float)

    def fused(x):
        z = x / sds
        return -0.5 * float(z @ z), -z / sds

    return fused


def thinned(draws, k):
    """k draws evenly spaced over the pooled chains (chain, draw, param)."""
    c, n, d = draws.shape
    per = -(-k // c)
    idx = np.linspace(0, n - 1, per).round().astype(int)
    return draws[:, idx].reshape(-1, d)[:k]


def naive_cut(draws, ess, every):
    """The draws per chain at which the naive rule stops: the first multiple
    of `every` whose estimates reach `ess`, else all of them."""
    precision = Precision(ess=ess)
    n_all = draws.shape[1]
    for n in range(every, n_all + 1, every):
        if _precision.measure(draws[:, :n]).met(precision):
            return n, True
    return n_all, False


def summarise(name, rows, ess, sds, thin):
    n = np.array([r["draws"] for r in rows])
    z = np.array([r["z"] for r in rows])  # (runs, params)
    ranks = np.array([r["ranks"] for r in rows]).ravel()
    counts = np.bincount(ranks, minlength=thin + 1)
    # Ranks of one run's parameters are independent here (independent
    # coordinates, an independent true value each).
    p = float(stats.chisquare(counts).pvalue)
    real_ess = float(1.0 / np.mean(z ** 2))
    out = {
        "rule": name, "runs": len(rows), "draws_median": float(np.median(n)),
        "draws_p90": float(np.percentile(n, 90)),
        "said_met": float(np.mean([r["met"] for r in rows])),
        "real_ess": real_ess, "beyond_one_se": float(np.mean(z ** 2 > 1.0 / ess)),
        "ranks_p": p, "rank_counts": counts.tolist(),
    }
    print("%-6s draws %6.0f (p90 %6.0f)  said met %5.1f%%  real ESS %7.1f  z^2>1/E %5.1f%%  "
          "ranks p %.3g" % (name, out["draws_median"], out["draws_p90"], 100 * out["said_met"],
                            real_ess, 100 * out["beyond_one_se"], p))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", type=int, default=300)
    ap.add_argument("--ess", type=float, default=100.0)
    ap.add_argument("--first", type=int, default=25)
    ap.add_argument("--max-draws", type=int, default=1000)
    ap.add_argument("--chains", type=int, default=4)
    ap.add_argument("--tune", type=int, default=200)
    ap.add_argument("--steps", type=int, default=2)
    ap.add_argument("--safety", type=float, default=1.25)
    ap.add_argument("--check-every", type=int, default=5)
    ap.add_argument("--thin", type=int, default=19)
    ap.add_argument("--sds", type=float, nargs="+", default=[1.0, 3.0])
    ap.add_argument("--method", default="nuts")
    ap.add_argument("--json", help="write the summary there")
    args = ap.parse_args(argv)

    target = make_target(args.sds)
    sds = np.asarray(args.sds)
    d = sds.size
    common = dict(init=np.zeros(d), tune=args.tune, chains=args.chains, progress=False,
                  cores=1, fused=True, method=args.method)
    precision = Precision(ess=args.ess, safety=args.safety, steps=args.steps)
    rng = np.random.default_rng(2024)
    rows = {"rule": [], "naive": []}
    start = time.time()
    for seed in range(args.seeds):
        truth = rng.standard_normal((2, d)) * sds
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ruled = quorvel_chains.sample(target, draws=args.first, max_draws=args.max_draws,
                                          until=precision, seed=seed, **common)
            plain = quorvel_chains.sample(target, draws=args.max_draws, seed=seed, **common)
        runs = {"rule": (ruled.posterior["x"].values,
                         bool(ruled.sample_stats.attrs["precision_met"]))}
        all_draws = plain.posterior["x"].values
        cut, met = naive_cut(all_draws, args.ess, args.check_every)
        runs["naive"] = (all_draws[:, :cut], met)
        for k, (name, (draws, said)) in enumerate(runs.items()):
            pooled = draws.reshape(-1, d)
            kept = thinned(draws, args.thin)
            rows[name].append({
                "draws": draws.shape[1], "met": said,
                "z": (pooled.mean(axis=0) / sds).tolist(),
                "ranks": np.sum(kept < truth[k], axis=0).tolist(),
            })
    print("Gaussian sds %s, %s, %d chains, tune %d, target ESS %g, %d seeds (%.0f s)"
          % (args.sds, args.method, args.chains, args.tune, args.ess, args.seeds,
             time.time() - start))
    print("rule: first %d, safety %g, steps %d, max_draws %d; naive: checked every %d draws"
          % (args.first, args.safety, args.steps, args.max_draws, args.check_every))
    summary = {"args": vars(args),
               "results": [summarise(name, r, args.ess, sds, args.thin)
                           for name, r in rows.items()]}
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(summary, fh, indent=1)
    return summary


if __name__ == "__main__":
    main(sys.argv[1:])
