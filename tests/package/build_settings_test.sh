#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The build settings an operator meets: a default key given in a file (refused unless 0600 or
# stricter, never in CMakeCache.txt, the generated header 0600, a changed file embedded by the
# next build); warnings are errors only in `make test`'s trees, not in a tree configured from a
# preset (make build, demo, package); and `make demo` builds from the tree without the suite,
# with only scripts/debian-packages.txt.
# Usage: build_settings_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
# said LOG TEXT: TEXT is in LOG, whatever line breaks CMake put in its messages.
said() { grep -q -- "$2" <<<"$(tr -s ' \n' '  ' <"$1")"; }

# Configures the library alone (no tools, no tests: seconds) into $work/$1 with the rest.
configure() {
  local dir=$work/$1
  shift
  cmake -S "$src" -B "$dir" -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_TOOLS=OFF "$@" >"$dir.log" 2>&1
}

key=0123456789ABCDEF0123456789ABCDEF
(umask 077 && printf '%s\n' "$key" >"$work/key")

# 0600: taken, out of the cache, the generated header 0600 and holding it.
configure good -DKEST_DEFAULT_KEY_FILE="$work/key" || fail "a 0600 key file: $(cat "$work/good.log")"
! grep -qi "$key" "$work/good/CMakeCache.txt" || fail "the key is in CMakeCache.txt"
! grep -qi "$key" "$work/good.log" || fail "configure printed the key"
header=$work/good/generated/default_key_words.h
[[ $(stat -c %a "$header") == 600 ]] || fail "generated header mode $(stat -c %a "$header")"
grep -q "0x67452301u" "$header" || fail "the header does not hold the file's key"

# A changed key file: the next build configures again and embeds the new key. Only the
# library's AES objects are built (the ones that hold the key), not the whole library.
sleep 1  # the file's new time must be later than the configuration's
new_key=FEDCBA9876543210A5A5A5A55A5A5A5A
(umask 077 && printf '%s\n' "$new_key" >"$work/key")
cmake --build "$work/good" --target kest_aes -j2 >"$work/rebuild.log" 2>&1 ||
  fail "the rebuild after a new key file: $(cat "$work/rebuild.log")"
! grep -qi "$new_key" "$work/rebuild.log" || fail "the rebuild printed the key"
grep -q "0x98BADCFEu" "$header" || fail "the rebuild did not take the new key file"
object=$(find "$work/good" -name 'default_key.cpp.o' | head -n 1)
[[ -n $object ]] || fail "no object of the default key: $(cat "$work/rebuild.log")"
# The object holds the key as four words in storage order: each four bytes of the new key,
# none of the old one.
python3 - "$object" "$new_key" "$key" <<'PY' || fail "the rebuilt object does not embed the new key"
import sys
data = open(sys.argv[1], "rb").read()
new, old = bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
assert all(new[i:i + 4] in data for i in range(0, 16, 4)), "a word of the new key is missing"
assert not any(old[i:i + 4] in data for i in range(0, 16, 4)), "a word of the old key is left"
PY
(umask 077 && printf '%s\n' "$key" >"$work/key")  # the first key again, for the cases below

# Open to the group or others, both given, not hex: refused, naming the file, never the key.
for mode in 640 604 644; do
  chmod "$mode" "$work/key"
  if configure "open$mode" -DKEST_DEFAULT_KEY_FILE="$work/key"; then fail "mode $mode taken"; fi
  said "$work/open$mode.log" "lets its group or others read the key" || fail "mode $mode: $(cat "$work/open$mode.log")"
  ! grep -qi "$key" "$work/open$mode.log" || fail "the refusal shows the key"
done
chmod 600 "$work/key"
if configure both -DKEST_DEFAULT_KEY_FILE="$work/key" -DKEST_DEFAULT_KEY=$key; then
  fail "both taken"
fi
said "$work/both.log" "are both given" || fail "both: $(cat "$work/both.log")"
(umask 077 && printf 'not a key of hex digits\n' >"$work/bad")
if configure bad -DKEST_DEFAULT_KEY_FILE="$work/bad"; then fail "a key that is not hex taken"; fi
! grep -q "not a key of hex" "$work/bad.log" || fail "the refusal shows the file's text"

# Warnings as errors: off in a preset's tree, on in make test's.
configure plain
grep -q "^KEST_WERROR:BOOL=OFF" "$work/plain/CMakeCache.txt" || fail "KEST_WERROR is on by default"
python3 - "$src/CMakePresets.json" <<'PY' || fail "a preset sets KEST_WERROR"
import json, sys
presets = json.load(open(sys.argv[1]))["configurePresets"]
assert not any("KEST_WERROR" in p.get("cacheVariables", {}) for p in presets), presets
PY
# The recipes as make would run them (captured whole: grep -q on a pipe ends make early).
unset MAKEFLAGS MAKELEVEL MFLAGS
for t in test-release test-clang test-asan test-tsan; do
  recipe=$(make -n -C "$src" "$t" 2>&1)
  grep -q -- "-DKEST_WERROR=ON" <<<"$recipe" || fail "make $t does not set KEST_WERROR: $recipe"
done
demo=$(make -n -C "$src" demo 2>&1)
grep -q -- "--preset tool" <<<"$demo" || fail "make demo does not build the tool tree"
! grep -q -- "KEST_WERROR=ON\|debian-packages-test" <<<"$demo" || fail "make demo: $demo"
# The demo's packages are not the suite's.
for pkg in valgrind clang-14 gdb lintian gnuplot-nox libgtest-dev; do
  ! grep -qx "$pkg" "$src/scripts/debian-packages.txt" || fail "$pkg is a package of the demo"
  grep -qx "$pkg" "$src/scripts/debian-packages-test.txt" || fail "$pkg is missing from the suite's"
done
echo "build settings: key file, warnings as errors and the demo's tree as documented"
