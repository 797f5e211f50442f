"""sbc: the ranks of prior draws among posterior draws, and the simultaneous
ECDF band test on them, pass right samplers and catch wrong targets."""
import concurrent.futures as cf
import os
import sys

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import _sbc


# The benchmark's models (bench/sbc.py): a normal model whose prior weighs
# twice as much as the likelihood, so that a target with the wrong prior or
# the noise scale forgotten is far off, and a logistic regression with an
# intercept and a slope on a fixed design, fused.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from sbc import logistic_model, logistic_prior, normal_model, normal_prior  # noqa: E402


MODELS = {"normal": (normal_prior, normal_model, False),
          "logistic": (logistic_prior, logistic_model, True)}

# Short runs that still give near-independent ranked draws: the random walk
# mixes slowly and runs longer, thinned.
CONFIG = {
    "nuts": dict(draws=100, tune=100),
    "nuts-local": dict(draws=100, tune=100),
    "mala": dict(draws=200, tune=100),
    "rwmh": dict(draws=600, tune=200),
}


def check(model="normal", method="nuts", n_sims=100, seed=3, make=None, **kwargs):
    simulate_prior, make_log_density, fused = MODELS[model]
    args = dict(CONFIG.get(method, {}), method=method, chains=1, rank_draws=20, seed=seed, cores=2,
                fused=fused)
    args.update(kwargs)
    return quorvel_chains.sbc(simulate_prior, make or make_log_density, n_sims, **args)


@pytest.mark.parametrize("model", sorted(MODELS))
@pytest.mark.parametrize("method", sorted(CONFIG))
def test_right_samplers_pass(model, method):
    # Fewer simulations of the dearer model: enough to catch a bias as
    # gross as the wrong targets' below.
    n_sims = 100 if model == "normal" else 50
    result = check(model, method, n_sims=n_sims)
    assert result.passed, str(result)
    assert result.ranks.shape == (n_sims, 2) and result.max_rank == 20
    assert result.ranks.min() >= 0 and result.ranks.max() <= 20
    # The ranked draws are near independent in most simulations.
    assert np.mean(result.ess >= result.max_rank) > 0.9, result.ess


@pytest.mark.parametrize("method, fault", [
    ("nuts", dict(likelihood=4.0)),   # SIGMA forgotten: too narrow
    # A sign slip, t + ybar: the posterior mirrored. (Dropping the prior
    # would not show: ranks in N(ybar, SIGMA^2 / N_OBS) are uniform too.)
    ("mala", dict(sign=-1.0)),
    ("nuts-local", dict(prior=3.0)),  # a prior too strong: pulled to 0
])
def test_a_wrong_target_fails(method, fault):
    result = check("normal", method, make=lambda y: normal_model(y, **fault))
    assert not result.passed, str(result)
    assert "FAIL" in str(result)


def test_draws_too_correlated_for_the_ranks_are_flagged():
    # 40 random-walk draws ranked out of 60: neighbours, not independent
    # draws; the summary says so.
    result = check(method="rwmh", draws=60, tune=100, rank_draws=40, n_sims=20, cores=1)
    assert np.mean(result.ess < 40) > 0.5
    assert "simulations had a bulk ESS below the 40 draws ranked" in str(result)


@pytest.mark.parametrize("how", ["processes", "threads"])
def test_the_same_seed_gives_the_same_ranks_whoever_runs_them(how):
    kwargs = dict(method="rwmh", n_sims=12, draws=100, tune=50, chains=2, seed=5)
    reference = check(cores=1, **kwargs)
    if how == "processes":
        other = check(cores=2, **kwargs)
    else:
        with cf.ThreadPoolExecutor(3) as pool:
            other = check(executor=pool, **kwargs)
    np.testing.assert_array_equal(reference.ranks, other.ranks)
    np.testing.assert_array_equal(reference.thetas, other.thetas)
    assert not np.array_equal(check(cores=1, **dict(kwargs, seed=6)).thetas, reference.thetas)


def test_thin_keeps_every_thin_th_draw_of_each_chain():
    result = check(method="rwmh", n_sims=5, draws=100, tune=50, chains=3, thin=7,
                   rank_draws=None, cores=1)
    assert result.max_rank == 3 * 15


# ---------------------------------------------------------------------------
# The band test itself, on ranks made directly.


def test_uniform_ranks_fail_at_the_stated_rate():
    band = _sbc._band(100, 20)
    rng = np.random.default_rng(0)
    p = np.array([band.p_value(rng.integers(0, 21, size=100)) for _ in range(400)])
    # About 5% below 0.05 and 1% below 0.01 (binomial spread of 400 tries).
    assert 0.02 < np.mean(p <= 0.05) < 0.09
    assert np.mean(p <= 0.01) < 0.03
    assert np.mean(p > 0.5) > 0.4


@pytest.mark.parametrize("shape", ["shifted", "too narrow", "too wide"])
def test_ranks_of_a_wrong_posterior_fail(shape):
    rng = np.random.default_rng(1)
    u = rng.uniform(size=100)
    # The fraction of posterior draws below theta when the posterior is off.
    frac = {"shifted": u**1.6, "too narrow": np.clip(0.5 + 1.6 * (u - 0.5), 0, 1),
            "too wide": 0.5 + 0.5 * np.sign(u - 0.5) * np.abs(2 * u - 1) ** 3}[shape]
    ranks = rng.binomial(20, frac)
    band = _sbc._band(100, 20)
    assert band.p_value(ranks) < 0.01


@pytest.mark.parametrize("alpha", [0.01, 0.05, 0.2])
def test_the_band_and_the_p_value_agree(alpha):
    band = _sbc._band(50, 10)
    lower, upper = band.limits(alpha)
    assert np.all(lower <= upper) and np.all(np.diff(lower) >= 0) and np.all(np.diff(upper) >= 0)
    rng = np.random.default_rng(2)
    for _ in range(200):
        ranks = rng.binomial(10, rng.beta(1.3, 1.3, size=50))
        counts = band.ecdf_counts(ranks)
        inside = bool(np.all((counts >= lower) & (counts <= upper)))
        assert inside == (band.p_value(ranks) > alpha)


# ---------------------------------------------------------------------------
# The result, and what is refused.


def test_the_summary_and_the_plot_name_each_parameter():
    result = check(method="rwmh", n_sims=20, draws=100, tune=50, cores=1,
                   var_names=["mu", "nu"])
    text = str(result)
    assert "mu" in text and "nu" in text and "ranks 0..20" in text and "99% band" in text
    pytest.importorskip("matplotlib")
    import matplotlib
    matplotlib.use("Agg")
    fig = result.plot()
    titles = [ax.get_title() for ax in fig.axes if ax.get_visible()]
    assert [t.split()[0] for t in titles] == ["mu", "nu"]
    import matplotlib.pyplot as plt
    plt.close(fig)


def test_warnings_of_the_runs_are_kept_not_raised():
    # A target that is -inf beyond |x| = 3 in one coordinate: chains
    # started out there are drawn again, with a warning each time.
    def make(y):
        log_density, grad = normal_model(y)
        return (lambda t: -np.inf if abs(t[0]) > 3 else log_density(t)), grad

    result = check(method="rwmh", n_sims=10, draws=100, tune=50, cores=1, make=make,
                   init=np.array([5.0, 0.0]), jitter=2.5)
    assert any(result.sim_warnings)
    assert "simulations' runs warned" in str(result)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(n_sims=0), ValueError, "n_sims must be an integer >= 1, got 0"),
    (dict(alpha=1.5), ValueError, "alpha must be between 0 and 1, got 1.5"),
    (dict(rank_draws=500), ValueError, "rank_draws=500 is more than"),
    (dict(thin=5), TypeError, "rank_draws is for thin=None"),
    (dict(thin=0, rank_draws=None), ValueError, "thin must be an integer >= 1"),
    (dict(method="gibbs"), ValueError, "method must be one of"),
    (dict(step_sise=0.1), TypeError, "takes no setting 'step_sise'"),
    (dict(var_names=["a", "b", "c"]), ValueError, "var_names"),
])
def test_bad_arguments_are_refused(kwargs, error, match):
    with pytest.raises(error, match=match):
        check(**dict(dict(method="rwmh", n_sims=3, draws=100, tune=20, cores=1), **kwargs))


@pytest.mark.parametrize("cores", [1, 2])
def test_an_error_in_a_simulation_names_it(cores):
    def make(y):
        if y[0, 0] > 1.5:
            raise ArithmeticError("cannot model these data")
        return normal_model(y)

    with pytest.raises(ArithmeticError, match=r"simulation \d+: cannot model these data"):
        check(method="rwmh", n_sims=20, draws=50, tune=20, cores=cores, make=make)


@pytest.mark.parametrize("bad, match", [
    (lambda rng: rng.normal(size=2), r"must return a pair \(theta, data\)"),
    (lambda rng: (np.zeros((2, 2)), None), "non-empty 1-D point"),
])
def test_a_bad_prior_draw_is_refused(bad, match):
    with pytest.raises((TypeError, ValueError), match=match):
        quorvel_chains.sbc(bad, normal_model, 2, method="rwmh", draws=50, tune=10,
                           rank_draws=10, cores=1, seed=0)


def test_ctrl_c_returns_the_simulations_finished(ctrl_c_as_found):
    import os
    import signal

    # The fourth simulation's target presses Ctrl-C once: its run is cut
    # short and dropped, the three before it are returned.
    def make(y):
        log_density, grad = normal_model(y)
        state = {"calls": 0}

        def pressing(t):
            state["calls"] += 1
            if abs(y[0, 0] - pressed_at[0]) < 1e-12 and state["calls"] == 50:
                os.kill(os.getpid(), signal.SIGINT)
            return log_density(t)

        return pressing, grad

    rng_seed = np.random.SeedSequence(8).spawn(10)[3].spawn(2)[0]
    pressed_at = normal_prior(np.random.default_rng(rng_seed))[1][0]
    with pytest.warns(RuntimeWarning, match="sbc interrupted: returning 3 of 10 simulations"):
        result = check(method="rwmh", n_sims=10, draws=100, tune=50, cores=1, seed=8, make=make)
    assert result.n_sims == 3
    np.testing.assert_array_equal(
        result.ranks, check(method="rwmh", n_sims=3, draws=100, tune=50, cores=1, seed=8).ranks)
