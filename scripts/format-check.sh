#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every tracked C++ source and header is formatted by clang-format-14 with the
# repository's .clang-format (`make format` rewrites them). Fails listing the files that differ.
# Usage: scripts/format-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
mapfile -t files < <(git ls-files '*.cpp' '*.h')
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! "$format" --dry-run --Werror "${files[@]}" 2>"$out"; then
  grep -oE '^[^:]+:[0-9]+:[0-9]+: error' "$out" | cut -d: -f1 | sort -u | sed 's/^/format: differs: /'
  echo "format: run 'make format' (clang-format-14 -i) on the files above" >&2
  exit 1
fi
echo "format: ${#files[@]} files formatted"
