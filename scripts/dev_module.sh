#!/usr/bin/env bash
# Builds the extension module into a build directory for quick development runs and
# prints the directory to put on PYTHONPATH. Usage: scripts/dev_module.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: dev_module.sh BUILD_DIR}
[ -x "$root/.venv/bin/python" ] || bash "$root/scripts/venv.sh"
venv="$root/.venv/bin"
"$venv/cmake" -S "$root" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/ninja" -DPELMORA_BUILD_MODULE=ON \
    -DPython_EXECUTABLE="$venv/python" -Dpybind11_DIR="$("$venv/python" -m pybind11 --cmakedir)" >/dev/null
"$venv/ninja" -C "$build" -j4 pelmora >&2
echo "$build"
