// SPDX-License-Identifier: Apache-2.0
// kestcipher decrypt: the cipher values of FILE or standard input, one a line, decrypted under the
// key named by --key, one plaintext a line on standard output or in --output FILE. A plaintext that
// is not text is refused unless --binary: a wrong key gives such bytes.
//
// Single-threaded. Wipes: each line, each plaintext and every passphrase (value_lines.h,
// key.h).
#include <memory>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "commands/commands.h"
#include "keys/key_resolution.h"
#include "values/value_lines.h"

namespace kestcipher {

namespace {

struct DecryptOptions {
  KeyOptions keys;  // --key, --binary, --root
  ValueIo io;
};

int runDecrypt(const DecryptOptions& o) {
  o.keys.check(o.io.allowDefaultKey);
  const ValueRun run = startValueRun(o.io, o.keys.root());
  const Key key = resolveKey(o.keys.choice(0), run.root, o.io.allowDefaultKey);
  runValueLines(o.io, "Cipher values to decrypt, one a line (Ctrl-D ends):",
                [&](const ValueBatch& batch, kest::SecretData& results) {
                  decryptValues(key, run.form, batch, o.keys.binary, results);
                });
  return kExitOk;
}

}  // namespace

void setupDecryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<DecryptOptions>();
  auto* cmd = app.add_subcommand(
      "decrypt",
      "decrypt the cipher values of FILE or standard input, one plaintext per output line");
  KeyOptionsExtras extras;
  extras.binaryHelp =
      "write plaintexts that are not UTF-8 text too (refused otherwise: a wrong key gives such "
      "bytes)";
  addKeyOptions(cmd, o->keys, {{"--key", KeyUse::kDecrypt}}, extras);
  addValueIoOptions(cmd, o->io);
  o->io.output.plaintext = true;
  cmd->footer(
      examplesHelp({{"kestcipher decrypt --key dynamic --root /opt/app values.enc",
                     "the plaintexts of the cipher values of values.enc, one a line"},
                    {"kestcipher decrypt --key passphrase --passphrase-file pass.txt < values.enc",
                     "under the key of the passphrase in pass.txt"}}) +
      "\n\n" +
      commandExitHelp({{kExitOk, "every value was decrypted and written"},
                       {kExitFailure,
                        "refused or failed: one line names the value that is not a cipher "
                        "text or not text under --key, the file or the key; with --output "
                        "FILE, FILE is left as it was"},
                       {kExitUsage,
                        "the command line is wrong (one line names the option), or no "
                        "installation root is given"}}));
  cmd->callback([o, &status] { status = runDecrypt(*o); });
}

}  // namespace kestcipher
