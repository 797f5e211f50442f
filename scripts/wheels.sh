#!/usr/bin/env bash
# Builds quorvel's source distribution and, from it, one wheel per CPython,
# repaired by auditwheel into a manylinux wheel. With --test, each wheel is
# then installed into a fresh virtual environment and tried there
# (scripts/test_wheel.sh). With --werror, compiler warnings are errors, as in
# the project's own test runs (scripts/test.sh tests these wheels); wheels
# for users are built without it, so that a newer compiler's new warning
# cannot break a build. With --one-engine, only the first wheel compiles the
# engine, which knows nothing of Python; the others link it from that
# wheel's build tree (QUORVEL_ENGINE_FROM in CMakeLists.txt). The test
# command uses it; wheels for users are each built on their own.
#
#   ./scripts/wheels.sh [--test] [--werror] [--one-engine] [python ...]
#
# Without interpreters it builds for CPython 3.8 to 3.13 from ~/.pyenv/versions.
# The builds hide the system's Eigen from CMake (CMAKE_IGNORE_PREFIX_PATH), so
# they also show that the sdist builds with nothing but pip and a compiler.
# Results: build/pkg-dist/sdist/*.tar.gz and build/pkg-dist/wheelhouse/*.whl.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

try_wheels=0
werror=OFF
one_engine=0
while [ "$#" -gt 0 ]; do
    case "$1" in
        --test) try_wheels=1 ;;
        --werror) werror=ON ;;
        --one-engine) one_engine=1 ;;
        *) break ;;
    esac
    shift
done
if [ "$#" -gt 0 ]; then
    pythons=("$@")
else
    mapfile -t pythons < <(pyenv_interpreters)
fi

tools="$(packaging_tools)"
out="$repo_root/build/pkg-dist"
rm -rf "$out"
mkdir -p "$out/sdist" "$out/wheelhouse"

# Prints the last lines of a failed step's log and stops.
fail() {
    tail -n 60 "$2" >&2
    echo "error: $1 failed (full log: ${2#"$repo_root"/})" >&2
    exit 1
}

echo "==> source distribution"
"$tools/python" -m build --sdist --outdir "$out/sdist" . >"$out/sdist.log" 2>&1 ||
    fail "building the sdist" "$out/sdist.log"
sdist="$(ls "$out"/sdist/quorvel-*.tar.gz)"
echo "    ${sdist#"$repo_root"/}"

# Builds, checks and repairs the wheel for one interpreter; adds it to wheels.
# With a build tree as second argument, the wheel links that tree's engine.
build_wheel() {
    local python="$1" engine_from="${2:-}" tag log start wheel
    tag="$(python_version "$python" cp%d%d)"
    log="$out/build-$tag.log"
    echo "==> $tag: wheel from the sdist, the system's Eigen hidden from CMake${engine_from:+, the engine of ${engine_from#"$repo_root"/}} (log: ${log#"$repo_root"/})"
    start=$SECONDS
    # No cache: pip would otherwise reuse a wheel built from an earlier sdist
    # of the same name instead of building this one. The build tree stays in
    # build/pkg-dist/cmake-TAG: the engine tests link its engine.
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}" "$python" -m pip wheel --verbose --no-deps --no-cache-dir \
        --disable-pip-version-check \
        --wheel-dir "$out/raw-$tag" \
        --config-settings=build-dir="$out/cmake-$tag" \
        --config-settings=cmake.define.CMAKE_IGNORE_PREFIX_PATH="/usr;/usr/local" \
        --config-settings=cmake.define.QUORVEL_WERROR="$werror" \
        --config-settings=cmake.define.QUORVEL_ENGINE_FROM="$engine_from" \
        "$sdist" >"$log" 2>&1 || fail "building the $tag wheel" "$log"
    # What CMake found is written into the wheel: it must be the pinned Eigen.
    "$tools/python" - "$out/raw-$tag"/quorvel-*.whl <<'PY' || fail "the $tag build's Eigen check" "$log"
import sys
import zipfile

info = zipfile.ZipFile(sys.argv[1]).read("quorvel_chains/_build_info.py").decode()
if 'eigen_origin = "cmeel-eigen 3.4.0.2"' not in info:
    sys.exit("the wheel was not built with the pinned Eigen:\n" + info)
PY
    PATH="$tools:$PATH" "$tools/auditwheel" repair --wheel-dir "$out/wheelhouse" "$out/raw-$tag"/quorvel-*.whl \
        >"$out/repair-$tag.log" 2>&1 || fail "auditwheel repair of the $tag wheel" "$out/repair-$tag.log"
    wheel="$(ls "$out"/wheelhouse/quorvel-*-"$tag"-"$tag"-*.whl)"
    echo "    ${wheel#"$repo_root"/} ($((SECONDS - start)) s)"
    wheels+=("$python=$wheel")
}

wheels=()
engine_from=""
for python in "${pythons[@]}"; do
    build_wheel "$python" "$engine_from"
    if [ "$one_engine" -eq 1 ] && [ -z "$engine_from" ]; then
        engine_from="$out/cmake-$(python_version "$python" cp%d%d)"
    fi
done

if [ "$try_wheels" -eq 1 ]; then
    test_wheels "${wheels[@]}"
fi
