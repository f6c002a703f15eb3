// SPDX-License-Identifier: Apache-2.0
// kestcipher encrypt: the lines of FILE or standard input, one value a line, encrypted under
// the key named by --key, one cipher value a line on standard output or in --output FILE.
//
// Values typed at a terminal are read with echo off.
//
// Single-threaded. Wipes: each line read and every passphrase (value_lines.h, key.h).
#include <memory>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "commands/commands.h"
#include "io/secret_input.h"
#include "keys/key_resolution.h"
#include "values/value_lines.h"

namespace kestcipher {

namespace {

struct EncryptOptions {
  KeyOptions keys;  // --key, --root
  ValueIo io;
};

int runEncrypt(const EncryptOptions& o) {
  o.keys.check(o.io.allowDefaultKey);
  const ValueRun run = startValueRun(o.io, o.keys.root());
  const Key key = resolveKey(o.keys.choice(0), run.root, o.io.allowDefaultKey);
  // Plaintexts typed at a terminal are not shown.
  const QuietStdin quiet(readsStandardInput(o.io),
                         "Values to encrypt, one a line, not shown (Ctrl-D ends):\n");
  // The prompt is QuietStdin's, on the terminal.
  runValueLines(o.io, "", [&](const ValueBatch& batch, kest::SecretData& results) {
    encryptValues(key, run.form, batch, results);
  });
  return kExitOk;
}

}  // namespace

void setupEncryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<EncryptOptions>();
  auto* cmd = app.add_subcommand(
      "encrypt", "encrypt the lines of FILE or standard input, one cipher value per output line");
  addKeyOptions(cmd, o->keys, {{"--key", KeyUse::kEncrypt}});
  addValueIoOptions(cmd, o->io);
  cmd->footer(examplesHelp({{"kestcipher encrypt --key dynamic --root /opt/app values.txt",
                             "each line of values.txt encrypted under the installation's key"},
                            {"kestcipher encrypt --key passphrase -o values.enc values.txt",
                             "under a passphrase asked twice at the terminal, into values.enc"},
                            {"printf '%s\\n' \"$TOKEN\" | kestcipher encrypt --key default",
                             "one value from standard input, under the default key"}}) +
              "\n\n" +
              commandExitHelp({{kExitOk, "every value was encrypted and written"},
                               {kExitFailure,
                                "refused or failed: one line names the value's line, the file or "
                                "the key; with --output FILE, FILE is left as it was"},
                               {kExitUsage,
                                "the command line is wrong (one line names the option), or no "
                                "installation root is given"}}));
  cmd->callback([o, &status] { status = runEncrypt(*o); });
}

}  // namespace kestcipher
