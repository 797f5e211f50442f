#!/usr/bin/env bash
# Runs every test. Each thing is built once: a source distribution and from
# it one wheel per interpreter (the default python3 and CPython 3.8), with the
# system's Eigen hidden and warnings as errors, the engine compiled for the
# first and linked by the others; then the C++ engine tests
# (GoogleTest through CTest, warnings as errors); then on each interpreter,
# with its wheel installed, the Python tests (pytest). Last, side by side:
# the type checks of each environment (stubtest of the stubs of quorvel and
# of quorvel_chains' compiled module, mypy --strict on the installed
# quorvel_chains and on the examples); each wheel installed into a fresh
# environment and tried, as a user gets it; and the documentation site,
# built with the first environment's quorvel.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

# Prints how long the step that starts now takes, when it ends.
phase_start=$SECONDS
phase() {
    if [ -n "${phase_name:-}" ]; then
        echo "    ($phase_name: $((SECONDS - phase_start)) s)"
    fi
    phase_name="$1"
    phase_start=$SECONDS
}
trap 'phase ""' EXIT

# The Python tests' worker processes: one per core, up to four.
pytest_workers() {
    local n
    n="$(nproc)"
    echo $((n < 4 ? n : 4))
}

ensure_system_packages libgtest-dev
interpreters="$(test_interpreters)"

# The extras of each interpreter's test environment: the documentation is
# built with the first, the default python3.
read -r default_python _ <<<"$interpreters"
extras_for() {
    if [ "$1" = "$default_python" ]; then
        echo test,docs
    else
        echo test
    fi
}

phase "sdist and wheels"
# Meanwhile the test environments get their dependencies (downloads, mostly).
mkdir -p build
deps_jobs=()
for python in $interpreters; do
    err="build/deps-$(basename "$python").err"
    prepare_venv_deps "$python" "$(extras_for "$python")" 2>"$err" &
    deps_jobs+=("$!=$err")
done
# shellcheck disable=SC2086 # one interpreter per word
"$repo_root/scripts/wheels.sh" --werror --one-engine $interpreters
for job in "${deps_jobs[@]}"; do
    wait "${job%%=*}" || { cat "${job#*=}" >&2; exit 1; }
done

# The name of a test environment (py3.11), from its python.
venv_tag() {
    basename "$(dirname "$(dirname "$1")")"
}

# The type checks of a test environment (its python as argument): stubtest
# of the stubs of quorvel and of quorvel_chains' compiled module, mypy
# --strict on the installed quorvel_chains and on the examples.
type_checks() {
    local vpy="$1" tag
    tag="$(venv_tag "$vpy")"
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
    # The root holds no quorvel_chains (it is under src/), so mypy checks the
    # package installed in the venv, with its _core stub and build
    # information, as users get it.
    "$vpy" -m mypy --strict -p quorvel_chains
    "$vpy" -m mypy --strict examples/typed_samplers.py examples/demo.py \
        examples/logistic_regression.py
}

first=1
docs_python=""
wheels=()
test_pythons=()
for python in $interpreters; do
    phase "environment for $python"
    wheel="$(built_wheel "$python")"
    wheels+=("$python=$wheel")
    vpy="$(prepare_venv_from_wheel "$python" "$(extras_for "$python")" "$wheel" werror)"
    test_pythons+=("$vpy")
    tag="$(venv_tag "$vpy")"
    if [ "$first" -eq 1 ]; then
        # The engine tests do not depend on the interpreter: build and run
        # them once, with the first venv's cmake and ninja, and the Eigen
        # that venv's build requirements pin. They link the engine this
        # interpreter's wheel was built with, from its build tree, rather
        # than compiling it once more (CMake checks that the tree was built
        # from these sources, with this compiler and these flags).
        first=0
        docs_python="$vpy"
        venv_bin="$(dirname "$vpy")"
        phase "engine tests"
        echo "==> engine tests"
        "$venv_bin/cmake" -S . -B build/engine-tests -G Ninja \
            -DCMAKE_MAKE_PROGRAM="$venv_bin/ninja" -DPython_EXECUTABLE="$vpy" \
            -DQUORVEL_ENGINE_FROM="$repo_root/build/pkg-dist/cmake-$(python_version "$python" cp%d%d)" \
            -DQUORVEL_BUILD_MODULE=OFF -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_WERROR=ON >/dev/null
        "$venv_bin/cmake" --build build/engine-tests
        # Each test is a process of its own, with no files or ports shared:
        # two at a time, one per core of a small machine.
        "$venv_bin/ctest" --test-dir build/engine-tests --parallel 2 --output-on-failure
    fi
    phase "python tests with $tag"
    echo "==> python tests with $("$vpy" --version)"
    # One worker per core, up to four: most tests run one chain at a time
    # in this process, so a single pytest leaves the other cores idle. A
    # test file's tests stay together, sharing their module's fixtures.
    "$vpy" -m pytest -q -n "$(pytest_workers)" --dist loadfile tests/python
done

# The last checks are mostly single-threaded (mypy, MkDocs, one example at a
# time) or waiting on pip: side by side they keep two cores busy.
phase "type checks, fresh environments and documentation"
last_checks=()
for vpy in "${test_pythons[@]}"; do
    last_checks+=("types-$(venv_tag "$vpy")" type_checks "$vpy" ---)
done
side_by_side "${last_checks[@]}" wheels-in-fresh-venvs test_wheels "${wheels[@]}" \
    --- docs "$repo_root/scripts/docs.sh" "$docs_python"
