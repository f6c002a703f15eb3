#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs each fuzz target of build/fuzz for SECONDS on its seed corpus, FUZZ_JOBS targets at a
# time (default: the number of cores; each target is one process on one core, so running them
# side by side gives each the same SECONDS of a core as running them one after another).
# Usage: fuzz/run-fuzzers.sh SECONDS TARGET...   (TARGET without the _fuzzer suffix)
# The committed seeds (fuzz/corpus/<target>) are only read; inputs that find new coverage go
# to build/fuzz/work/<target>, crashes to build/fuzz/artifacts/. Prints one line per target
# (executions, coverage) in the order given, and fails when any target finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=$1
shift
jobs=${FUZZ_JOBS:-$(nproc)}
mkdir -p build/fuzz/artifacts

# One target; its exit status goes to build/fuzz/<target>.status.
run_one() {
  local target=$1 status=0
  mkdir -p "build/fuzz/work/$target"
  "build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -timeout=30 -rss_limit_mb=4096 -artifact_prefix="build/fuzz/artifacts/$target-" \
    "build/fuzz/work/$target" "fuzz/corpus/$target" >"build/fuzz/$target.log" 2>&1 || status=$?
  echo "$status" >"build/fuzz/$target.status"
}

running=0
for target in "$@"; do
  rm -f "build/fuzz/$target.status"
  run_one "$target" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for target in "$@"; do
  log="build/fuzz/$target.log"
  if [[ $(cat "build/fuzz/$target.status" 2>/dev/null) != 0 ]]; then
    tail -n 60 "$log"
    echo "fuzz: $target found a fault; the input is in build/fuzz/artifacts/" >&2
    failed+=("$target")
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  echo "fuzz: $target: $runs executions in ${seconds} s, $cov, no fault"
done
[[ ${#failed[@]} -eq 0 ]] || { echo "fuzz: faults in: ${failed[*]}" >&2; exit 1; }
