// SPDX-License-Identifier: Apache-2.0
// kestcipher decrypt: the cipher values of standard input, one a line, decrypted under the key
// named by --key, one plaintext a line on standard output or in --output FILE. A plaintext that
// is not text is refused unless --binary: a wrong key gives such bytes.
//
// Single-threaded. Wipes: each line, each plaintext and every passphrase (value_lines.h,
// key.h).
#include <memory>

#include "cli/cli_options.h"
#include "commands/commands.h"
#include "commands/value_lines.h"
#include "keys/key_resolution.h"

namespace kestcipher {

namespace {

struct DecryptOptions {
  ValueIo io;
  std::string key;
  std::string passphraseFile;
  bool binary = false;
};

int runDecrypt(const DecryptOptions& o) {
  checkKeyOptions("--key", o.key, "--passphrase-file", o.passphraseFile);
  checkAllowDefaultKey(o.io.allowDefaultKey, {o.key});
  checkKeyRoot("--key", o.key, rootOrEnvironment(o.io.root), o.io.allowDefaultKey);
  const ValueRun run = startValueRun(o.io);
  const Key key = resolveKey({o.key, "--key", o.passphraseFile, "--passphrase-file", o.binary},
                             run.root, o.io.allowDefaultKey);
  runValueLines(o.io, [&](const ValueBatch& batch, kest::SecretData& results) {
    decryptValues(key, run.form, batch, o.binary, results);
  });
  return kExitOk;
}

}  // namespace

void setupDecryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<DecryptOptions>();
  auto* cmd = app.add_subcommand(
      "decrypt", "decrypt the cipher values of standard input, one plaintext per output line");
  addKeyOption(cmd, "--key", o->key, "--passphrase-file", o->passphraseFile);
  cmd->add_flag("--binary", o->binary,
                "write plaintexts that are not UTF-8 text too (refused otherwise: a wrong key "
                "gives such bytes)");
  addValueIoOptions(cmd, o->io);
  cmd->footer(exitStatusHelp());
  cmd->callback([o, &status] { status = runDecrypt(*o); });
}

}  // namespace kestcipher
