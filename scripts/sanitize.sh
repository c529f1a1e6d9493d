#!/usr/bin/env bash
# Builds the C++ unit tests with sanitizers and runs them.
#   scripts/sanitize.sh           AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   scripts/sanitize.sh thread    ThreadSanitizer, the tests that run the worker pool
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/ensure_gtest.sh
ensure_gtest
[ -x .venv/bin/cmake ] || bash scripts/venv.sh
venv="$root/.venv/bin"
mode=${1:-address}
jobs=$(nproc 2>/dev/null || echo 2)
if [ "$mode" = "thread" ]; then
    build=build/tsan; sanitize=thread; filter="parallel|render_threads"
else
    build=build/asan; sanitize=address,undefined; filter="."
fi
"$venv/cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/ninja" -DCMAKE_BUILD_TYPE=Debug \
    -DPELMORA_BUILD_TESTS=ON -DPELMORA_BUILD_MODULE=OFF -DPELMORA_SANITIZE="$sanitize" >/dev/null
"$venv/ninja" -C "$build" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1
(cd "$build" && "$venv/ctest" --output-on-failure -j "$jobs" -R "$filter")
