#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages of the lists given (default: scripts/debian-packages.txt) that are
# missing, with apt-get (through sudo when not root). Does nothing when all are present; without
# root or sudo it names the missing packages and exits 1 before anything is built.
# Usage: scripts/install-deps.sh [LIST...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[[ $# -gt 0 ]] || set -- "$here/debian-packages.txt"
missing=()
for list in "$@"; do
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
  done < "$list"
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: missing packages, and installing them needs root (no sudo here):" \
      "${missing[*]}; ask an administrator to run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: missing packages, installing them with sudo (root): ${missing[*]}" >&2
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
