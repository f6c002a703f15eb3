#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# README's shell commands, run in the order README shows them, in a fresh clone of the sources:
# every line of every ```sh block is run as written, but for what needs the operator's machine,
# which is put in a scratch place instead (TABLE below): `sudo` is dropped (the commands run as
# whoever runs the test), /etc/app and /usr/local and /secure become directories of WORK_DIR,
# the service user app:app becomes the user running the test, `systemctl` and `ldconfig` are not
# run, the operator's editor is one that leaves the view as it is (VISUAL), no command reads a
# terminal (standard input is /dev/null) and each has 10 minutes, `make test` (the whole suite: this test is part of it) is left out, and what a command
# reads (db-password.txt) is made first.
# `make package` runs only with RUN_PACKAGE=1 (it builds the package tree: minutes).
# A command that fails fails the test, with the command and its output.
# Usage: readme_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source=$1 work=$2
rm -rf "$work" && mkdir -p "$work" || exit 1
clone=$work/clone
# The sources may belong to another user (CI's clone under a throwaway user's home): git trusts
# them for this clone alone.
printf '[safe]\n\tdirectory = %s\n\tdirectory = %s/.git\n' "$source" "$source" >"$work/gitconfig"
GIT_CONFIG_GLOBAL="$work/gitconfig" git clone -q --no-hardlinks "$source" "$clone" ||
  { echo "FAIL: cannot clone $source"; exit 1; }
mkdir -p "$work/etc/app" "$work/usr/local" "$work/secure" "$work/bin"
printf 'the database password\n' >"$clone/db-password.txt"
printf '[database]\nhost = db\n' >"$work/etc/app/app.cfg"
me="$(id -un):$(id -gn)"

# Stand-ins for what the test does not run, first on PATH.
for stub in sudo systemctl ldconfig; do
  printf '#!/bin/sh\n[ "$(basename "$0")" = sudo ] && exec "$@"\nexit 0\n' >"$work/bin/$stub"
  chmod +x "$work/bin/$stub"
done
printf '#!/bin/sh\nexit 0\n' >"$work/bin/editor-unchanged"
chmod +x "$work/bin/editor-unchanged"
export VISUAL="$work/bin/editor-unchanged"
export PATH="$work/bin:$work/usr/local/bin:$PATH"
export PKG_CONFIG_PATH="$work/usr/local/lib/pkgconfig:$work/usr/local/lib/$(gcc -dumpmachine)/pkgconfig"
export LD_LIBRARY_PATH="$work/usr/local/lib:$work/usr/local/lib/$(gcc -dumpmachine)"

# The lines of the ```sh blocks, a continued line (ending in \) joined to the next.
mapfile -t lines < <(awk '/^```sh$/ {on = 1; next} /^```/ {on = 0} on && NF' "$clone/README.md")
failures=0 ran=0 left=()
for line in "${lines[@]}"; do
  cmd=${line%%#*}                      # README's comments
  cmd=$(sed -E 's/[[:space:]]+$//' <<<"$cmd")
  [[ -z $cmd ]] && continue
  case $cmd in
    "make test"*) left+=("$cmd (the whole suite)"); continue ;;
    "make package"*) [[ ${RUN_PACKAGE:-0} == 1 ]] || { left+=("$cmd (RUN_PACKAGE=1 runs it)"); continue; } ;;
  esac
  run=${cmd//\/etc\/app/$work/etc/app}
  run=${run//\/usr\/local/$work/usr/local}
  run=${run//\/secure/$work/secure}
  run=${run//app:app/$me}
  ran=$((ran + 1))
  if ! out=$(cd "$clone" && timeout 600 bash -c "$run" 2>&1 </dev/null); then
    echo "FAIL: README's \`$cmd\` fails (run as: $run):"
    tail -20 <<<"$out"
    failures=$((failures + 1))
  fi
done
[[ $ran -ge 8 ]] || { echo "FAIL: only $ran commands found in README"; failures=$((failures + 1)); }
for l in "${left[@]}"; do echo "left out: $l"; done
[[ $failures -eq 0 ]] || { echo "$failures of README's $ran commands failed"; exit 1; }
echo "README: $ran commands run in order in a fresh clone"
