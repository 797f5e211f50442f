"""What a hostile or careless caller can do to an object, case by case: every
refusal is a clear error naming the setting and its value and leaves the
object exactly as it was; misbehaving callbacks, re-entry, a second thread,
Ctrl-C and crafted states cannot corrupt a run or the process."""
import copy
import math
import os
import pickle
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

import quorvel
from conftest import ALL, COPYING, GRADIENT, STATE_LEN, make, run, std_normal, std_normal_grad
from target_results import GRADIENT_RESULTS, LOG_DENSITY_RESULTS, Stop

NAN, INF = float("nan"), float("inf")

# Settings only some classes have.
ONLY = {"n_leap": {"HMC"}, "n_threads": set(GRADIENT), "n_adapt": {"NUTS"}, "t0": {"NUTS"},
        "max_tree_depth": {"NUTS"}, "target_accept": {"NUTS"}, "gamma": {"NUTS"}, "kappa": {"NUTS"}}


def applies(name, setting):
    return name in ONLY.get(setting, set(ALL))


def table(cases, key=lambda case: case[0]):
    """(class, case) pairs for every class the case's setting applies to."""
    def case_id(case):
        return "-".join(str(part) for part in case[:2] if not callable(part))

    return [pytest.param(name, case, id="%s-%s" % (name, case_id(case)))
            for case in cases for name in ALL if applies(name, key(case))]


def state_of(s):
    """Everything observable about an object, NaN-safe for comparison."""
    props = {k: getattr(s, k) for k, v in vars(type(s)).items() if isinstance(v, property)}
    return s.__getstate__(), props


def assert_same(a, b):
    (state_a, props_a), (state_b, props_b) = a, b
    for x, y in list(zip(state_a, state_b)) + [(props_a[k], props_b[k]) for k in props_a]:
        if x is None or y is None or isinstance(x, str):
            assert x == y
        else:
            np.testing.assert_array_equal(x, y)  # NaN equals NaN here
    assert len(state_a) == len(state_b) and props_a.keys() == props_b.keys()


def assert_failed_run_kept(name, after, before, n_samples=None):
    """After a run that a callback ended: the object as before, except that
    counts given to the call stay stored and a NUTS run has drawn from the
    object's own generator and moved its step size by then."""
    state, props = list(before[0]), dict(before[1])
    if n_samples is not None:
        state[4] = props["n_samples"] = n_samples
    if name == "NUTS":
        state[0], state[7], props["scale"] = after[0][0], after[0][7], after[1]["scale"]
    assert_same(after, (tuple(state), props))


def fresh(name, **kwargs):
    """An object that has run once, so every field holds a non-default value."""
    s = make(name, x0=[0.3, -0.2], n_samples=6, n_burnin=2, seed=5, **kwargs)
    run(s)
    return s


# ---------------------------------------------------------------------------
# Settings refused on the way in: constructor, properties, sample's arguments.

CTOR_CASES = [
    ("n_samples", -1, ValueError, r"^n_samples must be a non-negative integer, got -1\.$"),
    ("n_burnin", 2 ** 64, ValueError, r"^n_burnin = 18446744073709551616 is too large: at most "
                                      r"18446744073709551615\.$"),
    ("n_samples", 1.5, TypeError, r"^n_samples must be an integer, got float 1\.5\.$"),
    ("n_burnin", "3", TypeError, r"^n_burnin must be an integer, got str '3'\.$"),
    ("seed", -1, ValueError, r"^seed must be a non-negative integer, got -1\.$"),
    ("seed", 2 ** 64, ValueError, r"^seed = 18446744073709551616 is too large"),
    ("x0", [], ValueError, r"^x0 must hold at least one coordinate; got an empty vector\.$"),
    ("x0", [0.0, NAN], ValueError, r"^x0 must hold finite numbers; coordinate 1 is nan\.$"),
    ("x0", [-INF], ValueError, r"^x0 must hold finite numbers; coordinate 0 is -inf\.$"),
    ("x0", ["a"], TypeError, r"^x0 must be a 1-D array of numbers, got list \['a'\]\.$"),
    ("precond", "abc", TypeError, r"^precond must be a 2-D array of numbers, got str"),
    ("n_leap", 2 ** 32, ValueError, r"^n_leap = 4294967296 is too large: at most 4294967295\.$"),
    ("n_leap", -1, ValueError, r"^n_leap must be a non-negative integer, got -1\.$"),
    ("n_adapt", -3, ValueError, r"^n_adapt must be a non-negative integer, got -3\.$"),
    ("max_tree_depth", -1, ValueError, r"^max_tree_depth must be a non-negative integer"),
    ("t0", -1, ValueError, r"^t0 must be a non-negative integer, got -1\.$"),
]


@pytest.mark.parametrize("name,case", table(CTOR_CASES))
def test_constructor_refuses(name, case):
    setting, value, error, message = case
    with pytest.raises(error, match=message):
        make(name, **{setting: value})


@pytest.mark.parametrize("name,case", table([
    ("n_burnin", 2 ** 64 - 1), ("n_samples", np.int64(7)), ("seed", 2 ** 64 - 1), ("n_leap", 2 ** 32 - 1),
    ("n_adapt", np.uint64(2 ** 63)), ("max_tree_depth", 2 ** 64 - 1), ("t0", 2 ** 53),
]))
def test_counts_take_their_whole_range_in_constructor_and_property(name, case):
    setting, value = case
    assert getattr(make(name, **{setting: value}), setting) == value
    s = make(name)
    setattr(s, setting, value)
    assert getattr(s, setting) == value


PROPERTY_CASES = [
    ("n_samples", -1, ValueError, r"^n_samples must be a non-negative integer, got -1\.$"),
    ("n_burnin", 2 ** 64, ValueError, r"^n_burnin = 18446744073709551616 is too large"),
    ("n_samples", 2.0, TypeError, r"^n_samples must be an integer, got float 2\.0\.$"),
    ("n_burnin", None, TypeError, r"^n_burnin must be an integer, got NoneType None\.$"),
    ("seed", -5, ValueError, r"^seed must be a non-negative integer, got -5\.$"),
    ("x0", [], ValueError, r"^x0 must hold at least one coordinate"),
    ("x0", [1.0, INF], ValueError, r"^x0 must hold finite numbers; coordinate 1 is inf\.$"),
    ("x0", None, TypeError, r"^x0 cannot be set to None"),
    ("precond", None, TypeError, r"^precond cannot be set to None"),
    ("precond", [["a"]], TypeError, r"^precond must be a 2-D array of numbers"),
    ("n_threads", 2 ** 31, ValueError, r"^n_threads = 2147483648 is too large: at most 2147483647\.$"),
    ("n_threads", -1, ValueError, r"^n_threads must be a non-negative integer, got -1\.$"),
    ("n_leap", 2 ** 32, ValueError, r"^n_leap = 4294967296 is too large"),
    ("n_adapt", -1, ValueError, r"^n_adapt must be a non-negative integer"),
    ("max_tree_depth", 0.5, TypeError, r"^max_tree_depth must be an integer"),
]


@pytest.mark.parametrize("name,case", table(PROPERTY_CASES))
def test_property_refuses_and_changes_nothing(name, case):
    setting, value, error, message = case
    s = fresh(name)
    before = state_of(s)
    with pytest.raises(error, match=message):
        setattr(s, setting, value)
    assert_same(state_of(s), before)


def no_gradient(s):
    return s.sample(std_normal, n_samples=7)


SAMPLE_CASES = [
    # (what, call, error, message); `call` gets the object and runs it.
    ("n_samples too large to index", lambda s: run(s, n_samples=2 ** 63), ValueError,
     r"^n_samples = 9223372036854775808 is too large: 9223372036854775808 draws of 2 "
     r"coordinates cannot be stored\.$"),
    ("total overflows", lambda s: run(s, n_burnin=2 ** 64 - 1, n_samples=3), ValueError,
     r"^n_burnin \+ n_samples overflows: 18446744073709551615 \+ 3\.$"),
    ("draws beyond memory", lambda s: run(s, n_samples=2 ** 57), MemoryError,
     r"^n_samples = 144115188075855872: .* need more memory than can be allocated\.$"),
    ("negative count", lambda s: run(s, n_samples=-2), ValueError,
     r"^n_samples must be a non-negative integer, got -2\.$"),
    ("float count", lambda s: run(s, n_burnin=1.0), TypeError,
     r"^n_burnin must be an integer, got float 1\.0\.$"),
    ("empty x0", lambda s: run(s, x0=[], n_samples=7), ValueError,
     r"^x0 must hold at least one coordinate"),
    ("NaN in x0", lambda s: run(s, x0=[NAN, 0.0], n_samples=7), ValueError,
     r"^x0 must hold finite numbers; coordinate 0 is nan\.$"),
    ("log_density None", lambda s: run(s, None, n_samples=7), TypeError,
     r"^log_density must be callable, got NoneType\.$"),
    ("grad not callable", lambda s: run(s, std_normal, 3, n_samples=7), TypeError,
     r"^grad_log_density must be callable, got int\.$"),
]


@pytest.mark.parametrize("name,case", table(SAMPLE_CASES, key=lambda case: None))
def test_sample_refuses_and_changes_nothing(name, case):
    _, call, error, message = case
    s = fresh(name)
    before = state_of(s)
    with pytest.raises(error, match=message):
        call(s)
    assert_same(state_of(s), before)
    np.testing.assert_array_equal(run(s), run(fresh(name)))  # still usable, same chain


@pytest.mark.parametrize("name", GRADIENT)
def test_gradient_samplers_say_the_gradient_is_required(name):
    s = fresh(name)
    before = state_of(s)
    for call in (no_gradient, lambda s: s.sample(std_normal, None, n_samples=7)):
        with pytest.raises(TypeError, match=r"^%s\.sample needs grad_log_density" % name):
            call(s)
    assert_same(state_of(s), before)


NUTS_SETTINGS = [
    ("scale", 0.0, "a positive finite step size, got 0"), ("scale", -0.1, "got -0.1"),
    ("scale", NAN, "got nan"), ("scale", INF, "got inf"),
    ("target_accept", 0.0, "strictly between 0 and 1, got 0"), ("target_accept", 1.0, "got 1"),
    ("target_accept", NAN, "got nan"),
    ("gamma", 0.0, "a positive finite number, got 0"), ("gamma", -1.0, "got -1"),
    ("t0", -0.5, "a non-negative finite number, got -0.5"), ("t0", NAN, "got nan"),
    ("kappa", 0.5, r"in \(0\.5, 1\], got 0\.5"), ("kappa", 1.25, "got 1.25"), ("kappa", NAN, "got nan"),
    ("max_tree_depth", 0, "at least 1, got 0"),
]


@pytest.mark.parametrize("setting,value,message", NUTS_SETTINGS)
def test_nuts_refuses_unusable_tuning_at_sample(setting, value, message):
    s = fresh("NUTS")
    setattr(s, setting, value)  # stored as given: refused when a run would read it
    before = state_of(s)
    with pytest.raises(ValueError, match=r"^%s must be .*%s\.$" % (setting, message)):
        run(s, n_samples=9, n_burnin=4, n_adapt=3)
    assert_same(state_of(s), before)  # generator, scale and counts included


# ---------------------------------------------------------------------------
# Objects without a record, and pickled states from elsewhere.

def uses(cls):
    """Every way to touch an object: each property read and set, each method."""
    props = [k for k, v in vars(cls).items() if isinstance(v, property)]
    for p in props:
        yield "get " + p, lambda s, p=p: getattr(s, p)
        if vars(cls)[p].fset is not None:
            yield "set " + p, lambda s, p=p: setattr(s, p, getattr(make(cls.__name__), p) if p != "x0" else [0.0])
    yield "sample", lambda s: run(s, x0=[0.0])
    yield "__getstate__", lambda s: s.__getstate__()
    yield "pickle", lambda s: pickle.dumps(s, protocol=0)
    yield "deepcopy", copy.deepcopy


@pytest.mark.parametrize("name,use", [(n, u) for n in ALL for u in uses(getattr(quorvel, n))],
                         ids=lambda v: v[0] if isinstance(v, tuple) else v)
def test_object_made_by_new_alone_is_refused(name, use):
    cls = getattr(quorvel, name)
    s = cls.__new__(cls)
    with pytest.raises(RuntimeError, match=r"^This %s object is not initialised" % name):
        use[1](s)
    s.__setstate__(fresh(name).__getstate__())  # a state makes it whole
    assert_same(state_of(s), state_of(fresh(name)))


def zeros_after(first, position):
    return " ".join([str(first)] + ["0"] * 311 + [str(position)])


def state_cases(name):
    """(label, index, value, error, message) for the class's state tuple."""
    n = STATE_LEN[name]
    scale_at = {"RWMH": 5, "MALA": 5, "HMC": 6, "NUTS": 7}[name]
    yield "length short", None, lambda st: st[:-1], ValueError, r"state must be a tuple of %d elements, got %d" % (n, n - 1)
    yield "a list", None, list, TypeError, r"state must be a tuple of %d elements, got list" % n
    yield "generator int", 0, 5, TypeError, r"state\[0\] \(generator\) must be a str, got int"
    for first, position in ((1, 312), (2 ** 31 - 1, 0), (0, 7)):
        yield "generator no bits %d@%d" % (first, position), 0, zeros_after(first, position), \
            ValueError, "Malformed random generator state: every state bit the generator uses is zero"
    yield "seed negative", 1, -1, ValueError, r"state\[1\] \(seed\) must be a non-negative integer"
    yield "seed str", 1, "x", TypeError, r"state\[1\] \(seed\) must be an integer, got str"
    yield "x0 empty", 2, np.zeros(0), ValueError, r"state\[2\] \(x0\) must hold at least one coordinate"
    yield "x0 nan", 2, np.array([0.0, NAN]), ValueError, r"state\[2\] \(x0\) must hold finite numbers"
    yield "x0 str", 2, "abc", TypeError, r"state\[2\] \(x0\) must be a 1-D array of numbers"
    yield "n_burnin float", 3, 1.5, TypeError, r"state\[3\] \(n_burnin\) must be an integer"
    yield "n_samples wide", 4, 2 ** 64, ValueError, r"state\[4\] \(n_samples\) = 18446744073709551616 is too large"
    yield "scale str", scale_at, "x", TypeError, r"state\[%d\] \(scale\) must be a float, got str" % scale_at
    yield "precond str", n - 2, "x", TypeError, r"state\[%d\] \(precond\) must be a 2-D array" % (n - 2)
    yield "n_accept negative", n - 1, -1, ValueError, r"state\[%d\] \(n_accept\) must be a non-negative" % (n - 1)
    if name == "HMC":
        yield "n_leap wide", 5, 2 ** 32, ValueError, r"state\[5\] \(n_leap\) = 4294967296 is too large"
    if name == "NUTS":
        yield "t0 None", 9, None, TypeError, r"state\[9\] \(t0\) must be a float, got NoneType"


@pytest.mark.parametrize("extra", [(0,), ("a later field", None, 3.5)], ids=["one", "three"])
@pytest.mark.parametrize("name", ALL)
def test_setstate_ignores_elements_past_the_state(name, extra):
    # A state written by a version with more fields still restores, to what
    # its own elements give.
    s = make(name, x0=[0.25], seed=9, n_samples=10)
    restored = type(s).__new__(type(s))
    restored.__setstate__(s.__getstate__() + extra)
    assert_same(state_of(restored), state_of(s))
    np.testing.assert_array_equal(run(restored), run(s))


@pytest.mark.parametrize("name,case", [(n, c) for n in ALL for c in state_cases(n)],
                         ids=lambda v: v[0] if isinstance(v, tuple) else v)
@pytest.mark.parametrize("target", ["new", "live"])
def test_setstate_refuses_and_changes_nothing(name, case, target):
    _, index, value, error, message = case
    good = fresh(name).__getstate__()
    if index is None:
        state = value(good)
    else:
        state = list(good)
        state[index] = value
        state = tuple(state)
    cls = getattr(quorvel, name)
    s = cls.__new__(cls) if target == "new" else fresh(name)
    before = None if target == "new" else state_of(s)
    with pytest.raises(error, match=message):
        s.__setstate__(state)
    if target == "new":
        with pytest.raises(RuntimeError, match="not initialised"):
            s.x0
    else:
        assert_same(state_of(s), before)


@pytest.mark.parametrize("name", ALL)
def test_setstate_on_a_live_object_restores_it(name):
    source = fresh(name)
    s = make(name, x0=[5.0], n_samples=3, seed=99)
    s.__setstate__(source.__getstate__())
    assert_same(state_of(s), state_of(source))
    np.testing.assert_array_equal(run(s), run(source))


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_pickle_protocol_round_trips(name, protocol):
    s = fresh(name)
    restored = pickle.loads(pickle.dumps(s, protocol=protocol))
    assert type(restored) is type(s)
    assert_same(state_of(restored), state_of(s))
    np.testing.assert_array_equal(run(restored), run(s))


# ---------------------------------------------------------------------------
# Callbacks that return odd things, keep or change their argument, or raise.

@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("label,result,outcome", LOG_DENSITY_RESULTS, ids=[c[0] for c in LOG_DENSITY_RESULTS])
def test_log_density_results(name, label, result, outcome):
    s = fresh(name)
    before = state_of(s)
    if outcome is None:
        assert run(s, lambda x: result, n_samples=5).shape == (5, 2)
        return
    error, message = outcome
    with pytest.raises(error, match=message) as info:
        run(s, lambda x: result)
    if label == "__float__ raises TypeError":
        assert str(info.value.__cause__) == "mine"
    assert_failed_run_kept(name, state_of(s), before)


@pytest.mark.parametrize("name", GRADIENT)
@pytest.mark.parametrize("label,grad,outcome", GRADIENT_RESULTS, ids=[c[0] for c in GRADIENT_RESULTS])
def test_gradient_results(name, label, grad, outcome):
    s = fresh(name)
    before = state_of(s)
    as_float = fresh(name)
    if outcome is None:
        draws = run(s, std_normal, grad)
        expected = run(as_float, std_normal, lambda x: np.asarray(grad(x), dtype=np.float64))
        np.testing.assert_array_equal(draws, expected)
        return
    error, message = outcome
    with pytest.raises(error, match=message):
        run(s, std_normal, grad)
    assert_failed_run_kept(name, state_of(s), before)


@pytest.mark.parametrize("habit", ["keeps", "scribbles"])
def test_callbacks_keeping_or_changing_their_argument_cannot_reach_the_chain(name, habit):
    kept = []

    def keep(f):
        def wrapped(x):
            kept.append((x, x.copy()))
            out = f(x.copy())
            if habit == "scribbles":
                x[:] = 1e6
            return out
        return wrapped

    draws = run(fresh(name), keep(std_normal), keep(std_normal_grad))
    np.testing.assert_array_equal(draws, run(fresh(name)))
    assert len({id(x) for x, _ in kept}) == len(kept)  # a fresh array per call
    if habit == "keeps":
        for x, seen in kept:
            np.testing.assert_array_equal(x, seen)  # nothing reused them afterwards


def log_density_of(rule):
    return {"NaN": lambda x: NAN, "-inf": lambda x: -INF, "+inf": lambda x: INF}[rule]


@pytest.mark.parametrize("rule", ["NaN", "-inf", "+inf"])
def test_non_finite_log_densities_give_finite_draws(name, rule):
    s = fresh(name)
    draws = run(s, log_density_of(rule), lambda x: np.full_like(x, NAN if rule == "NaN" else 0.0))
    assert np.all(np.isfinite(draws)) and 0 <= s.n_accept <= len(draws)
    assert run(s).shape == draws.shape  # still usable


def test_rwmh_walks_out_of_a_region_without_density():
    """A proposal with a non-finite log density is rejected while the current
    point has a finite one; from a point whose log density is -inf or NaN
    every proposal is accepted, so the chain can find the support."""
    def log_density(x):
        return 0.0 if x[0] > 0 else -INF

    s = quorvel.RWMH(x0=[-1.0], n_samples=2000)
    draws = s.sample(log_density)[:, 0]
    assert np.any(draws > 0)
    first_inside = np.argmax(draws > 0)
    assert np.all(np.diff(draws[:first_inside + 1]) != 0)  # every move accepted outside
    assert np.all(draws[first_inside:] > 0)                 # never leaves the support again


@pytest.mark.parametrize("exc", [Stop("boom"), KeyboardInterrupt(), SystemExit(3)], ids=type)
def test_exceptions_from_callbacks_propagate_with_the_object_intact(name, exc):
    s = fresh(name)
    before = state_of(s)
    calls = []

    def log_density(x):
        calls.append(1)
        if len(calls) > 4:
            raise exc
        return std_normal(x)

    with pytest.raises(type(exc)):
        run(s, log_density, n_samples=30)
    assert_failed_run_kept(name, state_of(s), before, n_samples=30)
    assert run(s, n_samples=3).shape == (3, 2)


# ---------------------------------------------------------------------------
# One object used again while it runs: from its own callback or another
# thread. The second use is refused; the run goes on as if nothing happened.

def reentries(name):
    yield "sample", lambda s: run(s, n_samples=2)
    for p, v in vars(getattr(quorvel, name)).items():
        if isinstance(v, property) and v.fset is not None:
            yield "set " + p, lambda s, p=p: setattr(s, p, [1.0] if p == "x0" else getattr(s, p))
    yield "__setstate__", lambda s: s.__setstate__(s.__getstate__())


@pytest.mark.parametrize("name,case", [(n, c) for n in ALL for c in reentries(n)],
                         ids=lambda v: v[0] if isinstance(v, tuple) else v)
def test_reentry_from_a_callback_is_refused(name, case):
    s = fresh(name)
    errors = []

    def log_density(x):
        if not errors:
            try:
                case[1](s)
            except RuntimeError as e:
                errors.append(str(e))
            s.x0, s.__getstate__()  # reading is fine
        return std_normal(x)

    draws = run(s, log_density)
    assert errors and errors[0].startswith("This sampler object is already running sample()")
    clean = fresh(name)
    np.testing.assert_array_equal(draws, run(clean))
    assert_same(state_of(s), state_of(clean))


def test_second_thread_on_one_object_is_refused_two_objects_run_side_by_side(name):
    started, release = threading.Event(), threading.Event()
    results = {}

    def blocking(x):
        started.set()
        assert release.wait(60)
        return std_normal(x)

    def first():
        results["first"] = run(s, blocking)

    s = fresh(name)
    worker = threading.Thread(target=first)
    worker.start()
    try:
        assert started.wait(60)
        with pytest.raises(RuntimeError, match="already running sample"):
            run(s)
        with pytest.raises(RuntimeError, match="already running sample"):
            s.n_samples = 3
    finally:
        release.set()
        worker.join()
    np.testing.assert_array_equal(results["first"], run(fresh(name)))

    # Two objects in two threads interleave through their callbacks freely.
    objs = {k: fresh(name, scale=scale) for k, scale in (("a", 0.5), ("b", 0.9))}
    threads = [threading.Thread(target=lambda k=k: results.__setitem__(k, run(objs[k], n_samples=300)))
               for k in objs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k, scale in (("a", 0.5), ("b", 0.9)):
        np.testing.assert_array_equal(results[k], run(fresh(name, scale=scale), n_samples=300))


# ---------------------------------------------------------------------------
# Ctrl-C during a long run whose target is compiled code, which gives the
# interpreter no chance of its own to see the signal.

def test_ctrl_c_stops_a_compiled_target_and_leaves_the_object_usable(name, ctrl_c_as_found):
    kwargs = {"max_tree_depth": 2} if name == "NUTS" else {}
    s = make(name, x0=[0.0, 0.0], n_burnin=10 ** 10, n_samples=1, **kwargs)
    before = state_of(s)
    # A separate process sends the signal: a thread of this one could not,
    # as the run holds the interpreter lock throughout.
    killer = subprocess.Popen([sys.executable, "-c", "import os, signal, time; time.sleep(0.5); "
                               "os.kill(%d, signal.SIGINT)" % os.getpid()])
    try:
        with pytest.raises(KeyboardInterrupt):
            s.sample(math.fsum, np.ones_like)  # would take hours
    finally:
        killer.kill()
        killer.wait()
    after = state_of(s)
    np.testing.assert_array_equal(after[1]["x0"], [0.0, 0.0])
    assert after[1]["n_accept"] == 0 and after[1]["n_burnin"] == 10 ** 10
    if name in COPYING:
        assert_same(after, before)
    assert run(s, n_samples=3, n_burnin=0).shape == (3, 2)
