"""RWMH specifics, and the generator's stream checked bit for bit against an
independent Python implementation."""
import math

import numpy as np
import pytest

import quorvel
from conftest import std_normal
from mt64 import MT64


@pytest.mark.parametrize("seed", [42, 5489, 0, 2 ** 64 - 1])
def test_generator_text_is_the_seeded_state(seed):
    assert quorvel.RWMH(seed=seed).__getstate__()[0] == MT64(seed).text()


def test_draws_match_a_hand_computed_chain():
    scale, x0 = 0.9, [0.25, -1.5]
    s = quorvel.RWMH(x0=x0, n_burnin=4, n_samples=25, seed=42, scale=scale)
    draws = s.sample(std_normal)

    mt = MT64(42)
    prev = list(x0)
    prev_lp = -0.5 * (prev[0] * prev[0] + prev[1] * prev[1])
    rows, accepted = [], 0
    for it in range(29):
        xi = [mt.normal(), mt.normal()]
        prop = [prev[0] + scale * xi[0], prev[1] + scale * xi[1]]
        prop_lp = -0.5 * (prop[0] * prop[0] + prop[1] * prop[1])
        diff = prop_lp - prev_lp
        comp = diff if diff < 0.0 else 0.0
        if math.exp(comp) > mt.uniform():
            prev, prev_lp = prop, prop_lp
            accepted += it >= 4
        if it >= 4:
            rows.append(prev)
    np.testing.assert_array_equal(draws, np.array(rows))
    assert s.n_accept == accepted


def test_defaults_specific_to_rwmh():
    s = quorvel.RWMH()
    with pytest.raises(AttributeError):
        s.n_threads


def test_gradient_is_accepted_and_never_called():
    def grad(x):
        raise AssertionError("RWMH must not call the gradient")

    s = quorvel.RWMH(x0=[0.0], n_samples=10)
    assert s.sample(std_normal, grad).shape == (10, 1)
    assert s.sample(std_normal).shape == (10, 1)
    with pytest.raises(TypeError):
        s.sample(std_normal, grad_log_density=3)  # not callable


def test_non_finite_proposals_are_rejected():
    x0 = np.array([0.5])
    s = quorvel.RWMH(x0=x0, n_samples=50)
    for bad in (np.inf, np.nan, -np.inf):
        s.x0 = x0
        draws = s.sample(lambda x, bad=bad: 0.0 if x[0] == 0.5 else bad)
        assert s.n_accept == 0
        np.testing.assert_array_equal(draws, np.full((50, 1), 0.5))


def test_zero_scale_accepts_everything():
    s = quorvel.RWMH(x0=[1.0, 2.0], n_samples=20, n_burnin=5, scale=0.0)
    draws = s.sample(std_normal)
    assert s.n_accept == 20
    np.testing.assert_array_equal(draws, np.tile([1.0, 2.0], (20, 1)))
