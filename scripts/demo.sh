#!/usr/bin/env bash
# Builds quorvel for the default python3 and runs the demo: every sampler on
# a correlated 2-D target, with a summary against the known truth.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

ensure_system_packages
vpy="$(prepare_venv "$(command -v python3)" demo)"
"$vpy" examples/demo.py
