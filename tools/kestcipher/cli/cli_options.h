// SPDX-License-Identifier: Apache-2.0
// Options more than one kestcipher command takes: how a passphrase is given, the options every
// value command shares, the help text of a key name, and the installation root. Single-threaded.
#ifndef KESTCIPHER_CLI_OPTIONS_H
#define KESTCIPHER_CLI_OPTIONS_H

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "io/output.h"
#include "io/secret_input.h"

namespace kestcipher {

// The check of a descriptor option (--passphrase-fd N): N is a decimal number of an open
// descriptor's range; anything else is refused with one line that does not repeat the value.
const CLI::Validator& descriptorNumber();

// Adds --passphrase-file, --passphrase-stdin and --passphrase-fd (mutually exclusive) to cmd.
void addPassphraseInput(CLI::App* cmd, SecretInput& in);

// Adds -q/--quiet, with one meaning for every command: nothing is printed on success but what was
// asked for (values, a key); errors and warnings still are (no notes, hints, summary or report).
void addQuietOption(CLI::App* cmd, bool& quiet);

// What encrypt, decrypt and recrypt share: the root of the dynamic key, the value form, where
// the results go, and whether a key that falls back to the built-in one may be used.
struct ValueIo {
  std::string input;  // FILE; "" and "-" are standard input
  std::string root;   // --root; "" means KEST_ROOT
  std::string form = "text";
  OutputTarget output;  // -o/--output, --output-owner-ok
  bool allowDefaultKey = false;
  bool quiet = false;  // -q/--quiet: no prompt, no progress line
};

// Adds the positional FILE, --root, --form, -o/--output, --output-owner-ok,
// --allow-default-key and -q/--quiet to cmd.
void addValueIoOptions(CLI::App* cmd, ValueIo& io);
// Adds -o/--output and --output-owner-ok alone (pubkey).
void addOutputOption(CLI::App* cmd, OutputTarget& output);
// Adds --lock-wait SECONDS (set, recrypt --ini): how long to wait for another process's lock on
// an INI file before giving up (namedLockWait(), 30 by default).
void addLockWaitOption(CLI::App* cmd);

// The passphrase of a key named "passphrase": a file (or "-"), or a descriptor.
struct PassphraseSource {
  std::string file;  // e.g. --passphrase-file
  int fd = -1;       // e.g. --passphrase-fd
};

// Adds the required key option `name` (--key, --from, --to), the option `fileOption` that gives
// the passphrase of the key "passphrase" and the descriptor option beside it (fileOption with
// "-fd" for "-file": --passphrase-fd, --from-passphrase-fd).
void addKeyOption(CLI::App* cmd, const std::string& name, std::string& key,
                  const std::string& fileOption, PassphraseSource& passphrase);
// The descriptor option's name beside fileOption.
std::string fdOptionOf(const std::string& fileOption);

// Refuses (UsageError, exit 2) a key name that is not one and the options that have no effect
// with it: the passphrase options of a key other than "passphrase". keyOption and fileOption
// are the options' names for messages.
void checkKeyOptions(const std::string& keyOption, const std::string& key,
                     const std::string& fileOption, const PassphraseSource& passphrase);
// Refuses --allow-default-key when none of keys can fall back to the built-in key (only
// dynamic, previous[:N] and config:FILE can).
void checkAllowDefaultKey(bool allowDefaultKey, const std::vector<std::string>& keys);
// Flushes and checks the report a command printed with std::cout (finishStandardOutput):
// returns status when all of it reached standard output, else throws ToolError naming standard
// output (a full disk, a closed descriptor, a broken pipe). The last step of init, rekey and
// check.
int finishReport(int status);

// The help text of --key, --from and --to.
extern const char kKeyNamesHelp[];

// The installation root of a command that takes it as a positional ROOT and as --root ROOT.
struct RootChoice {
  std::string positional;  // ROOT
  std::string option;      // --root
};
// Adds the positional ROOT and --root to cmd, two ways of giving the same root. help is the
// positional's help text.
void addRootOptions(CLI::App* cmd, RootChoice& root, const std::string& help);
// ROOT or --root (a UsageError when both are given and differ), else KEST_ROOT (then "").
std::string chosenRoot(const RootChoice& root);
// The same for a command that needs a root: a UsageError (exit 2) when none is given.
std::string requiredRoot(const RootChoice& root);
// The line of that UsageError, for the commands that take their root as --root only.
extern const char kNoRootText[];
// Refuses (UsageError, exit 2) a key that needs an installation root when root is "": previous
// and previous:N, and dynamic unless allowDefaultKey (it is the built-in key then).
void checkKeyRoot(const std::string& keyOption, const std::string& key, const std::string& root,
                  bool allowDefaultKey);

// The hint init and rekey print for the values stored under a replaced key (from: "previous" or
// "default"): the recrypt --ini that moves them in place and the audit that finds them, each a
// command that runs as printed once FILE and PATH are filled in.
std::string recryptHint(const std::string& root, const std::string& from);

// KEST_ROOT, or "" when unset.
std::string rootFromEnvironment();
// root, or KEST_ROOT when root is "" (then "" when unset).
std::string rootOrEnvironment(const std::string& root);

}  // namespace kestcipher

#endif  // KESTCIPHER_CLI_OPTIONS_H
