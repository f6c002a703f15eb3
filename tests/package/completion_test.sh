#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion of kestcipher, sourced into this shell with bash-completion and called as
# bash calls it (COMP_WORDS split at COMP_WORDBREAKS, COMP_CWORD, COMP_LINE, COMP_POINT):
#   - its commands, options and --key/--form values equal what `kestcipher [COMMAND] --help`
#     lists, command by command (the completion's lists are static);
#   - a table of cases: files, directories, config:FILE, --opt=value, options already given.
# Usage: completion_test.sh KESTCIPHER COMPLETION_FILE WORK_DIR
set -uo pipefail
tool=$1 completion=$2 work=$3

rm -rf "$work" && mkdir -p "$work/root/etc" "$work/dir with space" || exit 1
: >"$work/pass.txt" && : >"$work/crypto.cfg" && : >"$work/dir with space/p w.txt" || exit 1

# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion || { echo "bash-completion is not installed"; exit 1; }
# shellcheck disable=SC1090
source "$completion" || exit 1

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Splits LINE as readline does: at blanks not escaped by a backslash, and at each run of the
# COMP_WORDBREAKS characters this tool meets (':' and '='), which become words of their own.
split_line() {
  local line=$1 word="" c i
  COMP_WORDS=()
  for ((i = 0; i < ${#line}; i++)); do
    c=${line:i:1}
    if [[ $c == "\\" ]]; then
      word+=${line:i:2}
      i=$((i + 1))
    elif [[ $c == " " ]]; then
      [[ -n $word ]] && COMP_WORDS+=("$word")
      word=""
    elif [[ $c == [:=] ]]; then
      if [[ -n $word && ${word: -1} != [:=] ]]; then COMP_WORDS+=("$word") && word=""; fi
      word+=$c
    else
      if [[ -n $word && ${word: -1} == [:=] ]]; then COMP_WORDS+=("$word") && word=""; fi
      word+=$c
    fi
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

# Prints the completions of LINE (the cursor at its end), sorted, one per line.
complete_line() {
  local COMP_LINE=$1 COMP_POINT=${#1} COMP_WORDS COMP_CWORD
  COMPREPLY=()
  split_line "$1"
  _kestcipher kestcipher "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect LINE WORD...: the completions are exactly WORDs.
expect() {
  local line=$1 got want
  shift
  got=$(cd "$work" && complete_line "$line")
  want=$(printf '%s\n' "$@" | sort)
  [[ $got == "$want" ]] || fail "'$line': completed to [${got//$'\n'/ }], expected [${want//$'\n'/ }]"
}

# --- against --help --------------------------------------------------------------------------
help_of() { "$tool" "$@" --help; }
long_options() { grep -E '^  -' | grep -oE '^  [^ ]+' | tr ',' '\n' | grep -E '^ *--' | tr -d ' ' | sort -u; }
commands=$(help_of | sed -n '/^Subcommands:/,/^$/p' | grep -oE '^  [a-z][a-z-]*' | tr -d ' ' | sort)
[[ -n $commands ]] || fail "no commands found in kestcipher --help"
# shellcheck disable=SC2086
expect "kestcipher " $commands
# shellcheck disable=SC2046
expect "kestcipher --" $(help_of | long_options)

for cmd in $commands; do
  want=$(help_of "$cmd" | long_options)
  got=$(cd "$work" && complete_line "kestcipher $cmd --")
  missing=$(comm -23 <(echo "$want") <(echo "$got") | tr '\n' ' ')
  extra=$(comm -13 <(echo "$want") <(echo "$got") | tr '\n' ' ')
  [[ -z $missing ]] || fail "$cmd: options of --help the completion lacks: $missing"
  [[ -z $extra ]] || fail "$cmd: options the completion offers that --help lacks: $extra"

  # Option values --help lists: "a | b | config:FILE" (key options, the description wrapped onto
  # the lines below) and "--form a|b" (sets).
  while read -r opt values; do
    [[ -z $opt ]] && continue
    # shellcheck disable=SC2086
    expect "kestcipher $cmd $opt " $values
  done < <(help_of "$cmd" | awk '
    function flush() {
      if (opt == "") return
      if (value ~ /\|/) {
        set = value; gsub(/\|/, " ", set); print opt, set
      } else if (line ~ / \| /) {
        n = split(line, parts, / \| /); vals = ""
        for (k = 1; k <= n; k++) { split(parts[k], w, " "); v = w[1]; sub(/(FILE|N)$/, "", v); vals = vals " " v }
        print opt, vals
      }
      opt = ""
    }
    /^  --[a-z-]+ / { flush(); opt = $1; value = $2; line = $0; sub(/^  --[a-z-]+ [^ ]+ +/, "", line); next }
    /^   +[^ ]/ { if (opt != "") { d = $0; sub(/^ +/, "", d); line = line " " d }; next }
    { flush() }
    END { flush() }')
done

# --- cases -----------------------------------------------------------------------------------
# Words after a ':' are completed without their "config:" prefix: bash has split it off. (A
# backslash-escaped word is dequoted by readline itself, which a script cannot stand in for.)
expect "kestcipher en" encrypt
expect "kestcipher encrypt --k" --key
expect "kestcipher encrypt --key d" default dynamic
expect "kestcipher encrypt --key=p" passphrase previous previous:
expect "kestcipher encrypt --key c" config:
expect "kestcipher encrypt --key config:cr" crypto.cfg
expect "kestcipher recrypt --from dynamic --to p" passphrase previous previous:
expect "kestcipher encrypt --form v" vector-hex
expect "kestcipher init --bits 3" 3072
expect "kestcipher encrypt --passphrase-file pa" pass.txt
expect "kestcipher rekey r --passphrase-file dir" "dir with space"
expect "kestcipher recrypt --to-passphrase-file pa" pass.txt
expect "kestcipher init r" root
expect "kestcipher check ro" root
expect "kestcipher pubkey pa"
expect "kestcipher encrypt --root p"
expect "kestcipher encrypt --root r" root
expect "kestcipher encrypt --key dynamic --" --passphrase-file --passphrase-fd --root --form --output --output-owner-ok --allow-default-key --quiet --help
expect "kestcipher encrypt --passphrase-fd 3 --pass"
expect "kestcipher decrypt pa" pass.txt
expect "kestcipher set pa" pass.txt
expect "kestcipher set f.cfg s n --" --key --passphrase-file --passphrase-fd --root --allow-default-key --json --lock-wait --quiet --help
expect "kestcipher rekey r --passphrase-fd 3 --pass"
expect "kestcipher encrypt --key=dynamic --f" --form
expect "kestcipher pubkey --pem --" --root --output --output-owner-ok --help
expect "kestcipher init /x --if-missing --f"
expect "kestcipher init /x --force --if"
expect "kestcipher check --root r" root
expect "kestcipher --v" --version
expect "kestcipher init /x --passphrase-stdin --pass"
expect "kestcipher init /x --passphrase-file f --f" --force
expect "kestcipher decrypt x" # a values FILE: no file here starts with x
expect "kestcipher nosuch --"

rm -rf "$work"
if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "completion: all cases pass"
