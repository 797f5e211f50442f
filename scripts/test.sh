#!/usr/bin/env bash
# Runs every test: the C++ engine tests (GoogleTest through CTest), then on
# the default python3 and on CPython 3.8 the Python tests (pytest) and the
# type checks (stubtest of the stubs of quorvel and of quorvel_chains'
# compiled module, mypy --strict on the installed quorvel_chains and on the
# examples); then the packaging check (a source distribution, a wheel per
# interpreter built from it with the system's Eigen hidden, each installed
# into a fresh environment and tried) and the documentation site. Both the
# engine tests and the module are built with warnings as errors.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

ensure_system_packages
interpreters="$(test_interpreters)"

first=1
docs_python=""
for python in $interpreters; do
    extras=test
    if [ "$first" -eq 1 ]; then
        # The documentation is built with the default python3.
        extras=test,docs
    fi
    vpy="$(prepare_venv "$python" "$extras" werror)"
    tag="$(basename "$(dirname "$(dirname "$vpy")")")"
    if [ "$first" -eq 1 ]; then
        # The engine tests do not depend on the interpreter: build and run
        # them once, with the first venv's cmake and ninja, and the Eigen
        # that venv's build requirements pin.
        first=0
        docs_python="$vpy"
        venv_bin="$(dirname "$vpy")"
        echo "==> engine tests"
        "$venv_bin/cmake" -S . -B build/engine-tests -G Ninja \
            -DCMAKE_MAKE_PROGRAM="$venv_bin/ninja" -DPython_EXECUTABLE="$vpy" \
            -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_WERROR=ON >/dev/null
        "$venv_bin/cmake" --build build/engine-tests
        "$venv_bin/ctest" --test-dir build/engine-tests --output-on-failure
    fi
    echo "==> python tests with $("$vpy" --version)"
    "$vpy" -m pytest -q tests/python
    echo "==> type checks with $("$vpy" --version)"
    # mypy's caches go under build/, not into the work tree.
    export MYPY_CACHE_DIR="$repo_root/build/pkg-mypy/$tag"
    mkdir -p "$MYPY_CACHE_DIR"
    # stubtest of quorvel_chains._core reads the package too, so it takes
    # pyproject.toml's settings for the package's untyped dependencies.
    (cd "$MYPY_CACHE_DIR" &&
        "$vpy" -m mypy.stubtest quorvel --allowlist "$repo_root/scripts/stubtest_allowlist.txt" &&
        "$vpy" -m mypy.stubtest quorvel_chains._core \
            --allowlist "$repo_root/scripts/stubtest_allowlist_chains.txt" \
            --mypy-config-file "$repo_root/pyproject.toml")
    # From the repository root, where pyproject.toml's mypy settings apply.
    # The root holds no quorvel_chains (it is under src/), so mypy checks
    # the package installed in the venv, with its _core stub and build
    # information, as users get it.
    "$vpy" -m mypy --strict -p quorvel_chains
    "$vpy" -m mypy --strict examples/typed_samplers.py examples/demo.py \
        examples/logistic_regression.py
done

# shellcheck disable=SC2086 # one interpreter per word
"$repo_root/scripts/wheels.sh" --test $interpreters
"$repo_root/scripts/docs.sh" "$docs_python"
