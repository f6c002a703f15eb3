#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs clang-tidy-14 (checks of .clang-tidy) over every translation unit under src/, platform/
# and tools/ in BUILD_DIR's compile_commands.json, JOBS at a time (default: the number of
# cores), with the headers there and include/, and reports each finding once (a header's
# findings repeat in every unit including it).
# Usage: scripts/tidy.sh [BUILD_DIR]   (default build/release; configured is enough)
# Fails when there is any finding, with a count per check.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/release}
jobs=${JOBS:-$(nproc)}
dirs=(src platform tools)
tidy=${CLANG_TIDY:-clang-tidy-14}

[[ -f "$build/compile_commands.json" ]] ||
  { echo "tidy: no $build/compile_commands.json; configure $build first" >&2; exit 1; }
logs="$build/tidy"
rm -rf "$logs"
mkdir -p "$logs"

# The units, each with one compile command: a file built twice (the provider and its
# fault-injecting test build, the tool and its test build with interruption points) is checked
# in the build with more -D options, whose code is a superset of the other's (the shipped build
# only compiles the hooks away). Checking both would double the run for nothing new.
pattern="^$root/($(IFS='|'; echo "${dirs[*]}"))/"
# Headers: those of the same directories and the public header.
headers="^$root/($(IFS='|'; echo "${dirs[*]}")|include)/"
python3 - "$build/compile_commands.json" "$pattern" "$logs" <<'EOF'
import json, os, re, shlex, sys
chosen = {}
for e in json.load(open(sys.argv[1])):
    unit = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not re.match(sys.argv[2], unit):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    defines = sum(1 for a in args if a.startswith("-D"))
    if unit not in chosen or defines > chosen[unit][0]:
        chosen[unit] = (defines, e)
json.dump([e for _, e in chosen.values()], open(os.path.join(sys.argv[3], "compile_commands.json"), "w"), indent=1)
open(os.path.join(sys.argv[3], "units"), "w").write("".join(u + "\n" for u in sorted(chosen)))
EOF
[[ -s "$logs/units" ]] || { echo "tidy: no units under ${dirs[*]} in $build" >&2; exit 1; }

export tidy logs headers
# One unit: its diagnostics to $logs/<unit path with / as _>.log; a failure of clang-tidy
# itself that printed no diagnostic is kept as a finding too.
run_one() {
  local unit=$1 log
  log="$logs/$(echo "${unit#"$PWD"/}" | tr / _).log"
  local status=0
  "$tidy" -p "$logs" --quiet --header-filter="$headers" "$unit" >"$log" 2>&1 || status=$?
  if [[ $status -ne 0 ]] && ! grep -qE ': (warning|error): ' "$log"; then
    echo "$unit:0:0: error: clang-tidy exited with $status [tidy-run]" >>"$log"
  fi
}
export -f run_one
start=$SECONDS
xargs -a "$logs/units" -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

cat "$logs"/*.log | grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' |
  sed -e "s|^$root/||" -e 's/,-warnings-as-errors\]$/]/' | sort -u >"$logs/findings" || true
count=$(wc -l <"$logs/findings")
units=$(wc -l <"$logs/units")
if [[ $count -ne 0 ]]; then
  cat "$logs/findings"
  echo "tidy: findings per check:"
  grep -oE '\[[^] ]+\]$' "$logs/findings" | sort | uniq -c | sort -rn
  echo "tidy: $count findings in $units units (details in $logs/*.log)" >&2
  exit 1
fi
echo "tidy: no findings in $units units under ${dirs[*]} ($((SECONDS - start)) s)"
