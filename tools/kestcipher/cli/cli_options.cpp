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

const char kKeyNamesHelp[] =
    "default | dynamic | passphrase | previous (the latest crypto.cfg a rekey "
    "replaced) | previous:N (kept generation N) | config:FILE (the dynamic key FILE gives)";

const CLI::Validator& descriptorNumber() {
  static const CLI::Validator check(
      [](const std::string& value) -> std::string {
        const bool digits = !value.empty() && value.size() <= 9 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string()
                      : std::string("not a descriptor number (N is 0 or more, e.g. 3)");
      },
      "", "descriptor");
  return check;
}

void addPassphraseInput(CLI::App* cmd, SecretInput& in) {
  auto* file = cmd->add_option("--passphrase-file", in.file,
                               "read the passphrase from the first line of FILE")
                   ->type_name("FILE");
  auto* stdinFlag = cmd->add_flag("--passphrase-stdin", in.fromStdin,
                                  "read the passphrase from the first line of standard input "
                                  "(at a terminal: asked twice, not shown)");
  auto* fd = cmd->add_option("--passphrase-fd", in.fd,
                             "read the passphrase from the first line of open descriptor N")
                 ->type_name("N")
                 ->check(descriptorNumber());
  file->excludes(stdinFlag);
  fd->excludes(file);
  fd->excludes(stdinFlag);
}

void addQuietOption(CLI::App* cmd, bool& quiet) {
  cmd->add_flag("-q,--quiet", quiet,
                "print nothing on success but what was asked for (values, a key); errors and "
                "warnings still show");
}

std::string fdOptionOf(const std::string& fileOption) {
  const std::string suffix = "-file";
  return fileOption.substr(0, fileOption.size() - suffix.size()) + "-fd";
}

void addOutputOption(CLI::App* cmd, OutputTarget& output) {
  auto* path = cmd->add_option("-o,--output", output.path,
                               "write the results to FILE (- is standard output): a new file in "
                               "its directory, renamed over FILE only when everything succeeded "
                               "(default: standard output)")
                   ->type_name("FILE");
  cmd->add_flag("--output-owner-ok", output.foreignOwnerOk,
                "with --output: replace a FILE another user owns, or (decrypt) one others may "
                "read, keeping its owner and readers (refused otherwise: they could read the "
                "results)")
      ->needs(path);
}

void addKeyOption(CLI::App* cmd, const std::string& name, std::string& key,
                  const std::string& fileOption, PassphraseSource& passphrase) {
  cmd->add_option(name, key, kKeyNamesHelp)->type_name("KEY")->required();
  auto* file = cmd->add_option(fileOption, passphrase.file,
                               "passphrase for " + name +
                                   " passphrase: the first line of FILE, or of standard input "
                                   "for - (default: asked on the terminal)")
                   ->type_name("FILE");
  cmd->add_option(fdOptionOf(fileOption), passphrase.fd,
                  "passphrase for " + name + " passphrase: the first line of open descriptor N")
      ->type_name("N")
      ->check(descriptorNumber())
      ->excludes(file);
}

void addValueIoOptions(CLI::App* cmd, ValueIo& io) {
  cmd->add_option("FILE", io.input, "read the values from FILE (- or none: standard input)");
  cmd->add_option("--root", io.root, "installation root for the dynamic key (default: KEST_ROOT)")
      ->type_name("ROOT");
  cmd->add_option("--form", io.form,
                  "text: marked cipher text; vector-hex: the cipher vector as lower-case hex")
      ->type_name("text|vector-hex")
      ->check(CLI::IsMember({"text", "vector-hex"}))
      ->capture_default_str();
  addOutputOption(cmd, io.output);
  cmd->add_flag("--allow-default-key", io.allowDefaultKey,
                "use the built-in default key when the installation falls back to it (refused "
                "otherwise)");
  addQuietOption(cmd, io.quiet);
}

void checkKeyOptions(const std::string& keyOption, const std::string& key,
                     const std::string& fileOption, const PassphraseSource& passphrase) {
  checkKeyName(keyOption, key);
  if (key == "passphrase") return;
  if (!passphrase.file.empty() || passphrase.fd >= 0) {
    const std::string given = passphrase.fd >= 0 ? fdOptionOf(fileOption) : fileOption;
    throw UsageError(given + ": has no effect with " + keyOption + " " + key +
                     " (it gives the passphrase of " + keyOption + " passphrase)");
  }
}

void checkAllowDefaultKey(bool allowDefaultKey, const std::vector<std::string>& keys) {
  if (!allowDefaultKey) return;
  for (const std::string& k : keys) {
    if (k != "default" && k != "passphrase") return;
  }
  throw UsageError(
      "--allow-default-key: has no effect with the keys given (only dynamic, previous and "
      "config:FILE can fall back to the built-in key)");
}

void addRootOptions(CLI::App* cmd, RootChoice& root, const std::string& help) {
  cmd->add_option("ROOT", root.positional, help);
  cmd->add_option("--root", root.option, "the same as ROOT")->type_name("ROOT");
}

std::string chosenRoot(const RootChoice& root) {
  if (!root.positional.empty() && !root.option.empty() && root.positional != root.option) {
    throw UsageError("--root and ROOT name different roots; give one");
  }
  return rootOrEnvironment(root.positional.empty() ? root.option : root.positional);
}

const char kNoRootText[] =
    "ROOT is required: no installation root (give ROOT, --root or KEST_ROOT)";

std::string requiredRoot(const RootChoice& root) {
  std::string chosen = chosenRoot(root);
  if (chosen.empty()) throw UsageError(kNoRootText);
  return chosen;
}

void checkKeyRoot(const std::string& keyOption, const std::string& key, const std::string& root,
                  bool allowDefaultKey) {
  if (!root.empty()) return;
  const bool previous = key == "previous" || key.rfind("previous:", 0) == 0;
  if (previous || (key == "dynamic" && !allowDefaultKey)) {
    throw UsageError(keyOption + " " + key + ": no installation root (give --root or KEST_ROOT" +
                     (previous ? ")" : "; --allow-default-key uses the built-in key)"));
  }
}

std::string rootFromEnvironment() {
  const char* v = std::getenv(kest::kRootVariable);
  return v == nullptr ? "" : v;
}

std::string rootOrEnvironment(const std::string& root) {
  return root.empty() ? rootFromEnvironment() : root;
}

std::string recryptHint(const std::string& root, const std::string& from) {
  const std::string shown = printableName(root);
  return "re-encrypt the values stored under it in place with `kestcipher recrypt --root " + shown +
         " --from " + from + " --to dynamic --ini FILE...` (`kestcipher audit --root " + shown +
         " PATH...` finds them)";
}

int finishReport(int status) {
  finishStandardOutput();  // throws ToolError naming standard output
  return status;
}

void addLockWaitOption(CLI::App* cmd) {
  cmd->add_option_function<unsigned>(
         "--lock-wait", [](const unsigned& seconds) { setNamedLockWait(seconds); },
         "how long to wait for another process's lock on an INI file before giving up, in "
         "seconds (default: " +
             std::to_string(namedLockWait()) + ")")
      ->type_name("SECONDS");
}

}  // namespace kestcipher
