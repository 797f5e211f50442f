#!/usr/bin/env bash
# Runs every test: the C++ engine tests (GoogleTest through CTest), then the
# Python tests (pytest) on the default python3 and on CPython 3.8. Both the
# engine tests and the module are built with warnings as errors.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

ensure_system_packages
interpreters="$(test_interpreters)"

first=1
for python in $interpreters; do
    vpy="$(prepare_venv "$python" test werror)"
    if [ "$first" -eq 1 ]; then
        # The engine tests do not depend on the interpreter: build and run
        # them once, with the first venv's cmake and ninja.
        first=0
        venv_bin="$(dirname "$vpy")"
        echo "==> engine tests"
        "$venv_bin/cmake" -S . -B build/engine-tests -G Ninja \
            -DCMAKE_MAKE_PROGRAM="$venv_bin/ninja" \
            -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_WERROR=ON >/dev/null
        "$venv_bin/cmake" --build build/engine-tests
        "$venv_bin/ctest" --test-dir build/engine-tests --output-on-failure
    fi
    echo "==> python tests with $("$vpy" --version)"
    "$vpy" -m pytest -q tests/python
done
