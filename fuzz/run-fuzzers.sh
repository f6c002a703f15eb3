#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs each fuzz target of build/fuzz for SECONDS on its seed corpus, one after another.
# Usage: fuzz/run-fuzzers.sh SECONDS TARGET...   (TARGET without the _fuzzer suffix)
# The committed seeds (fuzz/corpus/<target>) are only read; inputs that find new coverage go
# to build/fuzz/work/<target>, crashes to build/fuzz/artifacts/. Prints one line per target
# (executions, coverage) and fails on the first target that finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=$1
shift
mkdir -p build/fuzz/artifacts
for target in "$@"; do
  mkdir -p "build/fuzz/work/$target"
  log="build/fuzz/$target.log"
  if ! "build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -timeout=30 -rss_limit_mb=4096 -artifact_prefix="build/fuzz/artifacts/$target-" \
      "build/fuzz/work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target found a fault; the input is in build/fuzz/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  echo "fuzz: $target: $runs executions in ${seconds} s, $cov, no fault"
done
