"""Runs one benchmark script with two interpreters (two builds of quorvel:
"before" and "after"), alternating between them --times times, and prints
the medians of every round's figures by case, before against after.

The script must take --json FILE and append one JSON object per round of a
case (bench/chains.py and bench/fused.py do). Figures compared are the
numeric fields whose names end in "_ratio" or start with "us_per".

Usage: python bench/before_after.py --before OLD/python --after NEW/python
       [--times 3] [--out DIR] -- bench/chains.py --only overhead --repeat 3
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

KEY_FIELDS = ("bench", "case", "d", "chunk")


def figure_keys(row):
    return [k for k, v in row.items() if isinstance(v, float)
            and (k.endswith("_ratio") or k.startswith("us_per"))]


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True, help="interpreter of the old build")
    parser.add_argument("--after", required=True, help="interpreter of the new build")
    parser.add_argument("--times", type=int, default=3,
                        help="runs of the script with each interpreter, alternating")
    parser.add_argument("--out", help="directory for the runs' logs and JSON rows "
                                      "(default: a new temporary one)")
    parser.add_argument("script", nargs=argparse.REMAINDER,
                        help="-- then the benchmark script and its arguments")
    args = parser.parse_args()
    script = args.script[1:] if args.script[:1] == ["--"] else args.script
    out = args.out or tempfile.mkdtemp(prefix="before_after-")
    os.makedirs(out, exist_ok=True)
    sides = {"before": args.before, "after": args.after}
    for name in sides:
        path = os.path.join(out, name + ".jsonl")
        if os.path.exists(path):
            os.remove(path)

    for t in range(args.times):
        # Alternate which side goes first, so a drift in the machine's load
        # falls on both.
        order = list(sides) if t % 2 == 0 else list(sides)[::-1]
        for name in order:
            log = os.path.join(out, "%s-%d.log" % (name, t))
            cmd = [sides[name]] + script + ["--json", os.path.join(out, name + ".jsonl")]
            print("run %d, %s: %s (log %s)" % (t, name, " ".join(cmd), log), flush=True)
            with open(log, "w", encoding="utf-8") as f:
                subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, check=True)

    rows = {name: load(os.path.join(out, name + ".jsonl")) for name in sides}
    cases = []
    for row in rows["after"]:
        key = tuple(row.get(k) for k in KEY_FIELDS)
        if key not in cases:
            cases.append(key)
    print()
    print("Command: `%s`" % " ".join([os.path.relpath(sys.executable)] + sys.argv))
    print("CPU cores: %d; load average at the end: %s" % (
        os.cpu_count() or 0, ", ".join("%.1f" % v for v in os.getloadavg())))
    print("Medians over every round of %d runs per side (before / after):" % args.times)
    print()
    for key in cases:
        per = {name: [r for r in rows[name] if tuple(r.get(k) for k in KEY_FIELDS) == key]
               for name in sides}
        if not per["before"] or not per["after"]:
            continue
        cells = []
        for fig in figure_keys(per["after"][0]):
            med = [float(np.median([r[fig] for r in per[name] if fig in r])) for name in sides]
            cells.append("%s %.3g / %.3g" % (fig, med[0], med[1]))
        print("- %s d=%s (%d / %d rounds): %s" % (key[1], key[2], len(per["before"]),
                                                  len(per["after"]), "; ".join(cells)))
    print()
    print("Logs and rows: %s" % out)


if __name__ == "__main__":
    main()
