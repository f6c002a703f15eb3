// Options shared by several kestcipher commands (see cli_options.h).
#include "cli_options.h"

#include <cstdlib>
#include <iostream>

#include "commands.h"
#include "output.h"
#include "support.h"

namespace kestcipher {

// Declares the options that several commands share and binds each to a variable of the caller. The
// parser writes through those references while it parses, so the variables must outlive the setup
// call; check does this by holding its options in a shared pointer that its callback captures. An
// empty root falls back to the environment, and finishReport comes after all report output.
const char kExitCodesHelp[] =
    "Exit status: 0 success; 1 refused or failed (one line on standard error); 2 wrong command "
    "line; check only: 3 loads but the dynamic key is the default key; check and rekey: 4 an "
    "interrupted init or rekey (rekey finished or rolled it back; run rekey again).";

const char kKeyNamesHelp[] =
    "default | dynamic | passphrase | previous (the latest crypto.cfg a rekey "
    "replaced) | previous:N (kept generation N) | config:FILE (the dynamic key FILE gives)";

void addPassphraseInput(CLI::App* cmd, SecretInput& in) {
  auto* file = cmd->add_option("--passphrase-file", in.file,
                               "read the passphrase from the first line of FILE");
  auto* stdinFlag = cmd->add_flag("--passphrase-stdin", in.fromStdin,
                                  "read the passphrase from the first line of standard input");
  // One call covers both orders: giving the two options together is a parse error whichever comes
  // first.
  file->excludes(stdinFlag);
}

void addOutputOption(CLI::App* cmd, std::string& output) {
  cmd->add_option("--output", output,
                  "write the results to FILE: a temporary file beside it, renamed over FILE only "
                  "when everything succeeded (default: standard output)");
}

void addKeyOption(CLI::App* cmd, const std::string& name, std::string& key,
                  const std::string& fileOption, std::string& passphraseFile) {
  // Only the option's presence is enforced here; the key name itself is stored unchecked.
  cmd->add_option(name, key, kKeyNamesHelp)->required();
  cmd->add_option(fileOption, passphraseFile,
                  "passphrase for " + name + " passphrase (default: asked on the terminal)");
}

void addValueIoOptions(CLI::App* cmd, ValueIo& io) {
  cmd->add_option("--root", io.root, "installation root for the dynamic key (default: KEST_ROOT)");
  // The default shown in the help is read from io.form at this point, so ValueIo's initial "text"
  // must already be in place. Other values fail while parsing, before the command runs.
  cmd->add_option("--form", io.form,
                  "text: marked cipher text; vector-hex: the cipher vector as lower-case hex")
      ->check(CLI::IsMember({"text", "vector-hex"}))
      ->capture_default_str();
  addOutputOption(cmd, io.output);
  cmd->add_flag("--allow-default-key", io.allowDefaultKey,
                "use the built-in default key when the installation falls back to it (refused "
                "otherwise)");
}

std::string rootFromEnvironment() {
  const char* v = std::getenv("KEST_ROOT");
  // getenv gives null for an unset variable, which must not reach std::string; unset and empty
  // therefore look the same to callers.
  return v == nullptr ? "" : v;
}

std::string rootOrEnvironment(const std::string& root) {
  return root.empty() ? rootFromEnvironment() : root;
}

int finishReport(int status) {
  // If this throws, the caller's status is never assigned, so a report that was cut short cannot
  // pass as success.
  finishStandardOutput();  // throws ToolError naming standard output
  return status;
}

}  // namespace kestcipher
