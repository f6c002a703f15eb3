// SPDX-License-Identifier: Apache-2.0
// kestcipher recrypt: the cipher values of FILE or standard input, one a line, decrypted under
// --from and encrypted under --to, one a line on standard output or in --output FILE. A value whose
// plaintext under --from is not text is refused unless --binary: it is not a value of --from
// (run twice, recrypt would otherwise turn every value into junk).
//
// Single-threaded. Wipes: each line, each plaintext and both passphrases (value_lines.h,
// key.h).
#include <memory>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "commands/commands.h"
#include "commands/ini_recrypt.h"
#include "common/tool_error.h"
#include "keys/key_resolution.h"
#include "values/value_lines.h"

namespace kestcipher {

namespace {

struct RecryptOptions {
  ValueIo io;
  std::string from;
  std::string to;
  PassphraseSource fromPassphrase;
  PassphraseSource toPassphrase;
  bool binary = false;
};

int runRecrypt(const RecryptOptions& o) {
  checkKeyOptions("--from", o.from, "--from-passphrase-file", o.fromPassphrase);
  checkKeyOptions("--to", o.to, "--to-passphrase-file", o.toPassphrase);
  checkAllowDefaultKey(o.io.allowDefaultKey, {o.from, o.to});
  checkKeyRoot("--from", o.from, rootOrEnvironment(o.io.root), o.io.allowDefaultKey);
  checkKeyRoot("--to", o.to, rootOrEnvironment(o.io.root), o.io.allowDefaultKey);
  const ValueRun run = startValueRun(o.io);
  const Key from = resolveKey({o.from, "--from", o.fromPassphrase.file, "--from-passphrase-file",
                               o.binary, o.fromPassphrase.fd, "--from-passphrase-fd"},
                              run.root, o.io.allowDefaultKey);
  const Key to = resolveKey({o.to, "--to", o.toPassphrase.file, "--to-passphrase-file", false,
                             o.toPassphrase.fd, "--to-passphrase-fd", true},
                            run.root, o.io.allowDefaultKey);
  runValueLines(o.io, "Cipher values to re-encrypt, one a line (Ctrl-D ends):",
                [&](const ValueBatch& batch, kest::SecretData& results) {
                  const ValuePlace first = batch.place(0);
                  ValueBatch plaintexts(first.line, first.source);
                  decryptValues(from, run.form, batch, o.binary, plaintexts);
                  encryptValues(to, run.form, plaintexts, results);
                });
  return kExitOk;
}

}  // namespace

void setupRecryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<RecryptOptions>();
  auto* cmd = app.add_subcommand(
      "recrypt",
      "re-encrypt the cipher values of FILE or standard input (or, with --ini, of INI files in "
      "place) from one key to another");
  addKeyOption(cmd, "--from", o->from, "--from-passphrase-file", o->fromPassphrase);
  addKeyOption(cmd, "--to", o->to, "--to-passphrase-file", o->toPassphrase);
  cmd->add_flag("--binary", o->binary,
                "re-encrypt plaintexts that are not UTF-8 text too (refused otherwise: they are "
                "not values of --from)");
  addValueIoOptions(cmd, o->io);
  auto ini = std::make_shared<RecryptIniOptions>();
  addRecryptIniOptions(cmd, *ini);
  cmd->footer(
      examplesHelp({{"kestcipher recrypt --root /opt/app --from previous --to dynamic values.enc",
                     "values encrypted before the last rekey, under the new key"},
                    {"kestcipher recrypt --root /opt/app --from previous --to dynamic --ini db.cfg",
                     "the same in place in an INI file"},
                    {"kestcipher recrypt --from previous:1 --to dynamic --dry-run --ini db.cfg",
                     "what would change under an older generation (the root from KEST_ROOT), "
                     "written nowhere"}}) +
      "\n\n" +
      commandExitHelp({{kExitOk,
                        "every value was re-encrypted (with --ini: every file was "
                        "rewritten or had nothing to change)"},
                       {kExitFailure,
                        "refused or failed: one line names the value or the key (with "
                        "--ini: each file that failed, left as it was)"},
                       {kExitUsage,
                        "the command line is wrong (one line names the option), or no "
                        "installation root is given"}}));
  cmd->callback([o, ini, &status] {
    if (ini->files.empty()) {
      status = runRecrypt(*o);
      return;
    }
    if (o->io.form != "text" || !o->io.output.path.empty() || o->binary || !o->io.input.empty()) {
      throw ToolError(
          "--ini rewrites the files in place, in the text form: FILE, --form vector-hex, "
          "--output and --binary do not apply");
    }
    // The same command-line errors as without --ini (exit 2, the closest key name).
    checkKeyOptions("--from", o->from, "--from-passphrase-file", o->fromPassphrase);
    checkKeyOptions("--to", o->to, "--to-passphrase-file", o->toPassphrase);
    checkKeyRoot("--from", o->from, rootOrEnvironment(o->io.root), false);
    checkKeyRoot("--to", o->to, rootOrEnvironment(o->io.root), false);
    ini->root = o->io.root;
    ini->from = o->from;
    ini->to = o->to;
    ini->fromPassphrase = o->fromPassphrase;
    ini->toPassphrase = o->toPassphrase;
    ini->allowDefaultKey = o->io.allowDefaultKey;
    ini->quiet = o->io.quiet;
    status = runRecryptIni(*ini);
  });
}

}  // namespace kestcipher
