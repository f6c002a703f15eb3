// SPDX-License-Identifier: Apache-2.0
// Options shared by several kestcipher commands (see cli_options.h).
#include "cli/cli_options.h"

#include <installation_facts.h>

#include <cstdlib>
#include <iostream>

#include "cli/usage.h"
#include "common/printable.h"
#include "io/named_path.h"
#include "io/output.h"

namespace kestcipher {

namespace {

// Declares command-line options that several commands share and turns what the user gave into key
// choices, an installation root or a UsageError. The add functions bind CLI11 options straight to
// members of structs the caller owns, so those structs must stay in place until parsing is done.
// Parsing fills them in; KeyOptions::check then applies the rules that span several options, and
// root() and choice() hand out the values for resolving keys. The order of precedence for the root
// lives in chosenRoot, which the other root functions go through.
const char kKeyNamesHelp[] =
    "default | dynamic | passphrase | previous (the latest crypto.cfg a rekey "
    "replaced) | previous:N (kept generation N) | config:FILE (the dynamic key FILE gives)";

// An unset variable gives a null pointer, from which a std::string must not be built. Unset and
// set-but-empty both end up as "", which callers read as no root.
std::string rootFromEnvironment() {
  const char* v = std::getenv(kest::kRootVariable);
  return v == nullptr ? "" : v;
}

// A key name that is not one, and passphrase options given with a key other than "passphrase".
void checkKeyOptions(const KeyChoice& k) {
  // The name is checked before the passphrase options, so a misspelt name is reported as such and
  // not as a passphrase option without effect.
  checkKeyName(k.option, k.name);
  if (k.name == "passphrase") return;
  const std::string given = k.passphrase.givenOption();
  if (!given.empty()) {
    throw UsageError(given + ": has no effect with " + k.option + " " + k.name +
                     " (it gives the passphrase of " + k.option + " passphrase)");
  }
}

// --allow-default-key when none of keys can fall back to the built-in key (only dynamic,
// previous[:N] and config:FILE can).
void checkAllowDefaultKey(bool allowDefaultKey, const std::vector<KeyChoice>& keys) {
  if (!allowDefaultKey) return;
  for (const KeyChoice& k : keys) {
    // One key that can fall back is enough: default with dynamic is accepted, default with
    // passphrase is refused.
    if (k.name != "default" && k.name != "passphrase") return;
  }
  throw UsageError(
      "--allow-default-key: has no effect with the keys given (only dynamic, previous and "
      "config:FILE can fall back to the built-in key)");
}

// A key that needs an installation root when root is "": previous and previous:N, and dynamic
// unless allowDefaultKey (it is the built-in key then).
void checkKeyRoot(const KeyChoice& k, const std::string& root, bool allowDefaultKey) {
  if (!root.empty()) return;
  // rfind with position 0 matches only at the start, so it is a prefix test: previous:2 matches,
  // config:previous:2 does not.
  const bool previous = k.name == "previous" || k.name.rfind("previous:", 0) == 0;
  if (previous || (k.name == "dynamic" && !allowDefaultKey)) {
    throw UsageError(k.option + " " + k.name + ": no installation root (give --root or KEST_ROOT" +
                     (previous ? ")" : "; --allow-default-key uses the built-in key)"));
  }
}

}  // namespace

const CLI::Validator& descriptorNumber() {
  // A CLI11 check returns an empty string to accept the value and an error message to refuse it.
  // The static is built once, so the returned reference stays valid for later calls.
  static const CLI::Validator check(
      [](const std::string& value) -> std::string {
        // Nine digits at most keep the number within a 32-bit int: 999999999 passes, 1000000000 is
        // refused by length alone. Signs and spaces are refused too. The empty string needs its
        // own test, since find_first_not_of finds nothing wrong in it.
        const bool digits = !value.empty() && value.size() <= 9 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string()
                      : std::string("not a descriptor number (N is 0 or more, e.g. 3)");
      },
      "", "descriptor");
  return check;
}

void addPassphraseInput(CLI::App* cmd, SecretInput& in) {
  in.fileOption = "--passphrase-file";
  in.fdOption = "--passphrase-fd";
  auto* file =
      cmd->add_option(in.fileOption, in.file, "read the passphrase from the first line of FILE")
          ->type_name("FILE");
  auto* stdinFlag = cmd->add_flag("--passphrase-stdin", in.fromStdin,
                                  "read the passphrase from the first line of standard input "
                                  "(at a terminal: asked twice, not shown)");
  auto* fd = cmd->add_option(in.fdOption, in.fd,
                             "read the passphrase from the first line of open descriptor N")
                 ->type_name("N")
                 ->check(descriptorNumber());
  // Exclusion works on pairs, so three sources take three calls; the parser then refuses any two
  // given together.
  file->excludes(stdinFlag);
  fd->excludes(file);
  fd->excludes(stdinFlag);
}

void addQuietOption(CLI::App* cmd, bool& quiet) {
  cmd->add_flag("-q,--quiet", quiet,
                "print nothing on success but what was asked for (values, a key); errors and "
                "warnings still show");
}

void addAllowDefaultKeyOption(CLI::App* cmd, bool& allowDefaultKey) {
  cmd->add_flag("--allow-default-key", allowDefaultKey,
                "use the built-in default key when the installation falls back to it (refused "
                "otherwise)");
}

void addRootOption(CLI::App* cmd, RootChoice& root, const std::string& help) {
  cmd->add_option("--root", root.option, help)->type_name("ROOT");
}

void addRootOptions(CLI::App* cmd, RootChoice& root, const std::string& help) {
  // ROOT and --root go into separate strings, so that chosenRoot can tell when both are given and
  // disagree.
  cmd->add_option("ROOT", root.positional, help);
  addRootOption(cmd, root, "the same as ROOT");
}

std::string chosenRoot(const RootChoice& root) {
  // The two are compared as text, not as directories: /srv/k with /srv/k/ counts as different. The
  // same text given twice is accepted.
  if (!root.positional.empty() && !root.option.empty() && root.positional != root.option) {
    throw UsageError("--root and ROOT name different roots; give one");
  }
  // Any two non-empty values are equal by now, so preferring the positional loses nothing. An
  // option given as "" counts as not given and leaves the choice to the environment.
  const std::string& given = root.positional.empty() ? root.option : root.positional;
  return given.empty() ? rootFromEnvironment() : given;
}

const char kNoRootText[] =
    "ROOT is required: no installation root (give ROOT, --root or KEST_ROOT)";

std::string requiredRoot(const RootChoice& root) {
  std::string chosen = chosenRoot(root);
  if (chosen.empty()) throw UsageError(kNoRootText);
  return chosen;
}

void addKeyOptions(CLI::App* cmd, KeyOptions& o, std::initializer_list<KeyOptionDecl> keys,
                   const KeyOptionsExtras& extras) {
  // Set before the loop, which words the passphrase help by it.
  o.stdinIsData = extras.stdinIsData;
  // The vector gets its full size before any option is bound, because the options refer to members
  // of its elements and a later reallocation would leave them dangling.
  o.keys.assign(keys.size(), KeyChoice());
  auto k = o.keys.begin();
  for (const KeyOptionDecl& decl : keys) {
    k->option = decl.option;
    k->encryptsUnder = decl.use == KeyUse::kEncrypt;
    // --key's passphrase options are --passphrase-*, --from's --from-passphrase-*.
    const std::string prefix = k->option == "--key" ? "--" : k->option + "-";
    // For --from this gives --from-passphrase-file. The names are stored in the key as well, so
    // that check can quote the exact option in its messages.
    k->passphrase.fileOption = prefix + "passphrase-file";
    k->passphrase.fdOption = prefix + "passphrase-fd";
    // The default must be in k->name before capture_default_str, which copies the bound variable's
    // current value into the help.
    if (decl.byDefault != nullptr) k->name = decl.byDefault;
    auto* name = cmd->add_option(k->option, k->name, kKeyNamesHelp)->type_name("KEY");
    if (decl.byDefault != nullptr) {
      name->capture_default_str();
    } else {
      name->required();
    }
    const std::string forKey = "passphrase for " + k->option + " passphrase: the first line ";
    const std::string ofFile = o.stdinIsData ? "of FILE" : "of FILE, or of standard input for -";
    auto* file = cmd->add_option(k->passphrase.fileOption, k->passphrase.file,
                                 forKey + ofFile + " (default: asked on the terminal)")
                     ->type_name("FILE");
    cmd->add_option(k->passphrase.fdOption, k->passphrase.fd, forKey + "of open descriptor N")
        ->type_name("N")
        ->check(descriptorNumber())
        ->excludes(file);
    ++k;
  }
  // Without this flag o.binary stays false, so choice() never asks to keep a passphrase.
  if (extras.binaryHelp != nullptr) cmd->add_flag("--binary", o.binary, extras.binaryHelp);
  addRootOption(cmd, o.rootChoice, "installation root for the dynamic key (default: KEST_ROOT)");
}

// The rules run from the single key outward: names first, so that the later steps can compare
// names already known to be valid, then the keys together, then the root, then standard input.
void KeyOptions::check(bool allowDefaultKey) const {
  for (const KeyChoice& k : keys) checkKeyOptions(k);
  checkAllowDefaultKey(allowDefaultKey, keys);
  const std::string chosen = root();
  for (const KeyChoice& k : keys) checkKeyRoot(k, chosen, allowDefaultKey);
  if (!stdinIsData) return;
  for (const KeyChoice& k : keys) {
    if (k.passphrase.file == "-") {
      throw UsageError(k.passphrase.fileOption +
                       " -: standard input gives the value; give the passphrase in a file or "
                       "with " +
                       k.passphrase.fdOption);
    }
  }
}

std::string KeyOptions::root() const {
  return chosenRoot(rootChoice);
}

KeyChoice KeyOptions::choice(std::size_t i) const {
  KeyChoice k = keys.at(i);
  // Works on a copy, leaving keys as parsed. With --binary, a key declared kDecrypt keeps its
  // passphrase and one declared kEncrypt does not; without it neither does. An index past the last
  // key makes at() throw std::out_of_range.
  k.keepPassphrase = binary && !k.encryptsUnder;
  return k;
}

void addOutputOption(CLI::App* cmd, OutputTarget& output) {
  auto* path = cmd->add_option("-o,--output", output.path,
                               "write the results to FILE (- is standard output): a new file in "
                               "its directory, renamed over FILE only when everything succeeded "
                               "(default: standard output)")
                   ->type_name("FILE");
  // needs(path) makes the parser refuse this flag when --output is not given.
  cmd->add_flag("--output-owner-ok", output.foreignOwnerOk,
                "with --output: replace a FILE another user owns, or (decrypt) one others may "
                "read, keeping its owner and readers (refused otherwise: they could read the "
                "results)")
      ->needs(path);
}

void addValueIoOptions(CLI::App* cmd, ValueIo& io) {
  cmd->add_option("FILE", io.input, "read the values from FILE (- or none: standard input)");
  // The default shown in the help is whatever io.form holds at this call, "text" unless the caller
  // changed it.
  cmd->add_option("--form", io.form,
                  "text: marked cipher text; vector-hex: the cipher vector as lower-case hex")
      ->type_name("text|vector-hex")
      ->check(CLI::IsMember({"text", "vector-hex"}))
      ->capture_default_str();
  addOutputOption(cmd, io.output);
  addAllowDefaultKeyOption(cmd, io.allowDefaultKey);
  addQuietOption(cmd, io.quiet);
}

std::string recryptHint(const std::string& root, const std::string& from) {
  const std::string shown = printableName(root);
  return "re-encrypt the values stored under it in place with `kestcipher recrypt --root " + shown +
         " --from " + from + " --to dynamic --ini FILE...` (`kestcipher audit --root " + shown +
         " PATH...` finds them)";
}

int finishReport(int status) {
  // Comes before the return so that a failed write replaces the status with an exception, even
  // when the status was success.
  finishStandardOutput();  // throws ToolError naming standard output
  return status;
}

void addLockWaitOption(CLI::App* cmd) {
  // The value goes to setNamedLockWait from the parser's callback, so commands have no field to
  // pass on. The default in the help is read when the option is added.
  cmd->add_option_function<unsigned>(
         "--lock-wait", [](const unsigned& seconds) { setNamedLockWait(seconds); },
         "how long to wait for another process's lock on an INI file before giving up, in "
         "seconds (default: " +
             std::to_string(namedLockWait()) + ")")
      ->type_name("SECONDS");
}

}  // namespace kestcipher
