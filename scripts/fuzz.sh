#!/usr/bin/env bash
# Fuzzes the raw rendering API under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/fuzz.sh [CASES] [SEED]     default: 1000000 cases of seed 1
# The cases are split over FUZZ_JOBS processes (default: 4, at most the CPUs there are),
# each with a one-thread worker pool, together confined to as many CPUs and run at low
# priority; logs go to build/fuzz/logs/. Prints every finding with its reproduction line
# and exits 1 when there was any.
# Reproduce one case: build/fuzz/fuzz_render --seed SEED --case INDEX
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ -x .venv/bin/cmake ] || bash scripts/venv.sh
venv="$root/.venv/bin"
cases=${1:-1000000}
seed=${2:-1}
cpus=$(nproc 2>/dev/null || echo 1)
jobs=${FUZZ_JOBS:-4}
[ "$jobs" -le "$cpus" ] || jobs=$cpus
build=build/fuzz

"$venv/cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$venv/ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELMORA_BUILD_FUZZ=ON -DPELMORA_BUILD_TESTS=OFF -DPELMORA_BUILD_MODULE=OFF \
    -DPELMORA_SANITIZE=address,undefined >/dev/null
"$venv/ninja" -C "$build" -j "$jobs" fuzz_render
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

logs="$build/logs"
mkdir -p "$logs"
rm -f "$logs"/seed"$seed"-*.log
echo "fuzz: $cases cases of seed $seed in $jobs processes, logs in $logs"
start=$(date +%s)
# The last `jobs` CPUs; the scheduler balances the processes over them.
cpu_set="$((cpus - jobs))-$((cpus - 1))"
pids=()
for ((j = 0; j < jobs; j++)); do
    begin=$((cases * j / jobs))
    end=$((cases * (j + 1) / jobs))
    PELMORA_NUM_THREADS=1 taskset -c "$cpu_set" nice -n 10 "$build/fuzz_render" --seed "$seed" \
        --begin "$begin" --count "$((end - begin))" >"$logs/seed$seed-$j.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
grep -h -A1 '^FINDING' "$logs"/seed"$seed"-*.log | grep -v '^--$' || true
grep -h '^fuzz_render:' "$logs"/seed"$seed"-*.log
echo "fuzz: $(( $(date +%s) - start )) s, exit status $status"
exit "$status"
