// Options more than one kestcipher command takes: how a passphrase is given, the options every
// value command shares, the help text of a key name, and the installation root. Single-threaded.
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

// What encrypt, decrypt and recrypt share: the root of the dynamic key, the value form, where
// the results go, and whether a key that falls back to the built-in one may be used.
struct ValueIo {
  std::string root;  // --root; "" means KEST_ROOT
  std::string form = "text";
  std::string output;  // --output; "" is standard output
  bool allowDefaultKey = false;
};

// Adds --root, --form, --output and --allow-default-key to cmd.
void addValueIoOptions(CLI::App* cmd, ValueIo& io);
// Adds --output alone (pubkey).
void addOutputOption(CLI::App* cmd, std::string& output);

// Adds the required key option `name` (--key, --from, --to) and the option `fileOption` that
// gives the passphrase of the key "passphrase".
void addKeyOption(CLI::App* cmd, const std::string& name, std::string& key,
                  const std::string& fileOption, std::string& passphraseFile);

// Flushes and checks the report a command printed with std::cout (finishStandardOutput):
// returns status when all of it reached standard output, else throws ToolError naming standard
// output (a full disk, a closed descriptor, a broken pipe). The last step of init, rekey and
// check.
int finishReport(int status);

// The help text of --key, --from and --to.
extern const char kKeyNamesHelp[];

// root, or KEST_ROOT when root is "" (then "" when unset).
std::string rootOrEnvironment(const std::string& root);

}  // namespace kestcipher

#endif  // KESTCIPHER_CLI_OPTIONS_H
