"""Runs every python code block a reader sees in Markdown files (the README
and the documentation pages), as a user who copies them would: in a scratch
directory, with the Python running this script, and fails if any fails.

What runs:
- a plain ```python block, as a script of its own;
- a block the documentation executes and shows (markdown-exec's
  ``source="above"``, ``"below"``, ``"tabbed"`` ...). Shown blocks of one
  ``session`` run in order as one script, as the page reads; a block the
  page runs without showing its source (a figure's display, a table built
  from a results file) is never run here, so a shown block cannot lean on
  one.

What is skipped, with a note:
- a block that does not parse (a signature, an excerpt);
- a fragment that imports neither quorvel nor quorvel_chains (it continues
  from the text around it);
- a block that needs a module this environment lacks (an optional
  dependency such as numba or matplotlib, imported by the block or by
  quorvel on its behalf). quorvel and quorvel_chains must be present, and a shown block may not
  import the documentation's own helpers (docs_support).

Usage: python scripts/run_examples.py [FILE.md ...]   (default: README.md
and every page under docs/pages)
"""
import ast
import glob
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import time

REQUIRED = {"quorvel", "quorvel_chains"}
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = re.compile(r"^```python([^\n]*)\n(.*?)^```", re.S | re.M)
ATTRIBUTE = re.compile(r'(\w+)="([^"]*)"')


def shown_programs(text):
    """(first line, code) of each program a reader of `text` sees: plain
    blocks one by one, the shown blocks of one session joined."""
    programs = []
    sessions = {}
    for match in FENCE.finditer(text):
        attributes = dict(ATTRIBUTE.findall(match.group(1)))
        line = text.count("\n", 0, match.start()) + 1
        code = match.group(2)
        if attributes.get("exec") == "on" and "source" not in attributes:
            continue  # run by the page without its source shown
        session = attributes.get("session")
        if session is None:
            programs.append([line, code])
        elif session in sessions:
            sessions[session][1] += "\n" + code
        else:
            sessions[session] = [line, code]
            programs.append(sessions[session])
    return [(line, code) for line, code in programs]


def imported_modules(code):
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return names


def run_file(path, scratch):
    """Runs the shown programs of one file: (ran, failed)."""
    with open(path, encoding="utf-8") as f:
        programs = shown_programs(f.read())
    name = os.path.relpath(path, ROOT)
    ran = failed = 0
    for number, (line, code) in enumerate(programs, 1):
        where = "%s:%d" % (name, line)
        try:
            imports = imported_modules(code)
        except SyntaxError:
            print("%s: skipped, not a program (a signature or an excerpt)" % where)
            continue
        if "docs_support" in imports:
            # The documentation's own helpers are not there for a user.
            failed += 1
            print("error: the example at %s imports docs_support" % where, file=sys.stderr)
            continue
        if not REQUIRED.intersection(imports):
            print("%s: skipped, a fragment (imports neither %s)"
                  % (where, " nor ".join(sorted(REQUIRED))))
            continue
        missing = sorted(m for m in imports if importlib.util.find_spec(m) is None)
        if missing and not REQUIRED.intersection(missing):
            print("%s: skipped, needs %s" % (where, ", ".join(missing)))
            continue
        script = os.path.join(scratch, "example_%d.py" % number)
        with open(script, "w", encoding="utf-8") as f:
            f.write(code)
        start = time.perf_counter()
        # A figure is drawn off screen, as the documentation's build does.
        env = dict(os.environ, MPLBACKEND="Agg")
        result = subprocess.run([sys.executable, script], cwd=scratch, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True, timeout=900)
        missing = re.findall(r"^ModuleNotFoundError: No module named '([\w.]+)'",
                             result.stdout, re.M)
        if result.returncode != 0 and missing and missing[-1].split(".")[0] not in REQUIRED:
            print("%s: skipped, needs %s" % (where, missing[-1]))
            continue
        ran += 1
        if result.returncode != 0:
            failed += 1
            print(result.stdout)
            print("error: the example at %s failed" % where, file=sys.stderr)
            continue
        print("%s: ok (%.1f s)" % (where, time.perf_counter() - start))
    return ran, failed


def main(argv):
    paths = argv[1:] or ([os.path.join(ROOT, "README.md")]
                         + sorted(glob.glob(os.path.join(ROOT, "docs", "pages", "**", "*.md"),
                                            recursive=True)))
    ran = failed = 0
    for path in paths:
        # Each file in its own scratch directory, as a reader starts afresh.
        with tempfile.TemporaryDirectory() as scratch:
            r, f = run_file(path, scratch)
        ran, failed = ran + r, failed + f
    if ran == 0:
        print("error: no example ran", file=sys.stderr)
        return 1
    print("%d examples ran, %d failed" % (ran, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
