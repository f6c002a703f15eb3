// Options shared by several kestcipher commands (see cli_options.h).
#include "cli_options.h"

#include "commands.h"

namespace kestcipher {

const char kExitCodesHelp[] =
    "Exit status: 0 success; 1 refused or failed (one line on standard error); 2 wrong command "
    "line; check only: 3 loads but the dynamic key is the default key, 4 interrupted rekey.";

const char kKeyNamesHelp[] =
    "default | dynamic | passphrase | previous (the crypto.cfg a rekey replaced) | "
    "config:FILE (the dynamic key FILE gives)";

void addPassphraseInput(CLI::App* cmd, SecretInput& in) {
  auto* file = cmd->add_option("--passphrase-file", in.file,
                               "read the passphrase from the first line of FILE");
  auto* stdinFlag = cmd->add_flag("--passphrase-stdin", in.fromStdin,
                                  "read the passphrase from the first line of standard input");
  file->excludes(stdinFlag);
}

}  // namespace kestcipher
