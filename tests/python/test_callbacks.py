"""What a target callback may do with the array it is given.

The module reuses one point array per run while no callback holds on to it;
these cases hold on to it or alter it in every way NumPy allows and check
that each call still sees a float64 vector holding the point, that what a
callback kept still holds the point it was given, and that the chain's draws
and calls are those of a well-behaved target.
"""
import weakref

import numpy as np
import pytest

import quorvel

from conftest import ALL, GRADIENT

DIM = 3


def sampler(name):
    kwargs = dict(x0=np.linspace(-0.5, 0.7, DIM), n_samples=40, seed=7, scale=0.4)
    if name == "HMC":
        kwargs["n_leap"] = 3
    return getattr(quorvel, name)(**kwargs)


def log_density(x):
    return -0.5 * float(x @ x) - 0.1 * float(x[0])


def grad(x):
    g = -x.copy()
    g[0] -= 0.1
    return g


class Recorder:
    """Wraps the targets: checks and copies each argument on entry, then lets
    `habit` do what it likes with it after the result is computed."""

    def __init__(self, habit=None):
        self.habit = habit
        self.seen = []   # (which, copy of the point)
        self.kept = []   # (copy of the point, whatever the habit kept)

    def _enter(self, which, x):
        assert type(x) is np.ndarray and x.dtype == np.float64 and x.shape == (DIM,)
        self.seen.append((which, x.copy()))

    def _leave(self, x):
        if self.habit is not None:
            kept = self.habit(x)
            if kept is not None:
                self.kept.append((self.seen[-1][1], kept))

    def log_density(self, x):
        self._enter("value", x)
        out = log_density(x)
        self._leave(x)
        return out

    def grad(self, x):
        self._enter("grad", x)
        out = grad(x)
        self._leave(x)
        return out


def run(name, recorder):
    return sampler(name).sample(recorder.log_density, recorder.grad)


def assert_same_run(name, recorder):
    clean = Recorder()
    expected = run(name, clean)
    draws = run(name, recorder)
    np.testing.assert_array_equal(draws.view(np.int64), expected.view(np.int64))
    assert [w for w, _ in recorder.seen] == [w for w, _ in clean.seen]
    for (_, got), (_, want) in zip(recorder.seen, clean.seen):
        np.testing.assert_array_equal(got.view(np.int64), want.view(np.int64))


def keep_every_other(make_ref):
    """Keeps a reference on every second call only, so reused and fresh
    arrays alternate."""
    count = {"n": 0}

    def habit(x):
        count["n"] += 1
        return make_ref(x) if count["n"] % 2 else None
    return habit


KEEPERS = {
    "the array": lambda x: x,
    "a view": lambda x: x[::1],
    "a reversed view": lambda x: x[::-1][::-1],
    "a memoryview": memoryview,
    "the array every other call": keep_every_other(lambda x: x),
}


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("keeper", KEEPERS.values(), ids=KEEPERS.keys())
def test_kept_arrays_still_hold_their_points(name, keeper):
    recorder = Recorder(keeper)
    assert_same_run(name, recorder)
    assert recorder.kept
    for point, kept in recorder.kept:
        np.testing.assert_array_equal(np.asarray(kept), point)


@pytest.mark.parametrize("name", ALL)
def test_weakly_kept_arrays_are_not_refilled(name):
    refs = []

    def habit(x):
        refs.append(weakref.ref(x))
        return None

    recorder = Recorder(habit)
    assert_same_run(name, recorder)
    for (_, point), ref in zip(recorder.seen, refs):
        x = ref()
        assert x is None or np.array_equal(x, point)


def set_shape(x):
    x.shape = (1, DIM)


def set_dtype(x):
    x.dtype = np.int64


def set_read_only(x):
    x.flags.writeable = False


def resize(x):
    x.resize(4 * DIM, refcheck=False)
    x[:] = np.nan


ALTERATIONS = {
    "writes": lambda x: x.fill(1e6),
    "writes nan": lambda x: x.fill(np.nan),
    "reshapes": set_shape,
    "retypes": set_dtype,
    "turns read-only": set_read_only,
    "reallocates": resize,
}


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("alteration", ALTERATIONS.values(), ids=ALTERATIONS.keys())
def test_altered_arrays_do_not_change_the_chain(name, alteration):
    assert_same_run(name, Recorder(alteration))


@pytest.mark.parametrize("name", GRADIENT)
def test_a_gradient_written_into_its_own_argument(name):
    def in_place(x):
        x *= -1.0
        x[0] -= 0.1
        return x

    draws = sampler(name).sample(log_density, in_place)
    np.testing.assert_array_equal(draws, sampler(name).sample(log_density, grad))


@pytest.mark.parametrize("name", GRADIENT)
@pytest.mark.parametrize("form", [
    lambda g: g[::-1].copy()[::-1],              # negative stride
    lambda g: np.repeat(g, 2)[::2],              # stride of two elements
    lambda g: g.astype(">f8"),                   # other byte order
    lambda g: g.astype(np.float32).astype(np.float64) * 0 + g,
    lambda g: list(g),
], ids=["reversed view", "strided view", "big-endian", "computed", "list"])
def test_gradient_layouts_give_the_same_chain(name, form):
    draws = sampler(name).sample(log_density, lambda x: form(grad(x)))
    np.testing.assert_array_equal(draws, sampler(name).sample(log_density, grad))
