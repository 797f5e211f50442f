"""Bayesian logistic regression on the breast-cancer data set that ships with
scikit-learn: four NUTS chains with quorvel_chains, ArviZ's summary, and a
trace plot saved as PNG.

Model: y_i ~ Bernoulli(sigmoid(alpha + x_i . beta)), with the 30 features
standardised, alpha ~ N(0, 5^2) and beta_j ~ N(0, 1).
"""
import argparse
import time
import warnings
from typing import Callable, List, Tuple

import numpy as np
from numpy.typing import NDArray
from sklearn.datasets import load_breast_cancer

import quorvel_chains

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import arviz as az

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


Array = NDArray[np.float64]
# The fused target: theta -> (log density, gradient).
LogpAndGrad = Callable[[Array], Tuple[float, Array]]


def make_model() -> Tuple[LogpAndGrad, List[str], int]:
    data = load_breast_cancer()
    X = (data.data - data.data.mean(axis=0)) / data.data.std(axis=0)
    y = data.target.astype(float)
    names = [n.replace(" ", "_") for n in data.feature_names]
    prior_sd = np.concatenate([[5.0], np.ones(X.shape[1])])
    design = np.hstack([np.ones((X.shape[0], 1)), X])

    def logp_and_grad(theta: Array) -> Tuple[float, Array]:
        eta = design @ theta
        # log sigmoid(eta) for y = 1, log sigmoid(-eta) for y = 0, stably.
        loglik = np.sum(y * eta - np.logaddexp(0.0, eta))
        logprior = -0.5 * np.sum((theta / prior_sd) ** 2)
        resid = y - 0.5 * (1.0 + np.tanh(0.5 * eta))
        grad = design.T @ resid - theta / prior_sd ** 2
        return loglik + logprior, grad

    return logp_and_grad, names, design.shape[1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draws", type=int, default=1000)
    parser.add_argument("--tune", type=int, default=1000)
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--plot", default="logistic_regression_trace.png")
    args = parser.parse_args()

    logp_and_grad, names, n = make_model()
    start = time.perf_counter()
    # One call gives the log density and its gradient: one Python call per
    # leapfrog step.
    idata = quorvel_chains.sample(
        logp_and_grad, fused=True, init=np.zeros(n), draws=args.draws, tune=args.tune,
        chains=args.chains, seed=args.seed,
        var_names={"alpha": (), "beta": (n - 1,)}, coords={"feature": names},
        dims={"beta": ["feature"]})
    seconds = time.perf_counter() - start

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        summary = az.summary(idata, var_names=["alpha", "beta"], round_to=3)
    with np.printoptions(linewidth=120):
        print(summary.to_string())
    stats = idata.sample_stats
    print()
    print("chains: %d x %d draws after %d warmup iterations, %.1f s"
          % (args.chains, args.draws, args.tune, seconds))
    print("divergences: %d, max R-hat: %.3f, min bulk ESS: %.0f, mean tree depth: %.2f"
          % (int(stats["diverging"].sum()), float(summary["r_hat"].max()),
             float(summary["ess_bulk"].min()), float(stats["tree_depth"].mean())))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        az.plot_trace(idata, var_names=["alpha", "beta"], coords={"feature": names[:4]})
    plt.tight_layout()
    plt.savefig(args.plot, dpi=80)
    print("trace plot: %s" % args.plot)


if __name__ == "__main__":
    main()
