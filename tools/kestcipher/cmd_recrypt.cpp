// kestcipher recrypt: the cipher values of standard input, one a line, decrypted under --from
// and encrypted under --to, one a line on standard output or in --output FILE. A value whose
// plaintext under --from is not text is refused unless --binary: it is not a value of --from
// (run twice, recrypt would otherwise turn every value into junk).
//
// Single-threaded. Wipes: each line, each plaintext and both passphrases (value_lines.h,
// value_key.h).
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "ini_recrypt.h"
#include "support.h"
#include "value_lines.h"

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
  const std::string root = rootOrEnvironment(o.io.root);
  useRoot(root);
  const Form form = parseForm(o.io.form);
  const ValueKey from =
      ValueKey::resolve({o.from, "--from", o.fromPassphraseFile, "--from-passphrase-file"}, root,
                        o.io.allowDefaultKey);
  const ValueKey to = ValueKey::resolve({o.to, "--to", o.toPassphraseFile, "--to-passphrase-file"},
                                        root, o.io.allowDefaultKey);
  ValueOutput out(o.io.output);
  kest::SecretData plaintext;
  forEachValueLine(out, [&](std::string_view line, std::size_t n, kest::SecretData& result) {
    plaintext.resize(0);
    decryptLine(from, form, line, n, o.binary, plaintext);
    encryptLine(to, form, plaintext.view(), n, result);
  });
  return kExitOk;
}

}  // namespace

void setupRecryptCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<RecryptOptions>();
  auto* cmd = app.add_subcommand(
      "recrypt", "re-encrypt the cipher values of standard input from one key to another");
  cmd->add_option("--from", o->from, kKeyNamesHelp)->required();
  cmd->add_option("--to", o->to, kKeyNamesHelp)->required();
  cmd->add_option("--from-passphrase-file", o->fromPassphraseFile,
                  "passphrase for --from passphrase (default: asked on the terminal)");
  cmd->add_option("--to-passphrase-file", o->toPassphraseFile,
                  "passphrase for --to passphrase (default: asked on the terminal)");
  cmd->add_flag("--binary", o->binary,
                "re-encrypt plaintexts that are not UTF-8 text too (refused otherwise: they are "
                "not values of --from)");
  addValueIoOptions(cmd, o->io);
  auto ini = std::make_shared<RecryptIniOptions>();
  addRecryptIniOptions(cmd, *ini);
  cmd->footer(kExitCodesHelp);
  cmd->callback([o, ini, &status] {
    if (ini->files.empty()) {
      status = runRecrypt(*o);
      return;
    }
    if (o->io.form != "text" || !o->io.output.empty() || o->binary) {
      throw ToolError(
          "--ini rewrites the files in place, in the text form: --form vector-hex, "
          "--output and --binary do not apply");
    }
    ini->root = o->io.root;
    ini->from = o->from;
    ini->to = o->to;
    ini->fromPassphraseFile = o->fromPassphraseFile;
    ini->toPassphraseFile = o->toPassphraseFile;
    status = runRecryptIni(*ini);
  });
}

}  // namespace kestcipher
