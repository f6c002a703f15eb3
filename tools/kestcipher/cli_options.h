// Options more than one kestcipher command takes: how a passphrase is given, and the help text
// of a key name. Single-threaded.
#ifndef KESTCIPHER_CLI_OPTIONS_H
#define KESTCIPHER_CLI_OPTIONS_H

#include <CLI/CLI.hpp>
#include <string>

namespace kestcipher {

// Where a passphrase comes from; neither set means the terminal (or a generated one, for the
// commands that can make one).
struct SecretInput {
  std::string file;        // --passphrase-file
  bool fromStdin = false;  // --passphrase-stdin
};

// Adds --passphrase-file and --passphrase-stdin (mutually exclusive) to cmd.
void addPassphraseInput(CLI::App* cmd, SecretInput& in);

// The help text of --key, --from and --to.
extern const char kKeyNamesHelp[];

}  // namespace kestcipher

#endif  // KESTCIPHER_CLI_OPTIONS_H
