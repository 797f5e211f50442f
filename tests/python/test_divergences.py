"""Where divergences start, as the warning after a run tells it: the
coordinate whose divergence starts sit in one tail of its draws, found on
synthetic starts whose answer is known, and the advice for each method."""
import numpy as np
import pytest

from quorvel_chains import _divergences

N_DRAWS = 4000


def draws():
    """Draws of three coordinates of different scales and centres."""
    rng = np.random.default_rng(1)
    return rng.normal(size=(N_DRAWS, 3)) * [1.0, 5.0, 0.1] + [0.0, 3.0, -2.0]


def starts_among(x, n, coordinate=None, tail=None, seed=2):
    """n divergence starts at draws of x: any draws, or (with a coordinate
    and a tail) draws from that tail's tenth of the coordinate's."""
    rng = np.random.default_rng(seed)
    if coordinate is None:
        return x[rng.choice(len(x), n)]
    order = np.argsort(x[:, coordinate])
    pool = order[:len(x) // 10] if tail == "small" else order[-len(x) // 10:]
    return x[rng.choice(pool, n)]


@pytest.mark.parametrize("n, coordinate, tail, found", [
    (40, 1, "small", (1, "small")),
    (40, 2, "large", (2, "large")),
    # Starts spread like the draws gather nowhere.
    (400, None, None, None),
    # Too few to say, however far out they are; a few more do.
    (4, 0, "small", None),
    (8, 0, "small", (0, "small")),
], ids=["low", "high", "spread", "too-few", "just-enough"])
def test_the_coordinate_and_tail_where_divergences_gather(n, coordinate, tail, found):
    x = draws()
    result = _divergences.concentration(starts_among(x, n, coordinate, tail), x)
    if found is None:
        assert result is None
        return
    j, z, median = result
    assert (j, "small" if z < 0 else "large") == found
    # Starts from a tenth of the draws: the median percentile lies in it.
    assert (median < 0.1) if tail == "small" else (median > 0.9)


def test_starts_that_are_not_known_are_left_out():
    x = draws()
    starts = starts_among(x, 40, 1, "small")
    unknown = np.full((400, 3), np.nan)
    # NaN rows (a resumed old checkpoint's) are no evidence either way.
    assert _divergences.concentration(np.concatenate([starts, unknown]), x)[0] == 1
    assert _divergences.concentration(unknown, x) is None


def test_a_coordinate_whose_starts_are_ties_of_its_draws_counts_them_half():
    # A coordinate stuck at one value: every start ties every draw, the
    # mid-rank percentile is a half, and nothing is found there.
    x = draws()
    x[:, 0] = 1.0
    starts = starts_among(x, 50)
    assert _divergences.concentration(starts, x) is None


SETTINGS = {"target_accept": 0.8, "max_step_halvings": 10, "energy_tolerance": 1.0}


@pytest.mark.parametrize("method, gathered, says, not_says", [
    ("nuts", True, [r"^37 of 4000 draws after warmup diverged \(0\.93%\)\. They start at "
                    r"small values of b\[1\] \(median at the \d+(st|nd|rd|th) percentile of "
                    r"its draws\)", 'method="nuts-local"', "non-centred"], ["target_accept"]),
    ("nuts", False, [r"^37 of 4000 draws after warmup diverged \(0\.93%\)\. Raise "
                     r"target_accept \(now 0\.8\)", "non-centred"], ["nuts-local", "They start"]),
    ("nuts-local", True, ["They start at small values of b\\[1\\]",
                          r"max_step_halvings \(now 10\)", r"energy_tolerance \(now 1\.0\)"],
     ["nuts-local"]),
    ("nuts-local", False, ["max_step_halvings", "energy_tolerance", "target_accept"],
     ["nuts-local", "They start"]),
    ("hmc", True, ['method="nuts-local"'], ["max_step_halvings"]),
], ids=["nuts-gathered", "nuts-spread", "local-gathered", "local-spread", "hmc-gathered"])
def test_the_advice_fits_the_method_and_where_the_divergences_start(method, gathered, says,
                                                                    not_says):
    import re
    x = draws()
    starts = starts_among(x, 37, 1, "small") if gathered else starts_among(x, 37)
    text = _divergences.message(37, N_DRAWS, method, SETTINGS, starts, x,
                                ["a", "b[1]", "c"])
    for pattern in says:
        assert re.search(pattern, text), (pattern, text)
    for word in not_says:
        assert word not in text, (word, text)


@pytest.mark.parametrize("method", ["nuts", "nuts-local"])
def test_settings_not_known_are_not_shown(method):
    # diagnose of data read back has no settings: the advice names them only.
    x = draws()
    for starts in (starts_among(x, 37, 1, "small"), starts_among(x, 37)):
        text = _divergences.message(37, N_DRAWS, method, {}, starts, x, ["a", "b[1]", "c"])
        assert "now" not in text and "None" not in text, text


@pytest.mark.parametrize("k, n, shown", [
    (1, 4000, "0.025%"), (37, 4000, "0.93%"), (23, 1200, "1.9%"), (400, 1000, "40%"),
    (1000, 1000, "100%"),
])
def test_the_share_of_divergent_draws_is_shown_to_two_figures(k, n, shown):
    assert _divergences.message(k, n, "nuts", {}, np.empty((0, 1)), np.empty((0, 1)),
                                ["a"]).startswith("%d of %d draws after warmup diverged (%s). "
                                                  % (k, n, shown))


@pytest.mark.parametrize("percentile, shown", [
    (0.001, "below the 1st percentile"), (0.021, "at the 2nd percentile"),
    (0.03, "at the 3rd percentile"), (0.11, "at the 11th percentile"),
    (0.12, "at the 12th percentile"), (0.22, "at the 22nd percentile"),
    (0.999, "above the 99th percentile"),
])
def test_percentiles_are_shown_as_ordinals(percentile, shown):
    assert _divergences._where(percentile) == shown
