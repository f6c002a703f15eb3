// kestcipher encrypt: the lines of standard input, one value a line, encrypted under the key
// named by --key, one cipher value a line on standard output or in --output FILE.
//
// Single-threaded. Wipes: each line read and every passphrase (value_lines.h, value_key.h).
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "value_lines.h"

namespace kestcipher {

namespace {

struct EncryptOptions {
  ValueIo io;
  std::string key;
  std::string passphraseFile;
};

int runEncrypt(const EncryptOptions& o) {
  const std::string root = rootOrEnvironment(o.io.root);
  useRoot(root);
  const Form form = parseForm(o.io.form);
  const ValueKey key = ValueKey::resolve({o.key, "--key", o.passphraseFile, "--passphrase-file"},
                                         root, o.io.allowDefaultKey);
  ValueOutput out(o.io.output);
  forEachValueLine(out, [&](std::string_view line, std::size_t n, kest::SecretData& result) {
    encryptLine(key, form, line, n, result);
  });
  return kExitOk;
}

}  // namespace

void setupEncryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<EncryptOptions>();
  auto* cmd = app.add_subcommand(
      "encrypt", "encrypt the lines of standard input, one cipher value per output line");
  cmd->add_option("--key", o->key, kKeyNamesHelp)->required();
  cmd->add_option("--passphrase-file", o->passphraseFile,
                  "passphrase for --key passphrase (default: asked on the terminal)");
  addValueIoOptions(cmd, o->io);
  cmd->footer(kExitCodesHelp);
  cmd->callback([o, &status] { status = runEncrypt(*o); });
}

}  // namespace kestcipher
