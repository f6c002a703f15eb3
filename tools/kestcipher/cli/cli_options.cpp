// SPDX-License-Identifier: Apache-2.0
// Options shared by several kestcipher commands (see cli_options.h).
#include "cli/cli_options.h"

#include <installation_facts.h>

#include <cstdlib>
#include <iostream>

#include "cli/usage.h"
#include "io/output.h"

namespace kestcipher {

const char kKeyNamesHelp[] =
    "default | dynamic | passphrase | previous (the latest crypto.cfg a rekey "
    "replaced) | previous:N (kept generation N) | config:FILE (the dynamic key FILE gives)";

void addPassphraseInput(CLI::App* cmd, SecretInput& in) {
  auto* file = cmd->add_option("--passphrase-file", in.file,
                               "read the passphrase from the first line of FILE");
  auto* stdinFlag = cmd->add_flag("--passphrase-stdin", in.fromStdin,
                                  "read the passphrase from the first line of standard input");
  file->excludes(stdinFlag);
}

void addOutputOption(CLI::App* cmd, OutputTarget& output) {
  auto* path = cmd->add_option("--output", output.path,
                               "write the results to FILE (- is standard output): a new file in "
                               "its directory, renamed over FILE only when everything succeeded "
                               "(default: standard output)");
  cmd->add_flag("--output-owner-ok", output.foreignOwnerOk,
                "with --output: replace a FILE another user owns, keeping that owner (refused "
                "otherwise: the owner could read the results)")
      ->needs(path);
}

void addKeyOption(CLI::App* cmd, const std::string& name, std::string& key,
                  const std::string& fileOption, std::string& passphraseFile) {
  cmd->add_option(name, key, kKeyNamesHelp)->required();
  cmd->add_option(fileOption, passphraseFile,
                  "passphrase for " + name +
                      " passphrase: the first line of FILE, or of standard input for - "
                      "(default: asked on the terminal)");
}

void addValueIoOptions(CLI::App* cmd, ValueIo& io) {
  cmd->add_option("--root", io.root, "installation root for the dynamic key (default: KEST_ROOT)");
  cmd->add_option("--form", io.form,
                  "text: marked cipher text; vector-hex: the cipher vector as lower-case hex")
      ->check(CLI::IsMember({"text", "vector-hex"}))
      ->capture_default_str();
  addOutputOption(cmd, io.output);
  cmd->add_flag("--allow-default-key", io.allowDefaultKey,
                "use the built-in default key when the installation falls back to it (refused "
                "otherwise)");
}

void checkKeyOptions(const std::string& keyOption, const std::string& key,
                     const std::string& fileOption, const std::string& passphraseFile) {
  checkKeyName(keyOption, key);
  if (!passphraseFile.empty() && key != "passphrase") {
    throw UsageError(fileOption + ": has no effect with " + keyOption + " " + key +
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
  cmd->add_option("--root", root.option, "the same as ROOT");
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

int finishReport(int status) {
  finishStandardOutput();  // throws ToolError naming standard output
  return status;
}

}  // namespace kestcipher
