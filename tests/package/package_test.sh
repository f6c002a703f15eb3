#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages of a build tree, in three steps (ctest runs each as a test):
#   build    cpack -G DEB into WORK_DIR/debs; a tree with the public default key (PUBLIC_KEY=1)
#            is refused without KEST_ALLOW_PUBLIC_DEFAULT_KEY=1, and packaged with it; the same
#            tree taken for one with a key of its own is packaged without it
#   install  the control fields (Package, Version, Depends, shlibs, ldconfig trigger,
#            descriptions) and file lists; apt resolves the dependencies against this machine;
#            dpkg installs the packages into a fresh root; a consumer built with pkg-config and
#            one with find_package against that root, run from it; the tool run from it; dpkg
#            purges them
#   lintian  lintian over the three packages: no error, and no hardening tag but those named in
#            TOLERATED (comma-separated; clang-14 has no checked variant of the printf family, so
#            a clang tree's tool imports none, and hardening-no-fortify-functions is expected)
# Usage: package_test.sh STEP BUILD_DIR SOURCE_DIR WORK_DIR VERSION SOVERSION CXX PUBLIC_KEY [TOLERATED]
set -euo pipefail
# Output is matched with grep on here-strings, never through a pipe into grep -q: under pipefail
# a writer cut off by grep's early exit would fail the check at random.
step=$1 build=$2 source=$3 work=$4 version=$5 soversion=$6 cxx=$7 public_key=$8 tolerated=${9:-}
debs=$work/debs
runtime=libkestcipher$soversion
packages=("$runtime" libkestcipher-dev kestcipher)
deb() { echo "$debs/${1}_${version}_$(dpkg --print-architecture).deb"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The paragraph the descriptions of the library and the tool end with in packages of a tree with
# the public default key.
public_note='Built with the public default key published with the KestCipher sources'
if [[ $step == build ]]; then
  rm -rf "$work" && mkdir -p "$debs"
  # run_cpack PACKAGE_DIR LOG ALLOW [CPACK-ARG...]: KEST_ALLOW_PUBLIC_DEFAULT_KEY=1 when ALLOW is 1,
  # unset otherwise.
  run_cpack() {
    local dir=$1 log=$2 allow=$3
    shift 3
    local environment=(-u KEST_ALLOW_PUBLIC_DEFAULT_KEY)
    [[ $allow == 1 ]] && environment=(KEST_ALLOW_PUBLIC_DEFAULT_KEY=1)
    env "${environment[@]}" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$dir" "$@" >"$log" 2>&1
  }
  allow=0
  if [[ $public_key == 1 ]]; then
    refused=$work/refused
    if run_cpack "$refused" "$work/refused.log" 0; then fail "cpack packaged a tree with the public default key"; fi
    grep -q 'refusing to package a build with the public default key' "$work/refused.log" ||
      { cat "$work/refused.log"; fail "cpack failed without saying it refuses the public default key"; }
    grep -q 'KEST_ALLOW_PUBLIC_DEFAULT_KEY=1' "$work/refused.log" || fail "the refusal does not name KEST_ALLOW_PUBLIC_DEFAULT_KEY=1"
    if [[ -n $(find "$refused" -name '*.deb' 2>/dev/null) ]]; then fail "the refused cpack left packages"; fi
    # The same tree taken for one built with a key of its own: packaged, and no note.
    own=$work/own-key
    run_cpack "$own" "$work/own-key.log" 0 -D CPACK_KEST_PUBLIC_DEFAULT_KEY=0 ||
      { cat "$work/own-key.log"; fail "cpack refused a tree with a key of its own"; }
    for p in "${packages[@]}"; do
      f=$own/${p}_${version}_$(dpkg --print-architecture).deb
      [[ -f $f ]] || fail "cpack made no $f for a tree with a key of its own"
      if grep -q "$public_note" <<<"$(dpkg-deb -f "$f" Description)"; then
        fail "$p of a tree with a key of its own says it has the public default key"
      fi
    done
    rm -rf "$refused" "$own"
    allow=1
  fi
  run_cpack "$debs" "$work/cpack.log" "$allow" || { cat "$work/cpack.log"; fail "cpack failed"; }
  for p in "${packages[@]}"; do [[ -f $(deb "$p") ]] || fail "cpack made no $(deb "$p")"; done
  echo "built: $(cd "$debs" && ls ./*.deb | tr '\n' ' ')"
  exit 0
fi

if [[ $step == lintian ]]; then
  # Other warnings and notes are reported, not failed on; see docs/OPERATIONS.md's packaging notes for
  # the known ones.
  out=$(lintian --fail-on error --display-info --tag-display-limit 0 "$(deb "$runtime")" \
    "$(deb libkestcipher-dev)" "$(deb kestcipher)" 2>&1) || { echo "$out"; fail "lintian reports errors"; }
  echo "${out:-lintian: no tags}"
  hardening=$(grep -E ': hardening-' <<<"$out" || true)
  for tag in ${tolerated//,/ }; do hardening=$(grep -v ": $tag " <<<"$hardening" || true); done
  [[ -z $hardening ]] || fail "lintian reports hardening tags: $hardening"
  exit 0
fi

[[ $step == install ]] || fail "unknown step $step"

# --- control fields ---------------------------------------------------------------------------
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
for p in "${packages[@]}"; do
  [[ $(field "$p" Package) == "$p" ]] || fail "$p: Package is '$(field "$p" Package)'"
  [[ $(field "$p" Version) == "$version" ]] || fail "$p: Version is '$(field "$p" Version)', not $version"
  [[ -n $(field "$p" Maintainer) && -n $(field "$p" Description) ]] || fail "$p: no Maintainer or Description"
done
# The packages holding or using the default key say whether it is the public one.
for p in "$runtime" kestcipher libkestcipher-dev; do
  says=0
  if grep -q "$public_note" <<<"$(field "$p" Description)"; then says=1; fi
  want=$public_key
  [[ $p == libkestcipher-dev ]] && want=0
  [[ $says == "$want" ]] || fail "$p: the description's public-key note is $says, not $want: $(field "$p" Description)"
done
# The tool's description names every command its --help lists (help aside).
for c in $("$build/tools/kestcipher" --help | sed -n '/^Subcommands:/,/^$/p' | grep -oE '^  [a-z]+'); do
  [[ $c == help ]] && continue
  grep -qw "$c" <<<"$(field kestcipher Description)" || fail "kestcipher: the description does not mention $c"
done
depends_has() { # PACKAGE DEPENDENCY-REGEX
  grep -Eqx "$2" <<<"$(field "$1" Depends | tr ',' '\n' | sed 's/^ *//')" ||
    fail "$1: Depends '$(field "$1" Depends)' lacks $2"
}
depends_has libkestcipher-dev "$runtime \(= $version\)"
depends_has kestcipher "$runtime \(>= $version\)"
# Found by dpkg-shlibdeps in the shared object: the crypto library it links.
depends_has "$runtime" "libssl3 \(>= [0-9.]+\)"
depends_has kestcipher "libssl3 \(>= [0-9.]+\)"
if grep -q kestcipher <<<"$(field "$runtime" Depends)"; then fail "$runtime depends on itself or the tool"; fi

ctrl=$work/control
mkdir -p "$ctrl"
dpkg-deb -e "$(deb "$runtime")" "$ctrl"
grep -qx "libKestCipher $soversion $runtime (>= $version)" "$ctrl/shlibs" ||
  fail "$runtime: shlibs is '$(cat "$ctrl/shlibs" 2>/dev/null)'"
grep -qx "activate-noawait ldconfig" "$ctrl/triggers" || fail "$runtime: no ldconfig trigger"

# --- file lists -------------------------------------------------------------------------------
files_of() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort; }
expect_files() { # PACKAGE REGEX... : every file matches one REGEX and every REGEX one file
  local p=$1 f r
  shift
  local list
  list=$(files_of "$p")
  while read -r f; do
    for r in "$@"; do [[ $f =~ ^$r$ ]] && continue 2; done
    fail "$p holds an unexpected file $f"
  done <<<"$list"
  for r in "$@"; do grep -Eqx "$r" <<<"$list" || fail "$p lacks a file matching $r"; done
}
lib='/usr/lib(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?'
expect_files "$runtime" "$lib/libKestCipher\.so\.$soversion" "$lib/libKestCipher\.so\.$version" \
  "/usr/share/doc/$runtime/(copyright|changelog\.gz)" "/usr/share/lintian/overrides/$runtime"
expect_files libkestcipher-dev "$lib/libKestCipher\.so" /usr/include/KestCipher\.h \
  "$lib/cmake/KestCipher/KestCipher(Config|ConfigVersion|Targets|Targets-[a-z]+)\.cmake" \
  "$lib/pkgconfig/kestcipher\.pc" "/usr/share/doc/libkestcipher-dev/(copyright|changelog\.gz|LIBRARY\.md)" \
  /usr/share/doc/libkestcipher-dev/LIBRARY\.md
expect_files kestcipher /usr/bin/kestcipher /usr/share/man/man1/kestcipher\.1\.gz \
  /usr/share/bash-completion/completions/kestcipher "/usr/share/doc/kestcipher/(copyright|changelog\.gz|README\.md|OPERATIONS\.md)" \
  /usr/share/doc/kestcipher/README\.md /usr/share/doc/kestcipher/OPERATIONS\.md

# --- dependencies resolve on this machine (a simulation: nothing is installed) ------------------
apt-get install --simulate --no-download -qq "$(deb "$runtime")" "$(deb libkestcipher-dev)" \
  "$(deb kestcipher)" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt cannot install the packages"; }

# --- installed by dpkg into a fresh root --------------------------------------------------------
# The root has a dpkg database and nothing else: the system libraries the packages depend on are
# the host's (checked above), and the maintainer scripts run outside the root, with a stand-in
# ldconfig that records its calls instead of rebuilding the host's cache.
root=$work/root shim=$work/shim
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$shim"
: >"$root/var/lib/dpkg/status"
printf '#!/bin/sh\necho "ldconfig $*" >>"%s"\n' "$work/ldconfig.calls" >"$shim/ldconfig"
chmod +x "$shim/ldconfig"
dpkg_root() {
  PATH="$shim:/usr/sbin:/sbin:$PATH" dpkg --root="$root" --force-depends --force-script-chrootless \
    --force-not-root --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
dpkg_root -i "$(deb "$runtime")" "$(deb libkestcipher-dev)" "$(deb kestcipher)"
for p in "${packages[@]}"; do
  st=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$p")
  [[ $st == "install ok installed" ]] || fail "$p is '$st' after dpkg -i"
done
[[ -s $work/ldconfig.calls ]] || fail "installing $runtime did not run ldconfig"
libdir=$(dirname "$(find "$root/usr/lib" -name "libKestCipher.so.$soversion")")
if grep -Eq 'RPATH|RUNPATH' <<<"$(readelf -d "$root/usr/bin/kestcipher")"; then
  fail "the packaged tool carries an rpath"
fi
grep -q "SONAME.*\[libKestCipher.so.$soversion\]" <<<"$(readelf -d "$libdir/libKestCipher.so.$version")" ||
  fail "the packaged library's SONAME is not libKestCipher.so.$soversion"

# pkg-config, with the packages' /usr relocated under the root.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" pkg-config --cflags --libs kestcipher)
[[ $flags == *"-L$libdir"* ]] || fail "pkg-config gives '$flags', not the extracted library"
# shellcheck disable=SC2086
"$cxx" -std=c++17 "$source/tests/install/consumer/consumer.cpp" $flags -o "$work/pkg-consumer"
LD_LIBRARY_PATH=$libdir "$work/pkg-consumer"
grep -q "$libdir/libKestCipher.so.$soversion" <<<"$(LD_LIBRARY_PATH=$libdir ldd "$work/pkg-consumer")" ||
  fail "the consumer did not load the extracted library"

# find_package, with the root's /usr as prefix.
cmake -S "$source/tests/install/consumer" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package consumer does not configure"; }
cmake --build "$work/cmake-consumer" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package consumer does not build"; }
LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/consumer"

# The tool from the root: its version and the library it was built against.
out=$(LD_LIBRARY_PATH=$libdir "$root/usr/bin/kestcipher" --version 2>&1) || fail "the packaged kestcipher --version fails: $out"
[[ $out == "kestcipher $version"$'\n'* ]] || fail "kestcipher --version prints '$out', not $version"
[[ $out == *"library: libKestCipher.so.$soversion"* ]] || fail "kestcipher --version does not name libKestCipher.so.$soversion: '$out'"
echo "kestcipher --version: ${out//$'\n'/; }"
# The packaged man page is the source one, and it renders.
cmp <(gzip -dc "$root/usr/share/man/man1/kestcipher.1.gz") "$source/docs/kestcipher.1" ||
  fail "the packaged man page differs from docs/kestcipher.1"
MANWIDTH=80 man -l "$root/usr/share/man/man1/kestcipher.1.gz" >/dev/null
# The README and the operator guide the man page's SEE ALSO points to are the source ones (the
# README with its links made those of the installed files), and LIBRARY.md is the source one.
for doc in README.md OPERATIONS.md; do
  grep -q "/usr/share/doc/kestcipher/$doc" "$source/docs/kestcipher.1" ||
    fail "the man page does not point to /usr/share/doc/kestcipher/$doc"
done
cmp "$root/usr/share/doc/kestcipher/README.md" "$build/packaging/README.md" ||
  fail "the packaged README.md differs from the one the build made"
cmp "$root/usr/share/doc/kestcipher/OPERATIONS.md" "$source/docs/OPERATIONS.md" ||
  fail "the packaged OPERATIONS.md differs from docs/OPERATIONS.md"
cmp "$root/usr/share/doc/libkestcipher-dev/LIBRARY.md" "$source/docs/LIBRARY.md" ||
  fail "the packaged LIBRARY.md differs from docs/LIBRARY.md"
# Every link of the installed README leads to an installed file.
readme_dir=$root/usr/share/doc/kestcipher
while read -r target; do
  target=${target%%#*}
  [[ -z $target || $target == *://* ]] && continue
  [[ -e $readme_dir/$target ]] || fail "the installed README links to $target, which no package installs"
done < <(grep -oE '\]\([^)]+\)' "$readme_dir/README.md" | sed -E 's/^\]\(//; s/\)$//')
# Each package's copyright file names the licence, in the machine-readable format.
for p in "${packages[@]}"; do
  c=$root/usr/share/doc/$p/copyright
  head -1 "$c" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$p: the copyright file is not in the machine-readable format"
  grep -qx 'License: Apache-2.0' "$c" || fail "$p: the copyright file does not name the Apache License 2.0"
done

# Purging the three leaves nothing but dpkg's own database behind.
dpkg_root --purge kestcipher libkestcipher-dev "$runtime"
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg*')
[[ -z $left ]] || fail "purging the packages left: $left"
echo "packages install, link, run and purge in $root"
rm -rf "$root" "$shim" "$work/cmake-consumer" "$work/pkg-consumer" "$ctrl" "$work/ldconfig.calls"
