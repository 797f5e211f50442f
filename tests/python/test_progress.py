"""What a run tells while it goes: the callback after every chunk, and the
progress rows in a terminal, a log, a notebook and with many chains."""
import dataclasses
import io
import re
import sys
import types
import warnings

import numpy as np
import pytest

import quorvel_chains
from quorvel_chains import _core, _progress, _run, _sample, _store

from conftest import IGNORE_DIVERGENCES, same_run

pytestmark = pytest.mark.filterwarnings(IGNORE_DIVERGENCES)

D = 3


def funnel(x):
    """A funnel whose neck diverges with plain NUTS, in warmup and after."""
    v, z = x[0], x[1:]
    return -v * v / 18.0 - 0.5 * float(z @ z) * np.exp(-v) - 0.5 * (D - 1) * v


def funnel_grad(x):
    v, z = x[0], x[1:]
    g = np.empty_like(x)
    g[0] = -v / 9.0 + 0.5 * float(z @ z) * np.exp(-v) - 0.5 * (D - 1)
    g[1:] = -z * np.exp(-v)
    return g


RUN = dict(init=np.zeros(D), draws=150, tune=150, chains=2, seed=4, progress=False)


@pytest.fixture(autouse=True)
def wide_terminal(monkeypatch):
    """Rows are cut to the terminal's width: the tests' rows fit whole
    whatever terminal (or none) the tests run in."""
    monkeypatch.setenv("COLUMNS", "200")


@pytest.fixture
def small_chunks(monkeypatch):
    """Chunks of at most 20 iterations: every run has several per chain."""
    monkeypatch.setattr(_sample, "MAX_CHUNK", 20)


def split_by_chain(infos, chains):
    return [[info for info in infos if info.chain == c] for c in range(chains)]


@pytest.mark.parametrize("cores", [1, 2])
def test_the_callback_sees_every_chunk_of_every_chain_in_order(cores, small_chunks):
    seen = []
    idata = quorvel_chains.sample(funnel, funnel_grad, cores=cores, save_warmup=True,
                                  callback=seen.append, **RUN)
    tune, draws = RUN["tune"], RUN["draws"]
    kept_div = idata.sample_stats["diverging"].values
    warm_div = idata.warmup_sample_stats["diverging"].values
    # The funnel tells both kinds apart only when it has both.
    assert kept_div.sum() > 0 and warm_div.sum() > 0
    elapsed = [info.elapsed for info in seen]
    assert elapsed == sorted(elapsed)
    for c, infos in enumerate(split_by_chain(seen, RUN["chains"])):
        assert len(infos) >= (tune + draws) // 20
        assert [i.first for i in infos] == [0] + [i.iteration for i in infos[:-1]]
        assert infos[-1].iteration == tune + draws
        for info in infos:
            rows = len(info.draws)
            assert info.iteration == info.first + rows
            assert (info.total, info.tune) == (tune + draws, tune)
            assert info.phase == ("warmup" if info.iteration <= tune else "sampling")
            assert all(len(v) == rows for v in info.stats.values())
            assert info.step_size == info.stats["step_size"][-1]
        every = {name: np.concatenate([i.stats[name] for i in infos]) for name in infos[0].stats}
        assert set(every) == set(_core.METHODS["nuts"]["stats"])
        drawn = np.concatenate([i.draws for i in infos])
        # The chunks are the run: the same draws and statistics, bit for bit.
        np.testing.assert_array_equal(drawn[:tune], idata.warmup_posterior["x"].values[c])
        np.testing.assert_array_equal(drawn[tune:], idata.posterior["x"].values[c])
        for name in ("diverging", "n_grad_evals", "step_size", "lp"):
            np.testing.assert_array_equal(every[name][tune:], idata.sample_stats[name].values[c])
            assert every[name].dtype == idata.sample_stats[name].dtype
        # The running counts after each chunk are the sums of the rows so far.
        flags = every["diverging"]
        ends = np.cumsum([len(i.draws) for i in infos])
        assert [i.divergences_warmup for i in infos] == [int(flags[:min(e, tune)].sum())
                                                        for e in ends]
        assert [i.divergences_sampling for i in infos] == [int(flags[tune:e].sum())
                                                          for e in ends]
        assert infos[-1].divergences_sampling == kept_div[c].sum()
        assert infos[-1].divergences_warmup == warm_div[c].sum()
        assert infos[-1].grad_evals == every["n_grad_evals"].sum()


def test_the_callback_is_given_read_only_views():
    seen = []
    quorvel_chains.sample(funnel, funnel_grad, cores=1, callback=seen.append, **RUN)
    info = seen[0]
    with pytest.raises(ValueError, match="read-only"):
        info.draws[0, 0] = 1.0
    with pytest.raises(ValueError, match="read-only"):
        info.stats["lp"][0] = 1.0
    with pytest.raises(TypeError):
        info.stats["lp"] = None
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.chain = 5


def test_draws_are_the_same_with_progress_and_a_callback(small_chunks):
    plain = quorvel_chains.sample(funnel, funnel_grad, cores=2, **RUN)
    shown = quorvel_chains.sample(funnel, funnel_grad, cores=2,
                                  **dict(RUN, progress=io.StringIO(),
                                         callback=lambda info: "ignored"))
    same_run(plain, shown)


def test_a_resumed_run_counts_from_the_earlier_iterations(tmp_path, small_chunks):
    path = tmp_path / "run.nc"
    before = []
    quorvel_chains.sample(funnel, funnel_grad, cores=1, checkpoint=path,
                          callback=before.append, **dict(RUN, draws=50))
    after = []
    quorvel_chains.resume(path, funnel, funnel_grad, draws=RUN["draws"], cores=1,
                          progress=False, checkpoint=None, callback=after.append)
    for earlier, later in zip(split_by_chain(before, 2), split_by_chain(after, 2)):
        assert later[0].first == earlier[-1].iteration == RUN["tune"] + 50
        assert later[-1].iteration == later[-1].total == RUN["tune"] + RUN["draws"]
        assert later[0].divergences_warmup == earlier[-1].divergences_warmup
        assert later[0].divergences_sampling >= earlier[-1].divergences_sampling
        assert later[0].grad_evals > earlier[-1].grad_evals
        assert all(info.phase == "sampling" for info in later)


class Stop:
    """A callback that stops the run at a chunk of chain 1 after warmup, by
    raising or by returning False, and counts its calls after that."""

    def __init__(self, how):
        self.how = how
        self.calls = 0
        self.after = 0
        self.stopped = False

    def __call__(self, info):
        self.calls += 1
        if self.stopped:
            self.after += 1
            return None
        if info.chain == 1 and info.first >= RUN["tune"] + 40:
            self.stopped = True
            if self.how == "raise":
                raise KeyError("enough at %d" % info.iteration)
            return False
        return None


@pytest.mark.parametrize("cores", [1, 2])
@pytest.mark.parametrize("how", ["raise", "False"])
def test_a_callback_stops_the_run_and_the_checkpoint_keeps_what_was_done(
        how, cores, tmp_path, small_chunks):
    path = tmp_path / "run.nc"
    stop = Stop(how)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if how == "raise":
            with pytest.raises(KeyError, match=r"chain 1 \(in the callback\): 'enough at \d+'"):
                quorvel_chains.sample(funnel, funnel_grad, cores=cores, checkpoint=path,
                                      callback=stop, **RUN)
            # Not called again once it has raised.
            assert stop.after == 0
        else:
            short = quorvel_chains.sample(funnel, funnel_grad, cores=cores, checkpoint=path,
                                          callback=stop, **RUN)
            assert short.posterior.sizes["draw"] < RUN["draws"]
    # Stopping when asked is no interruption to warn of.
    assert not [w for w in caught if "interrupted" in str(w.message)]
    held = _store.read_checkpoint(path)
    assert RUN["tune"] + 40 < held.n_done(1) < RUN["tune"] + RUN["draws"]
    # What the file holds goes on to the run never stopped, bit for bit.
    resumed = quorvel_chains.resume(path, funnel, funnel_grad, cores=cores, progress=False,
                                    checkpoint=None)
    same_run(resumed, quorvel_chains.sample(funnel, funnel_grad, cores=cores, **RUN))


def last_block(text):
    """The cells of each row of the table drawn last, by its first cell."""
    lines = [line for line in re.sub(r"\r?\x1b\[\d*A|\x1b\[2K", "", text).split("\n")
             if line.strip()]
    start = max(i for i, line in enumerate(lines) if line.startswith("chain "))
    return {cells[0]: cells for cells in
            (re.split(r"\s{2,}", line.strip()) for line in lines[start + 1:])}


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream", [Terminal, io.StringIO], ids=["terminal", "log"])
def test_the_rows_show_each_chain_and_the_total(stream):
    out = stream()
    idata = quorvel_chains.sample(funnel, funnel_grad, cores=1, save_warmup=True,
                                  **dict(RUN, progress=out))
    text = out.getvalue()
    # A terminal's block is drawn over the last one; a log's are appended.
    assert ("\x1b[" in text) == (stream is Terminal)
    rows = last_block(text)
    header = _progress.HEADER
    kept = idata.sample_stats["diverging"].values.sum(axis=1)
    warm = idata.warmup_sample_stats["diverging"].values.sum(axis=1)
    for name, kept_n, warm_n in [("0", kept[0], warm[0]), ("1", kept[1], warm[1]),
                                 ("all", kept.sum(), warm.sum())]:
        cells = dict(zip(header, rows[name]))
        assert cells["phase"] == "done"
        assert cells["iterations"].split("/")[0] == cells["iterations"].split("/")[1]
        assert (int(cells["divergent"]), int(cells["in warmup"])) == (kept_n, warm_n)
        assert cells["ETA"] == "0:00"
    step = idata.sample_stats["step_size"].values[:, -1]
    assert [float(rows[c][header.index("step size")]) for c in "01"] == \
        pytest.approx(step, rel=1e-2)


def record(tune, draws, chains, method="nuts"):
    states = [{"iteration": 0} for _ in range(chains)]
    return _store.RunRecord(method=method, settings={}, draws=draws, tune=tune, chains=chains,
                            seed_entropy=0, n_params=2, var_names=None, coords=None,
                            dims=None, save_warmup=False, states=states)


def chunk(chain, n, seconds, diverging=(), step=0.5, grads=7):
    stats = np.zeros((n, len(_core.STAT_NAMES)))
    stats[list(diverging), _run.DIVERGING] = 1
    stats[:, _core.STAT_NAMES.index("step_size")] = step
    stats[:, _core.STAT_NAMES.index("n_grad_evals")] = grads
    return _run.ChunkResult(chain, None, None, np.zeros((n, 2)), stats, False, None, seconds)


def feed(progress, run, chunks):
    for res in chunks:
        first = run.n_done(res.chain)
        run.add(res)
        progress.update(res, first)


@pytest.mark.parametrize("method, grads", [("nuts", "7.0"), ("rwmh", "-")])
def test_rows_mid_run_split_divergences_and_give_rates_and_times_left(method, grads):
    # Chain 0: 40 of 100 iterations (tune 20) in 2 s, two divergences in
    # warmup and one after; chain 1: 10 in 1 s, none.
    run = record(tune=20, draws=80, chains=2, method=method)
    progress = _progress.Progress(False, run)
    feed(progress, run, [chunk(0, 40, 2.0, diverging=(3, 7, 30), step=0.25),
                         chunk(1, 10, 1.0)])
    rows, notes = progress.table(elapsed=5.0)
    assert rows[0] == _progress.HEADER and notes == []
    cells = [dict(zip(_progress.HEADER, r)) for r in rows[1:]]
    assert [c["chain"] for c in cells] == ["0", "1", "all"]
    assert [c["phase"] for c in cells] == ["sampling", "warmup", ""]
    assert [c["iterations"] for c in cells] == ["40/100", "10/100", "50/200"]
    assert [(c["divergent"], c["in warmup"]) for c in cells] == [("1", "2"), ("0", "0"),
                                                                 ("1", "2")]
    assert cells[0]["progress"] == "[####......]"
    assert (cells[0]["step size"], cells[0]["grads/draw"]) == ("0.25", grads)
    # 20 per second with 60 to go, 10 per second with 90 to go; the total:
    # 50 in 5 s with 150 to go.
    assert [c["draws/s"] for c in cells] == ["20", "10", "10"]
    assert [c["ETA"] for c in cells] == ["0:03", "0:09", "0:15"]
    text = "\n".join(_progress.as_text(rows, notes))
    html = _progress.as_html(rows, notes)
    for row in rows:
        assert re.search(r"\s+".join(map(re.escape, (c for c in row if c))), text)
        assert "".join("<td>%s</td>" % c for c in row) in html or row is rows[0]


def test_many_chains_are_summarised():
    run = record(tune=10, draws=40, chains=12)
    progress = _progress.Progress(False, run)
    feed(progress, run, [chunk(c, 20 if c != 7 else 5, 1.0, step=0.1 * (c + 1),
                               diverging=(15,) if c in (2, 5) else (1,))
                         for c in range(12)])
    rows, notes = progress.table(elapsed=2.0)
    assert [r[0] for r in rows] == ["chain", "all"]
    assert notes[0] == ("12 chains: 1 in warmup, 11 sampling; the furthest behind is chain 7 "
                        "at 5/50.")
    assert notes[1] == "Per chain: step size 0.1 to 1.2, grads/draw 7.0 to 7.0, draws/s 5 to 20."
    assert notes[2] == "Divergent after warmup: 2 (chains 2, 5); in warmup: 10."


def test_nothing_is_shown_where_no_one_looks(capsys):
    # stderr is pytest's capture here, as it is a log file's or CI's.
    quorvel_chains.sample(funnel, funnel_grad, cores=1, **dict(RUN, progress=True))
    assert capsys.readouterr() == ("", "")


def test_a_notebook_gets_a_table_updated_in_place(monkeypatch):
    shown = []

    class Handle:
        def update(self, obj):
            shown.append(obj.data)

    display = types.SimpleNamespace(HTML=lambda data: types.SimpleNamespace(data=data),
                                    display=lambda obj, display_id: Handle())
    monkeypatch.setitem(sys.modules, "IPython", types.SimpleNamespace(display=display))
    monkeypatch.setattr(_progress, "_in_notebook", lambda: True)
    quorvel_chains.sample(funnel, funnel_grad, cores=1, **dict(RUN, progress=True))
    assert len(shown) >= 2
    assert shown[-1].startswith("<table><thead><tr><th>chain</th>")
    assert "<td>all</td><td>done</td>" in shown[-1]


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(callback=3), TypeError, r"^callback must be callable or None, got 3 \(int\)\.$"),
    (dict(progress=b"log"), TypeError, r"^progress must be True or False, got b'log' \(bytes\); "
                                       r"or give a text stream"),
])
def test_arguments_are_refused(kwargs, error, match, tmp_path):
    with pytest.raises(error, match=match):
        quorvel_chains.sample(funnel, funnel_grad, **dict(RUN, **kwargs))
    quorvel_chains.sample(funnel, funnel_grad, cores=1, checkpoint=tmp_path / "a.nc",
                          **dict(RUN, draws=5, tune=5))
    with pytest.raises(error, match=match):
        quorvel_chains.resume(tmp_path / "a.nc", funnel, funnel_grad,
                              **dict({"progress": False}, **kwargs))
