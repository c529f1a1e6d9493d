#!/usr/bin/env bash
# Builds pelmora and runs every test: the C++ unit tests through CTest, then the Python
# tests against the module installed into the project's virtual environment.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/find_python.sh
. scripts/ensure_gtest.sh
find_python310
ensure_gtest
bash scripts/venv.sh --with-torch
venv="$root/.venv/bin"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== C++ unit tests"
"$venv/cmake" -S . -B build/tests -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_BUILD_TESTS=ON -DPELMORA_BUILD_MODULE=OFF >/dev/null
"$venv/ninja" -C build/tests -j "$jobs"
(cd build/tests && "$venv/ctest" --output-on-failure -j "$jobs")

echo "== Python module"
"$venv/python" -m pip install -q --no-build-isolation --force-reinstall --no-deps .
echo "== Python tests"
set +e
(cd /tmp && "$venv/python" -m pytest -q "$root/tests/python" -p no:cacheprovider)
status=$?
set -e
if [ "$status" -eq 5 ]; then
    echo "error: pytest collected no tests" >&2
fi
exit "$status"
