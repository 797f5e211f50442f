#!/usr/bin/env bash
# Builds quorvel for the default python3 and runs the demos: a Bayesian
# logistic regression with four parallel NUTS chains (ArviZ summary and a
# trace plot), then every class of the module on a banana-shaped target.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

# Nothing from the system: the build's Eigen is a Python build requirement.
vpy="$(prepare_venv "$(command -v python3)" demo)"
"$vpy" examples/logistic_regression.py --plot logistic_regression_trace.png
echo
"$vpy" examples/demo.py
