"""ESS per 1000 gradient calls by model, one marker per sampler, from the
JSON file run.py writes next to its Markdown report.

Usage: python bench/posteriors/plot.py [results.json] [--output FILE.png]

The y axis is logarithmic; a hollow marker is a run judged incorrect (mean
off the reference or R-hat too high), so its ESS means little.
"""
import argparse
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MARKERS = "os^Dv<>pXh*"


def plot(data, output):
    model_names = list(data["models"])
    samplers = list(data["samplers"])
    fig, ax = plt.subplots(figsize=(max(6.0, 0.7 * len(model_names) + 2.0), 4.8))
    n = max(1, len(samplers))
    for k, label in enumerate(samplers):
        xs, ys, ok = [], [], []
        for i, name in enumerate(model_names):
            res = data["models"][name]["results"].get(label)
            value = res and res["median"].get("ess_per_kgrad")
            if value:
                # Side by side within a model so markers do not hide each other.
                xs.append(i + 0.5 * (k - (n - 1) / 2.0) / n)
                ys.append(value)
                ok.append(res["correct"])
        marker = MARKERS[k % len(MARKERS)]
        colour = "C%d" % (k % 10)
        ax.scatter([x for x, c in zip(xs, ok) if c], [y for y, c in zip(ys, ok) if c],
                   marker=marker, color=colour, label=label, zorder=3)
        ax.scatter([x for x, c in zip(xs, ok) if not c], [y for y, c in zip(ys, ok) if not c],
                   marker=marker, facecolors="none", edgecolors=colour, zorder=3)
    ax.set_yscale("log")
    ax.set_xticks(range(len(model_names)))
    ax.set_xticklabels(model_names, rotation=45, ha="right")
    ax.set_ylabel("min bulk ESS per 1000 gradient calls")
    seeds = data.get("seeds", [])
    ax.set_title("%d chains x %d draws + %d tune, seed%s %s (hollow: incorrect)" % (
        data["chains"], data["draws"], data["tune"], "s" if len(seeds) > 1 else "",
        ",".join(map(str, seeds))), fontsize=9)
    ax.grid(True, axis="y", which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(output, dpi=120)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("json", nargs="?", default=os.path.join(HERE, "results.json"))
    parser.add_argument("--output", default=None,
                        help="PNG file (default: the JSON file's name with .png)")
    args = parser.parse_args(argv)
    with open(args.json) as f:
        data = json.load(f)
    output = args.output or os.path.splitext(args.json)[0] + ".png"
    plot(data, output)
    print(output)


if __name__ == "__main__":
    main()
