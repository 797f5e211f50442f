"""Python targets as both compiled modules call them. The classes of quorvel
and the chains of quorvel_chains go through one adaptor: a target is called
in the same order, and a bad result fails with the same error, in either;
only the point arrays are handed out as each module always has.

The chains' core is driven directly, without the scheduling and error
wrapping of quorvel_chains.sample."""
import numpy as np
import pytest

import quorvel
from quorvel_chains import _core

from conftest import std_normal, std_normal_grad
from target_results import GRADIENT_RESULTS, LOG_DENSITY_RESULTS

X0 = np.array([0.3, -0.2])


def chain_run(log_density, grad, fused=False, n_iter=5, stop=None):
    """The draws of a short HMC chain of the chains' core."""
    chain = _core.Chain("hmc", X0, {}, 5, 2)
    draws = np.full((n_iter, X0.size), np.nan)
    stats = np.empty((n_iter, len(_core.STAT_NAMES)))
    chain.run(n_iter, (log_density, grad, fused), draws, stats, stop)
    return draws


def form_run(form, log_density, grad):
    """A chain on the separate callables, or on their fused pair."""
    if form == "fused":
        return chain_run(lambda x: (log_density(x), grad(x)), None, fused=True)
    return chain_run(log_density, grad)


def named_for(form, pattern):
    """A message pattern of the separate callables, with the names a fused
    target's errors give."""
    if form == "separate" or pattern is None:
        return pattern
    for separate, fused in [
        ("^log_density must return a number", "^logp_and_grad must return a number as its value"),
        ("^grad_log_density must return a 1-D float array",
         "^logp_and_grad must return a 1-D float array as its gradient"),
        ("^grad_log_density returned a vector", "^logp_and_grad returned a gradient"),
    ]:
        pattern = pattern.replace(separate, fused)
    return pattern


FORMS = ["separate", "fused"]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("label,result,outcome", LOG_DENSITY_RESULTS, ids=[c[0] for c in LOG_DENSITY_RESULTS])
def test_chains_take_log_density_results_as_the_classes_do(form, label, result, outcome):
    if outcome is None:
        assert np.all(np.isfinite(form_run(form, lambda x: result, std_normal_grad)))
        return
    error, message = outcome
    with pytest.raises(error, match=named_for(form, message)) as info:
        form_run(form, lambda x: result, std_normal_grad)
    if label == "__float__ raises TypeError":
        assert str(info.value.__cause__) == "mine"


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("label,grad,outcome", GRADIENT_RESULTS, ids=[c[0] for c in GRADIENT_RESULTS])
def test_chains_take_gradient_results_as_the_classes_do(form, label, grad, outcome):
    if outcome is None:
        expected = form_run(form, std_normal, lambda x: np.asarray(grad(x), dtype=np.float64))
        np.testing.assert_array_equal(form_run(form, std_normal, grad), expected)
        return
    error, message = outcome
    with pytest.raises(error, match=named_for(form, message)):
        form_run(form, std_normal, grad)


@pytest.mark.parametrize("result", [[-1.0, np.zeros(2)], (-1.0,), (-1.0, np.zeros(2), 0), -1.0],
                         ids=["list", "1-tuple", "3-tuple", "number"])
def test_a_fused_result_must_be_a_pair(result):
    with pytest.raises(TypeError, match=r"^logp_and_grad must return a \(log density, gradient\) tuple"):
        chain_run(lambda x: result, None, fused=True)


def test_a_separate_target_without_gradient_is_refused_where_one_is_asked_for():
    with pytest.raises(TypeError, match=r"^This method needs grad_log_density\.$"):
        chain_run(std_normal, None)


@pytest.mark.parametrize("module", ["quorvel", "quorvel_chains"])
def test_gradient_first_then_the_value_at_the_same_point(module):
    calls = []  # (kind, the array given, a copy of it)

    def log_density(x):
        calls.append(("value", x, x.copy()))
        return std_normal(x)

    def grad(x):
        calls.append(("grad", x, x.copy()))
        return std_normal_grad(x)

    if module == "quorvel":
        quorvel.HMC(x0=X0, n_samples=1, n_leap=2).sample(log_density, grad)
        # The start's value, two (gradient, value) pairs per leapfrog step of
        # the two, the end's value.
        assert [c[0] for c in calls] == ["value"] + ["grad", "value"] * 4 + ["value"]
    else:
        chain_run(log_density, grad, n_iter=3)
    pairs = [(a, b) for a, b in zip(calls, calls[1:]) if a[0] == "grad"]
    assert pairs and all(b[0] == "value" for _, b in pairs)
    for (_, g, g_copy), (_, v, v_copy) in pairs:
        np.testing.assert_array_equal(g_copy, v_copy)
        # The chains hand one new array per evaluation to both of its calls;
        # the classes hand each call its own once the last one was kept.
        assert (g is v) == (module == "quorvel_chains")
    if module == "quorvel_chains":
        evaluations = len(calls) - len(pairs)
        assert len({id(x) for _, x, _ in calls}) == evaluations


def test_a_set_stop_flag_stops_a_python_target_at_once():
    stop = _core.StopFlag()
    stop.set()
    with pytest.raises(KeyboardInterrupt):
        chain_run(std_normal, std_normal_grad, stop=stop)
