"""Behaviour every sampler class shares: construction, properties, sample's
argument handling and errors, copies across the boundary, and pickling."""
import copy
import pickle

import numpy as np
import pytest

import quorvel
from conftest import ALL, COPYING, CTOR_ORDER, STATE_LEN, make, run, std_normal, std_normal_grad

COMMON_DEFAULTS = {"x0": None, "n_burnin": 0, "n_samples": 1000, "seed": 42, "scale": 1.0,
                   "n_accept": 0}


def state_equal(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            np.testing.assert_array_equal(x, y)
            assert np.shape(x) == np.shape(y)
        else:
            assert x == y and type(x) is type(y)


def test_common_defaults(name):
    s = make(name)
    for prop, value in COMMON_DEFAULTS.items():
        assert getattr(s, prop) == value, prop
    assert isinstance(s.scale, float)
    assert s.precond.shape == (0, 0) and s.precond.dtype == np.float64


def test_positional_order_follows_the_constructor_table(name):
    order = CTOR_ORDER[name]
    values = {"x0": np.array([0.5, 1.5]), "n_burnin": 3, "n_samples": 4, "n_adapt": 5, "seed": 6,
              "n_leap": 7, "scale": 0.25, "target_accept": 0.7, "max_tree_depth": 8,
              "gamma": 0.1, "t0": 11, "kappa": 0.6, "precond": np.eye(2) * 2.0}
    s = getattr(quorvel, name)(*[values[p] for p in order])
    for p in order:
        got = getattr(s, p)
        if isinstance(got, np.ndarray):
            np.testing.assert_array_equal(got, values[p])
        else:
            assert got == values[p], p


def test_sample_returns_float64_rows_and_moves_x0(name):
    s = make(name, x0=np.array([0.0, 0.0]))
    draws = run(s)
    assert draws.shape == (1000, 2) and draws.dtype == np.float64
    np.testing.assert_array_equal(s.x0, draws[-1])
    assert 0 <= s.n_accept <= 1000


def test_no_starting_point_changes_nothing(name):
    s = make(name)
    with pytest.raises(ValueError, match="^No starting point supplied.$"):
        run(s, n_samples=5, n_burnin=3)
    assert s.n_samples == 1000 and s.n_burnin == 0 and s.x0 is None


def test_zero_samples_is_refused_and_stays_stored(name):
    s = make(name, x0=[0.0])
    msg = "^Number of samples n_samples needs to be larger equal 1.$"
    with pytest.raises(ValueError, match=msg):
        run(s, n_samples=0, n_burnin=4)
    assert s.n_samples == 0 and s.n_burnin == 4
    with pytest.raises(ValueError, match=msg):
        run(s)
    s.n_samples = 2
    assert run(s).shape == (2, 1)


def test_counts_given_to_sample_are_stored(name):
    s = make(name)
    draws = run(s, x0=np.array([0.1, 0.2]), n_samples=5, n_burnin=7)
    assert draws.shape == (5, 2)
    assert (s.n_samples, s.n_burnin) == (5, 7)
    np.testing.assert_array_equal(s.x0, draws[-1])


def test_chain_continues_from_the_stored_position(name):
    seen = []

    def log_density(x):
        seen.append(x.copy())
        return std_normal(x)

    s = make(name, x0=[0.3], n_samples=3)
    first = run(s, log_density)
    seen.clear()
    run(s, log_density)
    np.testing.assert_array_equal(seen[0], first[-1])


@pytest.mark.parametrize("prop", ["n_burnin", "n_samples"])
def test_count_setters(name, prop):
    s = make(name)
    setattr(s, prop, 12)
    assert getattr(s, prop) == 12
    with pytest.raises(ValueError, match=prop):
        setattr(s, prop, -1)
    assert getattr(s, prop) == 12
    setattr(s, prop, 2 ** 31)  # the constructor's 64-bit range, not a C int
    assert getattr(s, prop) == 2 ** 31
    with pytest.raises(TypeError):
        setattr(s, prop, None)


@pytest.mark.parametrize("bad,error", [({"n_samples": -1}, ValueError), ({"seed": -1}, ValueError),
                                       ({"n_burnin": 1.5}, TypeError), ({"scale": "x"}, TypeError)])
def test_constructor_refuses_unconvertible_arguments(name, bad, error):
    with pytest.raises(error):
        make(name, **bad)


def test_n_accept_is_read_only(name):
    with pytest.raises(AttributeError):
        make(name).n_accept = 3


def test_setters_refuse_none(name):
    s = make(name)
    for prop in ("x0", "precond"):
        with pytest.raises(TypeError):
            setattr(s, prop, None)


def test_arrays_cross_the_boundary_as_copies(name):
    x0 = np.array([1.0, 2.0])
    precond = np.eye(2)
    s = make(name, x0=x0, precond=precond)
    x0[0] = 99.0
    precond[0, 0] = 99.0
    assert s.x0[0] == 1.0 and s.precond[0, 0] == 1.0
    s.x0[0] = 42.0
    s.precond[0, 0] = 42.0
    assert s.x0[0] == 1.0 and s.precond[0, 0] == 1.0


def test_seed_setter_restarts_the_stream(name):
    a = make(name, x0=[0.0, 0.0], seed=1, n_samples=20)
    a.seed = 7
    b = make(name, x0=[0.0, 0.0], seed=7, n_samples=20)
    assert a.seed == 7
    np.testing.assert_array_equal(run(a), run(b))


def test_equal_objects_give_equal_draws(name):
    kwargs = dict(x0=[0.5, -0.5], n_samples=50, n_burnin=10, seed=3)
    np.testing.assert_array_equal(run(make(name, **kwargs)), run(make(name, **kwargs)))


@pytest.mark.parametrize("name", COPYING)
def test_runs_do_not_advance_the_generator(name):
    s = make(name, x0=[0.0, 0.0], n_samples=30)
    state = s.__getstate__()[0]
    first = run(s)
    assert s.__getstate__()[0] == state
    s.x0 = [0.0, 0.0]
    np.testing.assert_array_equal(run(s), first)


def test_mismatched_precond_means_identity(name):
    plain = make(name, x0=[0.0, 0.0, 0.0], n_samples=30)
    odd = make(name, x0=[0.0, 0.0, 0.0], n_samples=30, precond=np.full((2, 2), 5.0))
    np.testing.assert_array_equal(run(plain), run(odd))
    assert odd.precond.shape == (2, 2)


@pytest.mark.parametrize("precond", [
    [[1.0, 2.0], [2.0, 1.0]],       # indefinite
    [[1.0, 0.5], [0.0, 1.0]],       # not symmetric
    [[1.0, 1.0, 1.0, 1.0]],         # four entries, wrong shape
    [[1.0, 0.0], [0.0, np.nan]],
])
def test_precond_that_is_not_spd_is_refused_before_sampling(name, precond):
    calls = []
    s = make(name, x0=[0.0, 0.0], precond=np.array(precond))
    with pytest.raises(ValueError, match="symmetric positive definite"):
        run(s, lambda x: calls.append(1) or 0.0)
    assert calls == []
    np.testing.assert_array_equal(s.x0, [0.0, 0.0])


class Boom(Exception):
    pass


@pytest.mark.parametrize("name,where", [(n, w) for n in ALL for w in ("log_density", "grad_log_density")
                                        if (n, w) != ("RWMH", "grad_log_density")])
def test_exceptions_from_callables_propagate_and_change_nothing(name, where):
    s = make(name, x0=[0.0, 0.0], n_samples=10)
    run(s)
    x0, n_accept = s.x0, s.n_accept
    counter = {"n": 0}

    def failing(x):
        counter["n"] += 1
        if counter["n"] > 5:
            raise Boom("from the target")
        return std_normal(x) if where == "log_density" else std_normal_grad(x)

    log_density = failing if where == "log_density" else std_normal
    grad = failing if where == "grad_log_density" else std_normal_grad
    with pytest.raises(Boom, match="from the target"):
        s.sample(log_density, grad, n_samples=20)
    np.testing.assert_array_equal(s.x0, x0)
    assert s.n_accept == n_accept
    assert s.n_samples == 20


@pytest.mark.parametrize("result", [None, "x", [1.0]])
def test_log_density_must_return_a_number(name, result):
    s = make(name, x0=[0.0])
    with pytest.raises(TypeError, match="log_density must return a number"):
        run(s, lambda x: result)


def test_log_density_may_return_any_real_number_type(name):
    s = make(name, x0=[0.0], n_samples=5)
    for value in (np.float64(-1.0), np.float32(-1.0), -1, np.int64(-1)):
        assert run(s, lambda x, v=value: v).shape == (5, 1)


def test_lists_convert_to_arrays(name):
    s = make(name, x0=[0, 0], precond=[[1, 0], [0, 1]], n_samples=5)
    assert s.x0.dtype == np.float64
    assert run(s, x0=[1, 2]).shape == (5, 2)


# ---------------------------------------------------------------------------
# Pickling


def test_state_tuple_layout(name):
    s = make(name, x0=[0.0, 1.0], seed=9)
    state = s.__getstate__()
    assert len(state) == STATE_LEN[name]
    assert isinstance(state[0], str) and isinstance(state[1], int)
    words = state[0].split(" ")
    assert len(words) == 313 and words[-1] == "312"
    np.testing.assert_array_equal(state[2], [0.0, 1.0])
    assert make(name).__getstate__()[2] is None


def test_pickle_round_trip_continues_the_same_stream(name):
    s = make(name, x0=[0.2, -0.1], n_samples=40, n_burnin=5, seed=11, precond=np.eye(2) * 0.5)
    run(s)
    restored = pickle.loads(pickle.dumps(s))
    state_equal(restored.__getstate__(), s.__getstate__())
    np.testing.assert_array_equal(run(restored), run(s))
    state_equal(restored.__getstate__(), s.__getstate__())


def test_copy_and_deepcopy(name):
    s = make(name, x0=[0.0], n_samples=10)
    for clone in (copy.copy(s), copy.deepcopy(s)):
        np.testing.assert_array_equal(run(clone), run(make(name, x0=[0.0], n_samples=10)))


def test_restored_generator_ignores_the_seed_element(name):
    s = make(name, x0=[0.0], seed=5, n_samples=10)
    state = list(s.__getstate__())
    state[1] = 1234
    restored = type(s).__new__(type(s))
    restored.__setstate__(tuple(state))
    assert restored.seed == 1234
    np.testing.assert_array_equal(run(restored), run(s))


def test_setstate_with_a_short_tuple(name):
    state = make(name).__getstate__()
    obj = type(make(name)).__new__(type(make(name)))
    with pytest.raises(ValueError, match="tuple of %d elements, got %d" % (len(state), len(state) - 1)):
        obj.__setstate__(state[:-1])


def malformed_texts():
    good = "1 " * 312 + "312"
    words = good.split()
    yield "too few words", " ".join(words[:-1])
    yield "too many words", good + " 5"
    yield "not a number", " ".join(["x"] + words[1:])
    yield "negative", " ".join(["-1"] + words[1:])
    yield "beyond 64 bits", " ".join([str(2 ** 64)] + words[1:])
    yield "position beyond 312", " ".join(words[:-1] + ["313"])
    yield "all-zero state", "0 " * 312 + "0"
    yield "empty", ""


@pytest.mark.parametrize("why,text", list(malformed_texts()), ids=[w for w, _ in malformed_texts()])
def test_malformed_generator_text_is_refused(name, why, text):
    state = list(make(name).__getstate__())
    state[0] = text
    obj = type(make(name)).__new__(type(make(name)))
    with pytest.raises(ValueError, match="Malformed random generator state"):
        obj.__setstate__(tuple(state))


def test_generator_text_tolerates_other_white_space(name):
    s = make(name, x0=[0.0], n_samples=10)
    state = list(s.__getstate__())
    state[0] = "\n " + state[0].replace(" ", "\t") + " \n"
    restored = type(s).__new__(type(s))
    restored.__setstate__(tuple(state))
    np.testing.assert_array_equal(run(restored), run(s))
