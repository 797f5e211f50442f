# Shared set-up for the project's scripts: system packages and one virtual
# environment per interpreter, with quorvel built and installed into it.
# Sourced, not run.

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Eigen and GoogleTest come from Debian; install them when missing.
ensure_system_packages() {
    local missing=()
    for pkg in libeigen3-dev libgtest-dev; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        sudo="sudo"
    fi
    echo "==> installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The interpreters to test on: the default python3 and CPython 3.8.
# QUORVEL_PYTHONS="path1 path2" overrides the list.
test_interpreters() {
    if [ -n "${QUORVEL_PYTHONS:-}" ]; then
        echo "$QUORVEL_PYTHONS"
        return 0
    fi
    # A pyenv shim can exist without a working interpreter behind it: take
    # the first candidate that actually runs as 3.8.
    local py38="" candidate
    for candidate in "$(command -v python3.8 || true)" "$HOME"/.pyenv/versions/3.8*/bin/python3.8; do
        if [ -n "$candidate" ] && [ -x "$candidate" ] &&
            [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "3.8" ]; then
            py38="$candidate"
            break
        fi
    done
    if [ -z "$py38" ]; then
        echo "error: CPython 3.8 not found (tried python3.8 and ~/.pyenv/versions/3.8*);" \
             "set QUORVEL_PYTHONS to the interpreters to test on" >&2
        return 1
    fi
    echo "$(command -v python3) $py38"
}

# Creates (or reuses) .venv/pyX.Y for the given interpreter, installs the
# build tools and quorvel with the given extras, and prints the venv's python.
# A third argument "werror" builds the module with warnings as errors, as the
# project's own test runs do; otherwise warnings stay warnings, as in a
# user's install. The setting is passed either way, because the build tree
# under build/ is reused and would otherwise keep the last run's value.
prepare_venv() {
    local python="$1" extras="$2" warnings="${3:-}"
    local werror=OFF
    if [ "$warnings" = "werror" ]; then
        werror=ON
    fi
    local tag
    tag="$("$python" -c 'import sys; print("py%d.%d" % sys.version_info[:2])')"
    local venv="$repo_root/.venv/$tag"
    if [ ! -x "$venv/bin/python" ]; then
        "$python" -m venv "$venv" >&2
    fi
    local vpy="$venv/bin/python"
    local log="$venv/install.log"
    echo "==> $tag: installing build tools and quorvel[$extras] (log: ${log#"$repo_root"/})" >&2
    {
        "$vpy" -m pip install --disable-pip-version-check --upgrade pip &&
        "$vpy" -m pip install --disable-pip-version-check \
            "scikit-build-core>=0.8" "pybind11>=2.12,<3" cmake ninja &&
        # No build isolation: the build tree under build/ is reused between runs.
        "$vpy" -m pip install --disable-pip-version-check --no-build-isolation \
            --config-settings=cmake.define.QUORVEL_WERROR="$werror" \
            "$repo_root[$extras]"
    } >"$log" 2>&1 || {
        tail -n 60 "$log" >&2
        echo "error: installing into $venv failed (full log: $log)" >&2
        return 1
    }
    echo "$vpy"
}
