#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs every test binary of a release build under valgrind memcheck, each binary whole (all of
# its cases in one process; the cases that fork run their children under memcheck too), JOBS
# binaries at a time (default: the number of cores).
# Usage: scripts/valgrind-suite.sh [BUILD_DIR]   (default build/release, built by make test)
# Fails when memcheck reports an error in any binary: invalid reads or writes, uses of
# uninitialised values, invalid or mismatched frees, or a definite or possible leak.
# Tests of memory contents are not run here (see memory_content_tests below).
# tests/valgrind.supp holds the one suppression, the RSA key store that is never freed by design.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
jobs=${JOBS:-$(nproc)}
logs="$build/valgrind"
rm -rf "$logs"
mkdir -p "$logs"
# The thread stress runs for its default time. Memcheck runs one thread at a time; fair
# scheduling keeps a spinning thread from starving the others (the thread tests would
# otherwise take minutes).
export KEST_STRESS_SECONDS=${KEST_STRESS_SECONDS:-2}

# One binary; writes "<name> <exit status> <errors> <seconds>" to $logs/<name>.result.
run_one() {
  local bin=$1 name log start status=0 mismatched=yes errors
  name=$(basename "$bin")
  log="$logs/$name.log"
  start=$SECONDS
  # A binary that replaces operator new and delete (the freed-memory probe, the allocation
  # failure tests) pairs them with malloc and free itself, while memcheck pairs the library's
  # own allocations with its replacements: mismatch reports there say nothing about the code.
  if nm -C "$bin" | grep ' T operator delete(void\*)' >/dev/null; then mismatched=no; fi
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,possible --show-leak-kinds=definite,possible \
    --show-mismatched-frees=$mismatched --keep-debuginfo=yes --fair-sched=yes \
    --suppressions=tests/valgrind.supp --child-silent-after-fork=no --num-callers=30 \
    --log-file="$log.%p" "$bin" --gtest_brief=1 >"$log" 2>&1 || status=$?
  # Each forked child's summary repeats the errors its parent had at the fork; the sum is
  # only used to tell zero from non-zero.
  errors=$(cat "$log".* | sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' |
           awk '{s += $1} END {print s + 0}')
  echo "$name $status $errors $((SECONDS - start))" >"$logs/$name.result"
}

# Tests of what memory holds are left to the normal, ASan and TSan runs: memcheck replaces the
# allocator, so the freed-memory probe never sees a block released, and it runs threads on
# stacks of its own and reports the scans' reads of the process's memory (and of the blocks an
# allocator hook inspects as they are freed) as its own errors.
memory_content_tests=" secret_holders_test wipe_test wipe_paths_test rsa_wipe_test \
provider_key_scan_test transient_key_scan_test provider_schedule_scan_test provider_freed_key_test \
lazy_host_test "

# The forking host's children are forked beside worker threads that are busy in calls: in a
# child, what only those threads referenced is lost, and memcheck reports it (and fails the
# child) as a leak of each child; the provider's fork gate test forks beside a thread inside a
# derivation, and the hostile-tree tests fork a child that becomes the service user beside the
# thread that runs the tool, likewise (a child that fails so never reports what it did). The
# forking host's calls are the same as the thread stress's, run here; the tool the hostile-tree
# tests run is not under memcheck in any case.
forked_beside_threads=" fork_host_test provider_fork_test hostile_tree_test "

running=0
for bin in "$build"/tests/*_test; do
  [[ -f "$bin" && -x "$bin" ]] || continue  # test binaries, not the package test's directory
  if [[ $memory_content_tests == *" $(basename "$bin") "* ]]; then
    echo "valgrind: $(basename "$bin"): left to the other runs (it tests what memory holds)"
    continue
  fi
  if [[ $forked_beside_threads == *" $(basename "$bin") "* ]]; then
    echo "valgrind: $(basename "$bin"): left to the other runs (children forked beside busy threads)"
    continue
  fi
  run_one "$bin" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
for result in "$logs"/*.result; do
  read -r name status errors seconds <"$result"
  echo "valgrind: $name: exit $status, $errors errors, $seconds s"
  if [[ $status -ne 0 || $errors -ne 0 ]]; then
    failed+=("$name")
    grep -h -A25 -E "Invalid|uninitialised|definitely lost|possibly lost|Mismatched" \
      "$logs/$name.log".* | head -n 120 || true
    tail -n 30 "$logs/$name.log"
  fi
done
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "valgrind: errors in: ${failed[*]} (logs in $logs)" >&2
  exit 1
fi
echo "valgrind: no errors in $(ls "$logs"/*.result | wc -l) test binaries"
