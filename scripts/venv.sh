#!/usr/bin/env bash
# Creates (or refreshes) the project's virtual environment .venv with the build and test tools.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/find_python.sh"
find_python310
if [ ! -x "$root/.venv/bin/python" ]; then
    "$PY" -m venv "$root/.venv"
fi
"$root/.venv/bin/python" -m pip install -q --upgrade pip
"$root/.venv/bin/python" -m pip install -q "scikit-build-core>=0.8" "pybind11>=2.11" cmake ninja numpy pytest \
    pillow svgelements tqdm matplotlib "distributed>=2023.1"
