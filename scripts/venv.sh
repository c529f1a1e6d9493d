#!/usr/bin/env bash
# Creates (or refreshes) the project's virtual environment .venv with the build and test tools.
# Usage: scripts/venv.sh [--with-torch]. The test command passes --with-torch so that the
# PyTorch layer is tested for real; the demo and users of the numpy API never need it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/find_python.sh"
find_python310
with_torch=0
for arg in "$@"; do
    case "$arg" in
        --with-torch) with_torch=1 ;;
        *) echo "venv.sh: unknown argument $arg" >&2; exit 2 ;;
    esac
done
if [ ! -x "$root/.venv/bin/python" ]; then
    "$PY" -m venv "$root/.venv"
fi
"$root/.venv/bin/python" -m pip install -q --upgrade pip
"$root/.venv/bin/python" -m pip install -q "scikit-build-core>=0.8" "pybind11>=2.11" cmake ninja numpy pytest \
    pillow svgelements tqdm matplotlib "distributed>=2023.1"
if [ "$with_torch" = 1 ] && ! "$root/.venv/bin/python" -c 'import torch' >/dev/null 2>&1; then
    # The PyPI wheel bundles CUDA libraries (about 5 GB, over a minute to install) but runs
    # on CPU-only machines, which is all pelmora needs.
    echo "== installing PyTorch into .venv (first run only)"
    "$root/.venv/bin/python" -m pip install -q "torch>=2.0"
fi
