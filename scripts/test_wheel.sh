#!/usr/bin/env bash
# Installs one built wheel into a fresh virtual environment, the way a user
# would: binaries only (--only-binary=:all:), so nothing is compiled and no
# compiler or Eigen is needed. Then imports quorvel and quorvel_chains, checks
# the build information and the type stubs, and runs the examples of the
# README (and, with the default python3 and no extra requirements, those of
# the documentation pages too).
#
#   ./scripts/test_wheel.sh PYTHON WHEEL [REQUIREMENT ...]
#
# Extra requirements are installed with the wheel, e.g. "numpy<2".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

python="$1"
wheel="$2"
shift 2
extra=("$@")

work="$(mktemp -d /tmp/quorvel-wheel-test.XXXXXX)"
trap 'rm -rf "$work"' EXIT
log="$work/install.log"
echo "==> $(basename "$wheel")${extra[*]:+ with ${extra[*]}}: fresh venv, binaries only"
"$python" -m venv "$work/venv"
vpy="$work/venv/bin/python"
# A compiler would be the sign of a build from source: there is none here.
# Bytecode is not compiled at install (pip would compile every module of
# NumPy, SciPy, pandas and matplotlib, about 30 s of CPU, where the
# examples import a fraction of them) but by the first example that imports
# a module, for the later ones: so PYTHONDONTWRITEBYTECODE (set in many CI
# and container images) is unset here, or each example would compile its
# imports again.
unset PYTHONDONTWRITEBYTECODE
CC=false CXX=false "$vpy" -m pip install --disable-pip-version-check --only-binary=:all: \
    --no-compile "$wheel" "${extra[@]}" >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    echo "error: installing $wheel failed" >&2
    exit 1
}
"$vpy" -m pip check

cd "$work"
"$vpy" -m quorvel_chains --version | tee "$work/versions.txt" | sed -n '/^quorvel /p;/^numpy /p;/^eigen /p;/^compiler /p'
grep -q '^eigen *: 3.4.0 (cmeel-eigen 3.4.0.2)' "$work/versions.txt" || {
    echo "error: the wheel was not built with the pinned Eigen 3.4.0" >&2
    exit 1
}
"$vpy" - <<'PY'
import importlib.util
import os

import quorvel
import quorvel_chains

site = os.path.dirname(importlib.util.find_spec("quorvel").origin)
for path in ("quorvel.pyi", "quorvel-stubs/__init__.pyi", "quorvel_chains/py.typed"):
    assert os.path.isfile(os.path.join(site, path)), "missing from the wheel: " + path
print("imports and type information: ok")
PY
# Every page's examples with the default python3 and the newest NumPy, as
# the documentation is built; the README's with the others (some pages need
# what only newer Pythons have, such as xarray's DataTree).
default_minor="$(python_version python3 %d.%d)"
if [ "${#extra[@]}" -eq 0 ] &&
    [ "$(python_version "$vpy" %d.%d)" = "$default_minor" ]; then
    "$vpy" "$repo_root/scripts/run_examples.py"
else
    "$vpy" "$repo_root/scripts/run_examples.py" "$repo_root/README.md"
fi
