"""Runs every ```python block of a Markdown file (the README by default), each
as a script of its own in a scratch directory, and fails on the first that
fails. A block that needs a module this environment lacks (an optional
dependency such as numba, imported by the block or by quorvel on its
behalf) is skipped with a note, and so is a fragment that imports neither
quorvel nor quorvel_chains (it continues from the text around it); quorvel
and quorvel_chains must be present.

Usage: python scripts/run_readme_examples.py [README.md]
"""
import ast
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import time

REQUIRED = {"quorvel", "quorvel_chains"}


def python_blocks(text):
    """(line number, code) of each fenced python block."""
    blocks = []
    for match in re.finditer(r"^```python[^\n]*\n(.*?)^```", text, re.S | re.M):
        blocks.append((text.count("\n", 0, match.start()) + 1, match.group(1)))
    return blocks


def imported_modules(code):
    names = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return names


def main(argv):
    path = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..",
                                                      "README.md")
    with open(path, encoding="utf-8") as f:
        blocks = python_blocks(f.read())
    if not blocks:
        print("error: no python blocks in %s" % path, file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as scratch:
        for number, (line, code) in enumerate(blocks, 1):
            imports = imported_modules(code)
            if not REQUIRED.intersection(imports):
                # A fragment that continues from earlier text, not a program.
                print("README example %d (line %d): skipped, a fragment (imports neither %s)"
                      % (number, line, " nor ".join(sorted(REQUIRED))))
                continue
            missing = sorted(m for m in imports if importlib.util.find_spec(m) is None)
            if missing and not REQUIRED.intersection(missing):
                print("README example %d (line %d): skipped, needs %s"
                      % (number, line, ", ".join(missing)))
                continue
            script = os.path.join(scratch, "example_%d.py" % number)
            with open(script, "w", encoding="utf-8") as f:
                f.write(code)
            start = time.perf_counter()
            result = subprocess.run([sys.executable, script], cwd=scratch,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    universal_newlines=True, timeout=600)
            missing = re.findall(r"^ModuleNotFoundError: No module named '([\w.]+)'",
                                 result.stdout, re.M)
            if (result.returncode != 0 and missing
                    and missing[-1].split(".")[0] not in REQUIRED):
                # An optional dependency imported inside quorvel (numba, say).
                print("README example %d (line %d): skipped, needs %s"
                      % (number, line, missing[-1]))
                continue
            if result.returncode != 0:
                print(result.stdout)
                print("error: README example %d (line %d) failed" % (number, line),
                      file=sys.stderr)
                return 1
            print("README example %d (line %d): ok (%.1f s)"
                  % (number, line, time.perf_counter() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
