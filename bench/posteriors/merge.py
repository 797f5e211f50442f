"""Merges results.json files of run.py made in separate processes (one per
model group and seed, run side by side) into one: every seed's figures kept,
medians and verdicts taken afresh over the seeds. Writes the merged JSON and
a Markdown summary with the ratio table.

Usage: python bench/posteriors/merge.py OUT.json OUT.md IN.json [IN.json ...]
"""
import json
import math
import statistics
import sys

NUMBERS = ("div", "grads", "steps", "accept", "step_size", "steps_per_draw", "seconds", "ess",
           "ess_per_kgrad", "ess_per_s")


def merge(paths):
    out = None
    for path in paths:
        with open(path) as fh:
            part = json.load(fh)
        if out is None:
            out = dict(part, models={}, seeds=[], command=[], load_start=[], load_end=[])
        for key in ("chains", "draws", "tune", "cores"):
            assert part[key] == out[key], (path, key)
        out["seeds"] = sorted(set(out["seeds"]) | set(part["seeds"]))
        out["command"].append(part["command"])
        out["load_start"].append(part["load_start"])
        out["load_end"].append(part["load_end"])
        out["samplers"] = dict(out.get("samplers", {}), **part["samplers"])
        for name, model in part["models"].items():
            mine = out["models"].setdefault(name, dict(model, results={}))
            for sampler, res in model["results"].items():
                merged = mine["results"].setdefault(sampler, {"seeds": {}})
                merged["seeds"].update(res["seeds"])
    for model in out["models"].values():
        for res in model["results"].values():
            runs = list(res["seeds"].values())
            res["correct"] = all(r["correct"] for r in runs)
            res["max_rhat"] = max(r["rhat"] for r in runs)
            res["verdict"] = "yes" if res["correct"] else "; ".join(
                "seed %s: %s" % (s, r["verdict"]) for s, r in res["seeds"].items()
                if not r["correct"])
            res["median"] = {k: statistics.median(r[k] for r in runs) for k in NUMBERS}
    return out


def geomean(values):
    values = list(values)
    return math.exp(sum(math.log(v) for v in values) / len(values)) if values else float("nan")


def report(data, ours="quorvel:auto", theirs=("nutpie", "nutpie-low-rank")):
    lines = []
    w = lines.append
    w("%d chains x %d draws after %d warmup iterations, cores=%d, seeds %s; medians over the "
      "seeds; a run is correct when every mean is within 4 Monte Carlo standard errors of the "
      "reference and R-hat < 1.01, on every seed." % (
          data["chains"], data["draws"], data["tune"], data["cores"],
          ",".join(map(str, data["seeds"]))))
    w("")
    w("| model | d | correct: quorvel / nutpie / nutpie low-rank | ESS per 1k gradients: quorvel "
      "| nutpie | nutpie low-rank | quorvel / nutpie | quorvel / nutpie low-rank | higher "
      "than nutpie on seeds |")
    w("|---|---:|---|---:|---:|---:|---:|---:|---|")
    ratios = {t: [] for t in theirs}
    flagged = []
    for name, model in data["models"].items():
        res = model["results"]
        if ours not in res:
            continue
        q = res[ours]
        cells = [name, str(model["dim"]),
                 " / ".join("yes" if res[s]["correct"] else "no" for s in (ours,) + theirs
                            if s in res)]
        cells.append("%.3g" % q["median"]["ess_per_kgrad"])
        for t in theirs:
            cells.append("%.3g" % res[t]["median"]["ess_per_kgrad"] if t in res else "")
        for t in theirs:
            if t not in res:
                cells.append("")
                continue
            r = q["median"]["ess_per_kgrad"] / res[t]["median"]["ess_per_kgrad"]
            cells.append("%.2f" % r)
            if q["correct"] and res[t]["correct"]:
                ratios[t].append(r)
            if t == "nutpie" and res[t]["correct"] and r < 0.8:
                flagged.append(name)
        wins = sum(q["seeds"][s]["ess_per_kgrad"] > res["nutpie"]["seeds"][s]["ess_per_kgrad"]
                   for s in q["seeds"] if s in res["nutpie"]["seeds"])
        cells.append("%d/%d" % (wins, len(q["seeds"])))
        w("| " + " | ".join(cells) + " |")
    w("")
    for t in theirs:
        w("Geometric mean of ESS per gradient, quorvel / %s, over the %d models both sample "
          "correctly: %.2f." % (t, len(ratios[t]), geomean(ratios[t])))
    both_wrong = [n for n, m in data["models"].items()
                  if not m["results"]["nutpie"]["correct"] and ours in m["results"]]
    right_where_nutpie = [n for n, m in data["models"].items()
                          if m["results"]["nutpie"]["correct"]
                          and not m["results"][ours]["correct"]]
    w("")
    w("Models where nutpie (default) is right and quorvel is not: %s. Models nutpie gets wrong: "
      "%s. Models below 0.8x nutpie's ESS per gradient: %s." % (
          ", ".join(right_where_nutpie) or "none", ", ".join(both_wrong) or "none",
          ", ".join(flagged) or "none"))
    return "\n".join(lines) + "\n"


def main(argv):
    out_json, out_md, paths = argv[0], argv[1], argv[2:]
    data = merge(paths)
    with open(out_json, "w") as fh:
        json.dump(data, fh, indent=1)
    text = report(data)
    with open(out_md, "w") as fh:
        fh.write("# NUTS on real posteriors: quorvel_chains' default against nutpie\n\n")
        fh.write("Commands (run side by side, one per model group and seed):\n\n")
        for c in data["command"]:
            fh.write("    %s\n" % c)
        fh.write("\nMerged with `python bench/posteriors/merge.py %s %s <the JSON files>`.\n\n"
                 % (out_json, out_md))
        fh.write(text)
    print(text)


if __name__ == "__main__":
    main(sys.argv[1:])
