#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every tracked C++ source and header is formatted by clang-format-14 with the
# repository's .clang-format (`make format` rewrites them), and that every tracked C++, CMake,
# shell and Python source names its licence (SPDX line). Fails listing the files that differ.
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

# Every tracked C++, CMake, shell and Python source names its licence in its first line (the
# second after a #! line): "// SPDX-License-Identifier: Apache-2.0" in C++, "# ..." in the others.
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.cmake' '*CMakeLists.txt' '*.sh' '*.py')
unlicensed=0
for f in "${sources[@]}"; do
  case $f in
    *.cpp | *.h) want='// SPDX-License-Identifier: Apache-2.0' ;;
    *) want='# SPDX-License-Identifier: Apache-2.0' ;;
  esac
  line=$(sed -n 1p "$f")
  [[ $line == '#!'* ]] && line=$(sed -n 2p "$f")
  if [[ $line != "$want" ]]; then
    echo "format: no licence line: $f (its first line, after any #! line, must be '$want')"
    unlicensed=1
  fi
done
[[ $unlicensed == 0 ]] || exit 1
echo "format: ${#sources[@]} sources name their licence"
