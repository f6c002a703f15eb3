// SPDX-License-Identifier: Apache-2.0
// kestcipher recrypt: the cipher values of standard input, one a line, decrypted under --from
// and encrypted under --to, one a line on standard output or in --output FILE. A value whose
// plaintext under --from is not text is refused unless --binary: it is not a value of --from
// (run twice, recrypt would otherwise turn every value into junk).
//
// Single-threaded. Wipes: each line, each plaintext and both passphrases (value_lines.h,
// key.h).
#include <memory>

#include "cli/cli_options.h"
#include "commands/commands.h"
#include "commands/ini_recrypt.h"
#include "commands/value_lines.h"
#include "common/tool_error.h"
#include "keys/key_resolution.h"

namespace kestcipher {

namespace {

struct RecryptOptions {
  ValueIo io;
  std::string from;
  std::string to;
  std::string fromPassphraseFile;
  std::string toPassphraseFile;
  bool binary = false;
};

int runRecrypt(const RecryptOptions& o) {
  checkKeyOptions("--from", o.from, "--from-passphrase-file", o.fromPassphraseFile);
  checkKeyOptions("--to", o.to, "--to-passphrase-file", o.toPassphraseFile);
  checkAllowDefaultKey(o.io.allowDefaultKey, {o.from, o.to});
  checkKeyRoot("--from", o.from, rootOrEnvironment(o.io.root), o.io.allowDefaultKey);
  checkKeyRoot("--to", o.to, rootOrEnvironment(o.io.root), o.io.allowDefaultKey);
  const ValueRun run = startValueRun(o.io);
  const Key from =
      resolveKey({o.from, "--from", o.fromPassphraseFile, "--from-passphrase-file", o.binary},
                 run.root, o.io.allowDefaultKey);
  const Key to = resolveKey({o.to, "--to", o.toPassphraseFile, "--to-passphrase-file"}, run.root,
                            o.io.allowDefaultKey);
  runValueLines(o.io, [&](const ValueBatch& batch, kest::SecretData& results) {
    ValueBatch plaintexts(batch.place(0).line);
    decryptValues(from, run.form, batch, o.binary, plaintexts);
    encryptValues(to, run.form, plaintexts, results);
  });
  return kExitOk;
}

}  // namespace

void setupRecryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<RecryptOptions>();
  auto* cmd = app.add_subcommand(
      "recrypt", "re-encrypt the cipher values of standard input from one key to another");
  addKeyOption(cmd, "--from", o->from, "--from-passphrase-file", o->fromPassphraseFile);
  addKeyOption(cmd, "--to", o->to, "--to-passphrase-file", o->toPassphraseFile);
  cmd->add_flag("--binary", o->binary,
                "re-encrypt plaintexts that are not UTF-8 text too (refused otherwise: they are "
                "not values of --from)");
  addValueIoOptions(cmd, o->io);
  auto ini = std::make_shared<RecryptIniOptions>();
  addRecryptIniOptions(cmd, *ini);
  cmd->footer(exitStatusHelp());
  cmd->callback([o, ini, &status] {
    if (ini->files.empty()) {
      status = runRecrypt(*o);
      return;
    }
    if (o->io.form != "text" || !o->io.output.path.empty() || o->binary) {
      throw ToolError(
          "--ini rewrites the files in place, in the text form: --form vector-hex, "
          "--output and --binary do not apply");
    }
    // The same command-line errors as without --ini (exit 2, the closest key name).
    checkKeyOptions("--from", o->from, "--from-passphrase-file", o->fromPassphraseFile);
    checkKeyOptions("--to", o->to, "--to-passphrase-file", o->toPassphraseFile);
    checkKeyRoot("--from", o->from, rootOrEnvironment(o->io.root), false);
    checkKeyRoot("--to", o->to, rootOrEnvironment(o->io.root), false);
    ini->root = o->io.root;
    ini->from = o->from;
    ini->to = o->to;
    ini->fromPassphraseFile = o->fromPassphraseFile;
    ini->toPassphraseFile = o->toPassphraseFile;
    ini->allowDefaultKey = o->io.allowDefaultKey;
    status = runRecryptIni(*ini);
  });
}

}  // namespace kestcipher
