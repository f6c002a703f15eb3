#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's demo: a demo installation under build/demo, checked, and a secret through the
# default key, the dynamic key, a passphrase key, and AES under a key wrapped by the public key.
# Usage: scripts/demo.sh BUILD_DIR (a configured and built tree, e.g. build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
tool=$build/tools/kestcipher
root=build/demo
secret="demo secret 42"

say() { printf '\n== %s\n' "$*"; }

say "kestcipher init $root"
rm -rf "$root"
"$tool" init "$root"

say "kestcipher check $root"
"$tool" check "$root"

say "\"$secret\" through the three keys of KestAESCipher"
value() {  # encrypt|decrypt KEY: one value through the tool; the passphrase comes through a
           # pipe of its own for each call, never the command line
  if [[ $2 == passphrase ]]; then
    "$tool" "$1" --root "$root" --key passphrase --passphrase-file <(printf 'demo passphrase\n')
  else
    "$tool" "$1" --root "$root" --key "$2"
  fi
}
for key in default dynamic passphrase; do
  c=$(printf '%s\n' "$secret" | value encrypt "$key")
  back=$(printf '%s\n' "$c" | value decrypt "$key")
  printf '%-16s %s...  ->  "%s"\n' "$key key" "${c:0:32}" "$back"
  [[ "$back" == "$secret" ]]
done

say "KestRSACipher: AES under a key the client wrapped with the public key (examples/rsa_cipher.cpp)"
printf '%s\n' "$secret" | KEST_ROOT=$root "$build/examples/example_rsa_cipher"

say "the public key clients wrap AES keys with: kestcipher pubkey $root"
"$tool" pubkey "$root" | sed -n 1,2p
echo "..."
printf '\ndemo installation: %s (remove it with: rm -rf %s)\n' "$root" "$root"
