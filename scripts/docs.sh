#!/usr/bin/env bash
# Builds the documentation site with MkDocs into build/pkg-docs/site, with
# warnings as errors. The examples on its pages run while it is built, with
# the quorvel installed in the given Python, so a broken example fails the
# build.
#
#   ./scripts/docs.sh                 # installs quorvel[docs] into .venv/ for python3 first
#                                     # (reusing its quorvel if built from the current sources)
#   ./scripts/docs.sh .venv/py3.11/bin/python   # uses that environment as it is
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

if [ "$#" -gt 0 ]; then
    vpy="$1"
else
    vpy="$(prepare_venv "$(command -v python3)" docs)"
fi
echo "==> documentation site with $("$vpy" --version)"
start=$SECONDS
# NO_MKDOCS_2_WARNING: the theme's notice about future MkDocs versions.
NO_MKDOCS_2_WARNING=1 MPLBACKEND=Agg "$vpy" -m mkdocs build --strict --config-file docs/mkdocs.yml
echo "    build/pkg-docs/site/index.html ($((SECONDS - start)) s)"
