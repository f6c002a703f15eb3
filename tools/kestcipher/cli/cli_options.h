// SPDX-License-Identifier: Apache-2.0
// Options more than one kestcipher command takes: the key options (a key's name, its passphrase
// options and --root, declared with one call), the passphrase a command writes, the options every
// value command shares, and the installation root with its one resolution. Single-threaded.
#ifndef KESTCIPHER_CLI_OPTIONS_H
#define KESTCIPHER_CLI_OPTIONS_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "io/output.h"
#include "io/secret_input.h"
#include "keys/key_resolution.h"

namespace kestcipher {

// The check of a descriptor option (--passphrase-fd N): N is a decimal number of an open
// descriptor's range; anything else is refused with one line that does not repeat the value.
const CLI::Validator& descriptorNumber();

// Adds --passphrase-file, --passphrase-stdin and --passphrase-fd (mutually exclusive) to cmd, the
// passphrase a command writes into an installation (init, rekey); in gets their names too.
void addPassphraseInput(CLI::App* cmd, SecretInput& in);

// Adds -q/--quiet, with one meaning for every command: nothing is printed on success but what was
// asked for (values, a key); errors and warnings still are (no notes, hints, summary or report).
void addQuietOption(CLI::App* cmd, bool& quiet);
// Adds --allow-default-key: a key that falls back to the built-in one may be used.
void addAllowDefaultKeyOption(CLI::App* cmd, bool& allowDefaultKey);

// The installation root of a command: a positional ROOT and --root ROOT, two ways of giving the
// same root, or --root alone.
struct RootChoice {
  std::string positional;  // ROOT
  std::string option;      // --root
};
// Adds the positional ROOT and --root to cmd. help is the positional's help text.
void addRootOptions(CLI::App* cmd, RootChoice& root, const std::string& help);
// Adds --root alone (root.positional stays ""), with help.
void addRootOption(CLI::App* cmd, RootChoice& root, const std::string& help);
// The one resolution of the root: ROOT or --root (a UsageError when both are given and differ),
// else KEST_ROOT, else "".
std::string chosenRoot(const RootChoice& root);
// The same for a command that needs a root: a UsageError (exit 2) when none is given.
std::string requiredRoot(const RootChoice& root);
// The line of that UsageError, for the commands that decide themselves when no root is one.
extern const char kNoRootText[];

// The key options: one declaration for every command that names keys. One call adds each key
// option (--key, or --from and --to) with the passphrase options of its key "passphrase"
// (--passphrase-file/--passphrase-fd beside --key, --from-passphrase-file/-fd beside --from, and
// so on), --binary when the command has it, and --root; the KeyOptions it fills yields each
// key's KeyChoice for resolveKey (keys/key_resolution.h). A command adds --allow-default-key
// where its help lists it (addAllowDefaultKeyOption, addValueIoOptions) and passes its value.
//
//   struct Options { KeyOptions keys; bool allowDefaultKey = false; };
//   addKeyOptions(cmd, o->keys, {{"--key", KeyUse::kEncrypt}});
//   addAllowDefaultKeyOption(cmd, o->allowDefaultKey);
//   ...
//   o.keys.check(o.allowDefaultKey);  // the command line's refusals, exit 2
//   const std::string root = o.keys.root();
//   const Key key = resolveKey(o.keys.choice(0), root, o.allowDefaultKey);

// What a command does with a key's values.
enum class KeyUse {
  kDecrypt,  // values are decrypted under it; --binary keeps its passphrase (Key::derived)
  kEncrypt,  // values are encrypted under it: a passphrase typed for it is asked twice
};

// One key option of a command.
struct KeyOptionDecl {
  const char* option;  // "--key", "--from" or "--to"
  KeyUse use;
  const char* byDefault = nullptr;  // the key when the option is not given; none: required
};

// What a command's key options have beside the keys.
struct KeyOptionsExtras {
  // --binary, added after the keys with this help: plaintexts that are not text are taken too.
  // None: the command has no --binary.
  const char* binaryHelp = nullptr;
  // Standard input gives the command's data: a passphrase file "-" is refused (and not offered).
  bool stdinIsData = false;
};

// The key options given to a command, filled by addKeyOptions.
struct KeyOptions {
  std::vector<KeyChoice> keys;  // one per KeyOptionDecl, in order, as given
  RootChoice rootChoice;        // --root
  bool binary = false;          // --binary
  bool stdinIsData = false;     // KeyOptionsExtras::stdinIsData

  // Refuses (UsageError, exit 2): a name that is not a key's, passphrase options of a key other
  // than "passphrase", --allow-default-key (allowDefaultKey) with keys that cannot fall back to
  // the built-in key, a key that needs a root (previous[:N], and dynamic unless allowDefaultKey)
  // when there is none, and a passphrase file "-" when standard input is the command's data.
  void check(bool allowDefaultKey) const;
  // The installation root: --root, else KEST_ROOT, else "" (chosenRoot).
  std::string root() const;
  // The key i as resolveKey takes it; --binary keeps the passphrase of a key values are
  // decrypted under.
  KeyChoice choice(std::size_t i) const;
};

// Adds the key options keys names, extras and --root to cmd, in that order, bound to o (whose
// keys must not be resized afterwards: the options point into them).
void addKeyOptions(CLI::App* cmd, KeyOptions& o, std::initializer_list<KeyOptionDecl> keys,
                   const KeyOptionsExtras& extras = {});

// What encrypt, decrypt and recrypt share beside their keys: the value form, where the results
// go, and whether a key that falls back to the built-in one may be used.
struct ValueIo {
  std::string input;  // FILE; "" and "-" are standard input
  std::string form = "text";
  OutputTarget output;  // -o/--output, --output-owner-ok
  bool allowDefaultKey = false;
  bool quiet = false;  // -q/--quiet: no prompt, no progress line
};

// Adds the positional FILE, --form, -o/--output, --output-owner-ok, --allow-default-key and
// -q/--quiet to cmd (after addKeyOptions, which adds --root).
void addValueIoOptions(CLI::App* cmd, ValueIo& io);
// Adds -o/--output and --output-owner-ok alone (pubkey).
void addOutputOption(CLI::App* cmd, OutputTarget& output);
// Adds --lock-wait SECONDS (set, recrypt --ini): how long to wait for another process's lock on
// an INI file before giving up (namedLockWait(), 30 by default).
void addLockWaitOption(CLI::App* cmd);

// Flushes and checks the report a command printed with std::cout (finishStandardOutput):
// returns status when all of it reached standard output, else throws ToolError naming standard
// output (a full disk, a closed descriptor, a broken pipe). The last step of init, rekey and
// check.
int finishReport(int status);

// The hint init and rekey print for the values stored under a replaced key (from: "previous" or
// "default"): the recrypt --ini that moves them in place and the audit that finds them, each a
// command that runs as printed once FILE and PATH are filled in.
std::string recryptHint(const std::string& root, const std::string& from);

}  // namespace kestcipher

#endif  // KESTCIPHER_CLI_OPTIONS_H
