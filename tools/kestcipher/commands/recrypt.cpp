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
  KeyOptions keys;  // --from (kFrom), --to (kTo), --binary, --root
  ValueIo io;
};
constexpr std::size_t kFrom = 0;
constexpr std::size_t kTo = 1;

int runRecrypt(const RecryptOptions& o) {
  o.keys.check(o.io.allowDefaultKey);
  const ValueRun run = startValueRun(o.io, o.keys.root());
  const Key from = resolveKey(o.keys.choice(kFrom), run.root, o.io.allowDefaultKey);
  const Key to = resolveKey(o.keys.choice(kTo), run.root, o.io.allowDefaultKey);
  runValueLines(o.io, "Cipher values to re-encrypt, one a line (Ctrl-D ends):",
                [&](const ValueBatch& batch, kest::SecretData& results) {
                  const ValuePlace first = batch.place(0);
                  ValueBatch plaintexts(first.line, first.source);
                  decryptValues(from, run.form, batch, o.keys.binary, plaintexts);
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
  KeyOptionsExtras extras;
  extras.binaryHelp =
      "re-encrypt plaintexts that are not UTF-8 text too (refused otherwise: they are not values "
      "of --from)";
  addKeyOptions(cmd, o->keys, {{"--from", KeyUse::kDecrypt}, {"--to", KeyUse::kEncrypt}}, extras);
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
    if (o->io.form != "text" || !o->io.output.path.empty() || o->keys.binary ||
        !o->io.input.empty()) {
      throw ToolError(
          "--ini rewrites the files in place, in the text form: FILE, --form vector-hex, "
          "--output and --binary do not apply");
    }
    // The same command-line errors as without --ini (exit 2, the closest key name).
    // (Here a dynamic key without a root is refused even with --allow-default-key.)
    o->keys.check(false);
    ini->root = o->keys.root();
    ini->from = o->keys.choice(kFrom);
    ini->to = o->keys.choice(kTo);
    ini->allowDefaultKey = o->io.allowDefaultKey;
    ini->quiet = o->io.quiet;
    status = runRecryptIni(*ini);
  });
}

}  // namespace kestcipher
