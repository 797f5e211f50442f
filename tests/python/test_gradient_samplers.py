"""What MALA, HMC and NUTS share: the gradient callable and its checks,
n_threads, and the order of the two Python calls."""
import pickle

import numpy as np
import pytest

import quorvel
from conftest import make, run, std_normal, std_normal_grad


def test_gradient_is_required(gradient_name):
    s = make(gradient_name, x0=[0.0])
    with pytest.raises(TypeError):
        s.sample(std_normal)
    with pytest.raises(TypeError):
        s.sample(std_normal, None)


def test_gradient_of_the_wrong_length_is_refused(gradient_name):
    s = make(gradient_name, x0=[0.0, 0.0])
    x0 = s.x0
    with pytest.raises(ValueError, match="length 3 for a point of length 2"):
        s.sample(std_normal, lambda x: np.zeros(3))
    np.testing.assert_array_equal(s.x0, x0)
    assert s.n_accept == 0


@pytest.mark.parametrize("result", [None, "abc", {"a": 1}])
def test_gradient_must_be_a_float_vector(gradient_name, result):
    s = make(gradient_name, x0=[0.0, 0.0])
    with pytest.raises(TypeError, match="grad_log_density must return a 1-D float array"):
        s.sample(std_normal, lambda x: result)


def test_gradient_may_be_any_array_like(gradient_name):
    s = make(gradient_name, x0=[0.0, 0.0], n_samples=5)
    assert s.sample(std_normal, lambda x: [-x[0], -x[1]]).shape == (5, 2)


def test_each_call_gets_its_own_copy_gradient_first(gradient_name):
    calls = []

    def log_density(x):
        calls.append(("value", x))
        x[0] = 1e6  # scribbling on the argument must not reach the chain
        return -0.5 * float(np.sum((x[1:]) ** 2))

    def grad(x):
        calls.append(("grad", x))
        g = -x.copy()
        x[:] = np.nan
        return g

    s = make(gradient_name, x0=[0.0, 0.0], n_samples=3)
    draws = s.sample(log_density, grad)
    assert np.all(np.isfinite(draws))
    # A gradient evaluation is always followed by the value at the same point.
    for (kind, _), nxt in zip(calls, calls[1:]):
        if kind == "grad":
            assert nxt[0] == "value"


def test_n_threads_is_stored_read_by_nothing_and_not_pickled(gradient_name):
    s = make(gradient_name, x0=[0.0], n_samples=20)
    assert s.n_threads == 1
    plain = run(make(gradient_name, x0=[0.0], n_samples=20))
    s.n_threads = 4
    assert s.n_threads == 4
    np.testing.assert_array_equal(run(s), plain)
    assert pickle.loads(pickle.dumps(s)).n_threads == 1
    with pytest.raises(ValueError, match="n_threads"):
        s.n_threads = -2


def test_scale_changes_the_next_run(gradient_name):
    a = make(gradient_name, x0=[0.3], n_samples=20)
    b = make(gradient_name, x0=[0.3], n_samples=20)
    b.scale = 0.1
    assert not np.array_equal(run(a), run(b))


def test_hmc_defaults_and_leapfrog_count():
    s = quorvel.HMC()
    assert (s.n_leap, s.scale, s.n_threads, s.n_samples, s.n_burnin, s.seed) == (32, 1.0, 1, 1000, 0, 42)
    s.n_leap = 5
    assert s.n_leap == 5
    with pytest.raises(ValueError, match="n_leap"):
        s.n_leap = -1
    assert pickle.loads(pickle.dumps(s)).n_leap == 5
    assert s.__getstate__()[5] == 5


def test_hmc_without_leapfrog_steps_stays_put():
    s = quorvel.HMC(x0=[0.7, -0.2], n_leap=0, n_samples=30)
    draws = s.sample(std_normal, std_normal_grad)
    assert s.n_accept == 30
    np.testing.assert_array_equal(draws, np.tile([0.7, -0.2], (30, 1)))


def test_mala_calls_per_iteration():
    counts = {"value": 0, "grad": 0}

    def log_density(x):
        counts["value"] += 1
        return std_normal(x)

    def grad(x):
        counts["grad"] += 1
        return std_normal_grad(x)

    quorvel.MALA(x0=[0.0], n_samples=10, n_burnin=2).sample(log_density, grad)
    # Per iteration: three gradient evaluations (each also returns a value)
    # and one value-only evaluation; one more value for the start.
    assert counts == {"grad": 36, "value": 12 * 4 + 1}
