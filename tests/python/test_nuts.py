"""NUTS specifics: tuning settings, the generator and step size it carries
from run to run, and its 13-element state."""
import pickle

import numpy as np
import pytest

import quorvel
from conftest import std_normal, std_normal_grad


def test_defaults():
    s = quorvel.NUTS()
    assert (s.n_adapt, s.target_accept, s.max_tree_depth, s.gamma, s.kappa) == (0, 0.651, 10, 0.05, 0.75)
    assert s.t0 == 10.0 and isinstance(s.t0, float)
    assert (s.scale, s.n_samples, s.n_burnin, s.seed, s.n_threads) == (1.0, 1000, 0, 42, 1)


def test_t0_is_an_integer_to_the_constructor_and_a_float_property():
    with pytest.raises(TypeError):
        quorvel.NUTS(t0=10.5)
    s = quorvel.NUTS(t0=12)
    assert s.t0 == 12.0
    s.t0 = 10.5
    assert s.t0 == 10.5


def test_n_adapt_from_property_and_sample_is_stored():
    s = quorvel.NUTS(x0=[0.0], n_samples=20)
    s.n_adapt = 50
    assert s.n_adapt == 50
    s.sample(std_normal, std_normal_grad, n_adapt=200)
    assert s.n_adapt == 200
    with pytest.raises(ValueError, match="n_adapt"):
        s.n_adapt = -1


def test_scale_reads_the_last_step_size_and_the_state_carries_it():
    s = quorvel.NUTS(x0=[0.0, 0.0], n_samples=50, n_adapt=30)
    s.sample(std_normal, std_normal_grad)
    assert s.scale != 1.0 and np.isfinite(s.scale)
    assert s.__getstate__()[7] == s.scale


def test_runs_advance_the_generator():
    s = quorvel.NUTS(x0=[0.0, 0.0], n_samples=20)
    text = s.__getstate__()[0]
    first = s.sample(std_normal, std_normal_grad, x0=[0.0, 0.0])
    assert s.__getstate__()[0] != text
    second = s.sample(std_normal, std_normal_grad, x0=[0.0, 0.0])
    assert not np.array_equal(first, second)


def test_setting_seed_and_scale_back_repeats_a_run():
    s = quorvel.NUTS(x0=[0.0, 0.0], n_samples=20, n_adapt=10)
    first = s.sample(std_normal, std_normal_grad)
    s.seed, s.scale, s.x0 = 42, 1.0, [0.0, 0.0]
    np.testing.assert_array_equal(s.sample(std_normal, std_normal_grad), first)


def test_pickle_round_trip_continues_exactly_and_resets_tree_depth():
    s = quorvel.NUTS(x0=[0.1, 0.2], n_samples=30, n_adapt=20, t0=7, kappa=0.6)
    s.sample(std_normal, std_normal_grad)
    s.max_tree_depth = 5
    restored = pickle.loads(pickle.dumps(s))
    assert restored.max_tree_depth == 10 and restored.n_threads == 1
    for a, b in zip(restored.__getstate__(), s.__getstate__()):
        np.testing.assert_array_equal(a, b)
    s.max_tree_depth = 10
    np.testing.assert_array_equal(restored.sample(std_normal, std_normal_grad),
                                  s.sample(std_normal, std_normal_grad))
    assert restored.scale == s.scale


def test_zero_tree_depth_is_refused():
    s = quorvel.NUTS(x0=[0.0], max_tree_depth=0)
    with pytest.raises(ValueError, match="max_tree_depth must be at least 1"):
        s.sample(std_normal, std_normal_grad)
    assert s.scale == 1.0


def test_kappa_changes_an_adapted_run_only():
    def runs(n_adapt):
        return [quorvel.NUTS(x0=[0.0], n_samples=30, n_adapt=n_adapt, kappa=kappa)
                .sample(std_normal, std_normal_grad) for kappa in (0.75, 0.6)]

    a, b = runs(20)  # kappa sets the step the draws after adaptation use
    assert not np.array_equal(a, b)
    a, b = runs(0)
    np.testing.assert_array_equal(a, b)


def test_exception_leaves_position_but_generator_has_moved():
    s = quorvel.NUTS(x0=[0.0], n_samples=20)
    text = s.__getstate__()[0]
    calls = {"n": 0}

    def grad(x):
        calls["n"] += 1
        if calls["n"] > 10:
            raise RuntimeError("stop")
        return -x

    with pytest.raises(RuntimeError, match="stop"):
        s.sample(std_normal, grad)
    np.testing.assert_array_equal(s.x0, [0.0])
    assert s.n_accept == 0
    assert s.__getstate__()[0] != text
