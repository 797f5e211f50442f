"""NUTS on real posteriors: quorvel_chains against nutpie's Python-function
path, side by side, model by model.

Both samplers get the same log density (one Python call returning the value
and the gradient), the same draws, tune, chains, cores, seed integer and
starting points (the model's initial point plus uniform jitter in
[-0.1, 0.1] per coordinate, from a generator seeded with that integer), and
their own default settings otherwise.

Per model and sampler the table reports:
  correct   every parameter's mean within 4 Monte Carlo standard errors of
            the reference (the known mean, or a long cached quorvel_chains
            run; the two errors added in quadrature) and every R-hat < 1.01;
  div       divergent transitions among the kept draws;
  grads     log-density-and-gradient calls of the whole run (warmup
            included), counted by a wrapper around the target in whichever
            process or thread calls it, the same way for both samplers;
  steps     leapfrog steps of the whole run by the sampler's own statistics
            (a cross-check of grads);
  accept, step, steps/draw
            after warmup: the mean acceptance statistic (target 0.8 for
            both), the mean step size and leapfrog steps per draw;
  ESS       minimum bulk ESS over the parameters;
  ESS/1k g  ESS per 1000 gradient calls; ESS/s per second of wall time of
            the sampling call.
With --repeat N every figure is the median over N seeds, and a model counts
as correct only if every run is. The summary gives the geometric means over
models of quorvel / nutpie.

Usage: python bench/posteriors/run.py [--models a,b] [--chains 4]
       [--draws 1000] [--tune 1000] [--seed 1] [--repeat 1] [--quick]
       [--no-nutpie] [--set KEY=VALUE] [--rebuild-reference] [--output FILE]
"""
import argparse
import contextlib
import datetime
import glob
import inspect
import io
import mmap
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from posteriors import models  # noqa: E402

import quorvel_chains  # noqa: E402

INSTALLED = os.path.getmtime(quorvel_chains._core.__file__)

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    import arviz as az  # noqa: E402

try:
    import nutpie
    from nutpie.compiled_pyfunc import from_pyfunc
except ImportError as exc:  # the benchmark still checks quorvel alone
    nutpie = None
    NUTPIE_MISSING = str(exc)

REFERENCE_DIR = os.path.join(HERE, "reference")
RESULTS = os.path.join(HERE, "results.md")
# The long reference runs: 4 times the default draws, a longer warmup and a
# smaller step than the benchmark uses, so their own error stays small.
REFERENCE = dict(draws=4000, tune=2000, chains=4, seed=777, target_accept=0.9)
JITTER = 0.1
Z = 4.0
RHAT_MAX = 1.01


# ---------------------------------------------------------------------------
# Counting gradient calls across processes and threads


class CountedTarget:
    """Wraps logp_and_grad and counts its calls.

    quorvel_chains runs chains in worker processes and nutpie in threads, so
    each (process, thread) counts into its own 8-byte memory-mapped file in
    a run directory; the parent adds the files up afterwards. Pickling keeps
    the function and the directory only.
    """

    def __init__(self, fn, directory):
        self.fn = fn
        self.directory = directory
        self._slots = {}

    def __getstate__(self):
        return {"fn": self.fn, "directory": self.directory}

    def __setstate__(self, state):
        self.__init__(state["fn"], state["directory"])

    def _slot(self):
        key = (os.getpid(), threading.get_ident())
        slot = self._slots.get(key)
        if slot is None:
            path = os.path.join(self.directory, "calls-%d-%d" % key)
            with open(path, "wb") as f:
                f.write(bytes(8))
            with open(path, "r+b") as f:
                mm = mmap.mmap(f.fileno(), 8)
            slot = self._slots[key] = (np.frombuffer(mm, dtype=np.int64), mm)
        return slot[0]

    def __call__(self, x, **_):
        self._slot()[0] += 1
        return self.fn(x)

    def total(self):
        return int(sum(np.fromfile(p, dtype=np.int64)[0]
                       for p in glob.glob(os.path.join(self.directory, "calls-*"))))


@contextlib.contextmanager
def counted(model):
    directory = tempfile.mkdtemp(prefix="qv-bench-")
    try:
        yield CountedTarget(model.logp_and_grad, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


# ---------------------------------------------------------------------------
# The two samplers


def starting_point(model, seed):
    rng = np.random.default_rng(seed)
    return model.init + rng.uniform(-JITTER, JITTER, model.dim)


class Run:
    """One sampler's run of one model: draws (chains, draws, dim) and costs."""

    def __init__(self, draws, grads, seconds, stats, warmup_stats, accept_name):
        self.draws = draws
        self.grads = grads
        self.seconds = seconds
        self.divergences = int(stats["diverging"].sum())
        # Leapfrog steps of the whole run per the sampler's own statistics.
        self.steps = int(stats["n_steps"].sum()) + int(warmup_stats["n_steps"].sum())
        # After warmup: mean acceptance statistic, step size and steps per draw.
        self.accept = float(stats[accept_name].mean())
        self.step_size = float(stats["step_size"].mean())
        self.steps_per_draw = float(stats["n_steps"].mean())


def _quorvel_supports_fused():
    return "fused" in inspect.signature(quorvel_chains.sample).parameters


def run_quorvel(model, draws, tune, chains, seed, cores, **settings):
    with counted(model) as target:
        if _quorvel_supports_fused():
            args = (target, None)
            extra = {"fused": True}
        else:
            # Two callables, evaluated at the same point one after the other:
            # one call does the work, the second reads its value.
            args, extra = _cached_pair(target), {}
        start = time.perf_counter()
        idata = quorvel_chains.sample(
            *args, init=model.init, draws=draws, tune=tune, chains=chains, seed=seed,
            cores=cores, progress=False, save_warmup=True, jitter=JITTER, **extra, **settings)
        seconds = time.perf_counter() - start
        grads = target.total()
    return Run(idata.posterior["x"].values, grads, seconds, idata.sample_stats,
               idata.warmup_sample_stats, "acceptance_rate")


def _cached_pair(target):
    last = {}

    def grad(x):
        value, g = target(x)
        last["x"], last["value"] = x.copy(), value
        return g

    def value(x):
        if "x" in last and np.array_equal(last["x"], x):
            return last["value"]
        return target(x)[0]

    return value, grad


def run_nutpie(model, draws, tune, chains, seed, cores):
    with counted(model) as target:
        def make_logp():
            return target

        def make_expand(seed1, seed2, chain):
            def expand(x, **_):
                return {"x": np.array(x, dtype=float)}
            return expand

        def make_init(chain_seed):
            # nutpie hands each chain its own seed; draw the jitter from it
            # just as quorvel_chains draws each chain's from its seed.
            return starting_point(model, chain_seed)

        compiled = from_pyfunc(
            model.dim, make_logp, make_expand, [np.dtype("float64")], [(model.dim,)], ["x"],
            make_initial_point_fn=make_init)
        start = time.perf_counter()
        idata = nutpie.sample(compiled, draws=draws, tune=tune, chains=chains, cores=cores,
                              seed=seed, progress_bar=False, save_warmup=True)
        seconds = time.perf_counter() - start
        grads = target.total()
    return Run(idata.posterior["x"].values, grads, seconds, idata.sample_stats,
               idata.warmup_sample_stats, "mean_tree_accept")


# ---------------------------------------------------------------------------
# Diagnostics


def diagnostics(draws):
    """Per-parameter mean, MCSE of the mean, bulk ESS and R-hat from ArviZ."""
    ds = az.convert_to_dataset({"x": draws})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {
            "mean": draws.mean(axis=(0, 1)),
            "sd": draws.std(axis=(0, 1)),
            "mcse": az.mcse(ds, method="mean")["x"].values,
            "ess": az.ess(ds, method="bulk")["x"].values,
            "rhat": az.rhat(ds)["x"].values,
        }


def judge(diag, reference):
    err = np.sqrt(diag["mcse"] ** 2 + reference["mcse"] ** 2)
    z = np.abs(diag["mean"] - reference["mean"]) / err
    off = np.flatnonzero(~(z < Z))
    rhat_max = float(np.max(diag["rhat"]))
    ok = off.size == 0 and rhat_max < RHAT_MAX
    return ok, off, float(np.max(z)), rhat_max


# ---------------------------------------------------------------------------
# References


def reference_path(name):
    return os.path.join(REFERENCE_DIR, name + ".npz")


def build_reference(model, cores):
    """A long quorvel_chains run (of the model this one is a
    reparametrisation of, where there is one), summarised."""
    source = models.get(model.reference_from[0]) if model.reference_from else model
    settings = dict(REFERENCE)
    print("building reference for %s (%s: %d x %d draws after %d warmup, target_accept %.2f)"
          % (model.name, source.name, settings["chains"], settings["draws"], settings["tune"],
             settings["target_accept"]), file=sys.stderr, flush=True)
    run = run_quorvel(source, settings["draws"], settings["tune"], settings["chains"],
                      settings["seed"], cores, target_accept=settings["target_accept"])
    draws = run.draws
    if model.reference_from:
        draws = model.reference_from[1](draws)
    diag = diagnostics(draws)
    info = ("quorvel_chains nuts, %s, %d chains x %d draws, tune %d, target_accept %.2f, "
            "seed %d, %d divergences, max R-hat %.4f, min bulk ESS %.0f"
            % (source.name, settings["chains"], settings["draws"], settings["tune"],
               settings["target_accept"], settings["seed"], run.divergences,
               np.max(diag["rhat"]), np.min(diag["ess"])))
    os.makedirs(REFERENCE_DIR, exist_ok=True)
    np.savez(reference_path(model.name), names=np.array(model.names), mean=diag["mean"],
             sd=diag["sd"], mcse=diag["mcse"], ess=diag["ess"], rhat=diag["rhat"],
             info=np.array(info))
    return load_reference(model)


def load_reference(model):
    if model.true_mean is not None:
        return {"mean": model.true_mean, "mcse": np.zeros(model.dim), "info": "exact"}
    path = reference_path(model.name)
    if not os.path.exists(path):
        return None
    with np.load(path) as f:
        if list(f["names"]) != model.names:
            return None
        return {"mean": f["mean"], "mcse": f["mcse"], "info": str(f["info"])}


# ---------------------------------------------------------------------------
# Report


def fmt(x, digits=3):
    if x is None or not np.isfinite(x):
        return "-"
    if x == 0:
        return "0"
    mag = abs(x)
    if mag >= 100:
        return "%.0f" % x
    return "%.*g" % (digits, x)


def geomean(values):
    values = [v for v in values if v is not None and np.isfinite(v) and v > 0]
    if not values:
        return float("nan"), 0
    return float(np.exp(np.mean(np.log(values)))), len(values)


class Result:
    def __init__(self, sampler, model, runs, reference):
        self.sampler = sampler
        # Medians over repeats of every figure; correctness must hold in all.
        self.checks = [judge(diagnostics(r.draws), reference) for r in runs]
        esss = [float(np.min(diagnostics(r.draws)["ess"])) for r in runs]
        self.correct = all(c[0] for c in self.checks)
        self.n_off = max(c[1].size for c in self.checks)
        self.off_names = sorted({model.names[i] for c in self.checks for i in c[1]})
        self.max_z = max(c[2] for c in self.checks)
        self.rhat = max(c[3] for c in self.checks)
        self.div = float(np.median([r.divergences for r in runs]))
        self.grads = float(np.median([r.grads for r in runs]))
        self.steps = float(np.median([r.steps for r in runs]))
        self.accept = float(np.median([r.accept for r in runs]))
        self.step_size = float(np.median([r.step_size for r in runs]))
        self.steps_per_draw = float(np.median([r.steps_per_draw for r in runs]))
        self.seconds = float(np.median([r.seconds for r in runs]))
        self.ess = float(np.median(esss))
        self.ess_per_kgrad = float(np.median([1000.0 * e / r.grads for e, r in zip(esss, runs)]))
        self.ess_per_s = float(np.median([e / r.seconds for e, r in zip(esss, runs)]))

    def verdict(self):
        if self.correct:
            return "yes"
        parts = []
        if self.n_off:
            parts.append("%d mean%s off (max %.1f se)" % (
                self.n_off, "" if self.n_off == 1 else "s", self.max_z))
        if self.rhat >= RHAT_MAX:
            parts.append("R-hat %.3f" % self.rhat)
        return "no: " + ", ".join(parts)


def _commit():
    try:
        return subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=HERE, check=True,
                              capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def _installed():
    """When the imported quorvel_chains was installed: the work tree's commit
    need not be what is installed."""
    return datetime.datetime.fromtimestamp(INSTALLED).strftime("%Y-%m-%d %H:%M")


def _load():
    return "%.1f" % os.getloadavg()[0] if hasattr(os, "getloadavg") else "-"


def report(results, models_run, args, command, elapsed, load_start):
    out = io.StringIO()
    w = out.write
    w("# NUTS on real posteriors: quorvel_chains and nutpie\n\n")
    w("Command: `%s`\n\n" % command)
    w("%s, work tree at commit %s, quorvel_chains installed %s, Python %s, %d logical CPUs; "
      "quorvel_chains nuts with %s; " % (
          datetime.date.today().isoformat(), _commit(), _installed(),
          platform.python_version(), os.cpu_count() or 0,
          ", ".join("%s=%s" % kv for kv in sorted(args.settings.items()))
          or "its defaults"))
    if nutpie is None:
        w("nutpie not available (%s): quorvel_chains only.\n" % NUTPIE_MISSING)
    elif args.no_nutpie:
        w("nutpie not run (--no-nutpie).\n")
    else:
        w("nutpie %s (`from_pyfunc`) with its defaults.\n" % nutpie.__version__)
    w("%d chains x %d draws after %d warmup iterations, cores=%d, seed %d%s; "
      "total %.0f s; load average %s at the start and %s at the end.\n\n" % (
          args.chains, args.draws, args.tune, args.cores, args.seed,
          " (medians of %d runs, seeds %d..%d)" % (args.repeat, args.seed,
                                                   args.seed + args.repeat - 1)
          if args.repeat > 1 else "", elapsed, load_start, _load()))
    w("| model | d | sampler | correct | max R-hat | div | accept | step | steps/draw "
      "| grads | steps | ESS | ESS/1k grads | ESS/s | s |\n")
    w("|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    for model in models_run:
        for res in results[model.name]:
            w("| %s | %d | %s | %s | %.3f | %s | %.2f | %s | %s | %d | %d | %.0f | %s | %s "
              "| %.1f |\n" % (
                  model.name, model.dim, res.sampler, res.verdict(), res.rhat, fmt(res.div),
                  res.accept, fmt(res.step_size), fmt(res.steps_per_draw), res.grads,
                  res.steps, res.ess, fmt(res.ess_per_kgrad), fmt(res.ess_per_s),
                  res.seconds))
    if nutpie is not None and not args.no_nutpie:
        w("\n| model | ESS/grad quorvel/nutpie | ESS/s quorvel/nutpie | correct (q / n) |\n")
        w("|---|---:|---:|---|\n")
        per_grad, per_s, per_grad_ok, per_s_ok = [], [], [], []
        for model in models_run:
            q, n = results[model.name]
            rg = q.ess_per_kgrad / n.ess_per_kgrad if n.ess_per_kgrad > 0 else float("nan")
            rs = q.ess_per_s / n.ess_per_s if n.ess_per_s > 0 else float("nan")
            per_grad.append(rg)
            per_s.append(rs)
            if q.correct and n.correct:
                per_grad_ok.append(rg)
                per_s_ok.append(rs)
            w("| %s | %s | %s | %s / %s |\n" % (
                model.name, fmt(rg), fmt(rs), "yes" if q.correct else "no",
                "yes" if n.correct else "no"))
        g_all, k_all = geomean(per_grad)
        s_all, _ = geomean(per_s)
        g_ok, k_ok = geomean(per_grad_ok)
        s_ok, _ = geomean(per_s_ok)
        w("\nSummary: geometric mean of quorvel / nutpie over %d models: ESS per gradient "
          "%s, ESS per second %s; over the %d models both sample correctly: %s and %s.\n"
          % (k_all, fmt(g_all), fmt(s_all), k_ok, fmt(g_ok), fmt(s_ok)))
    w("\nReferences:\n\n")
    for model in models_run:
        ref = load_reference(model)
        w("- %s: %s\n" % (model.name, ref["info"] if ref else "none"))
    w("\nMeans off the reference (parameter names):\n\n")
    any_off = False
    for model in models_run:
        for res in results[model.name]:
            if res.off_names:
                any_off = True
                shown = res.off_names[:8]
                w("- %s, %s: %s%s\n" % (model.name, res.sampler, ", ".join(shown),
                                        " ..." if len(res.off_names) > 8 else ""))
    if not any_off:
        w("- none\n")
    return out.getvalue()


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", default=",".join(models.all_models()),
                        help="comma-separated names (default: all): %(default)s")
    parser.add_argument("--chains", type=int, default=4)
    parser.add_argument("--draws", type=int, default=None, help="default 1000 (200 with --quick)")
    parser.add_argument("--tune", type=int, default=None, help="default 1000 (200 with --quick)")
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs per sampler and model, seeds seed..seed+repeat-1; medians")
    parser.add_argument("--quick", action="store_true",
                        help="short runs for a smoke test; writes no results file")
    parser.add_argument("--no-nutpie", action="store_true", help="run quorvel_chains only")
    parser.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                        help="a quorvel_chains setting other than its default, e.g. "
                             "mass_matrix=grad-diag (repeatable)")
    parser.add_argument("--rebuild-reference", action="store_true",
                        help="redo the cached reference runs of the chosen models")
    parser.add_argument("--output", default=None,
                        help="Markdown results file (default %s; none with --quick)" % RESULTS)
    args = parser.parse_args(argv)
    short = 200 if args.quick else 1000
    args.draws = short if args.draws is None else args.draws
    args.tune = short if args.tune is None else args.tune
    if args.output is None and not args.quick:
        args.output = RESULTS
    args.settings = {}
    for item in args.set:
        key, sep, value = item.partition("=")
        if not sep:
            parser.error("--set takes KEY=VALUE, got %r" % item)
        try:
            value = float(value) if "." in value else int(value)
        except ValueError:
            pass
        args.settings[key] = value
    return args


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    command = " ".join([".venv/py3.11/bin/python", "bench/posteriors/run.py"] + list(argv))
    if nutpie is None and not args.no_nutpie:
        print("nutpie is not installed (%s); running quorvel_chains only." % NUTPIE_MISSING,
              file=sys.stderr)
        args.no_nutpie = True
    all_models = models.all_models()
    unknown = [n for n in args.models.split(",") if n not in all_models]
    if unknown:
        raise SystemExit("unknown model(s) %s; known: %s" % (", ".join(unknown),
                                                             ", ".join(all_models)))
    chosen = [all_models[n] for n in args.models.split(",")]

    started = time.perf_counter()
    load_start = _load()
    for model in chosen:
        if model.true_mean is None and (args.rebuild_reference or load_reference(model) is None):
            build_reference(model, args.cores)

    results = {}
    for model in chosen:
        reference = load_reference(model)
        runs = {"quorvel": [], "nutpie": []}
        for r in range(args.repeat):
            seed = args.seed + r
            order = ["quorvel", "nutpie"] if r % 2 == 0 else ["nutpie", "quorvel"]
            for name in order:
                if name == "quorvel":
                    runs[name].append(run_quorvel(model, args.draws, args.tune, args.chains,
                                                  seed, args.cores, **args.settings))
                elif not args.no_nutpie:
                    runs[name].append(run_nutpie(model, args.draws, args.tune, args.chains,
                                                 seed, args.cores))
        results[model.name] = [Result(name, model, rs, reference)
                               for name, rs in runs.items() if rs]
        for res in results[model.name]:
            print("%-26s %-8s %-30s ESS/1k grads %7s  ESS/s %7s  %6.1f s" % (
                model.name, res.sampler, res.verdict(), fmt(res.ess_per_kgrad),
                fmt(res.ess_per_s), res.seconds), file=sys.stderr, flush=True)

    text = report(results, chosen, args, command, time.perf_counter() - started, load_start)
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
