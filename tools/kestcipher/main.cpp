// kestcipher: writes, checks and uses the files of a KestCipher installation, on the library's
// public API. The command line is parsed by CLI11; each subcommand is one function of
// commands.h. Secrets are never taken from the command line: passphrases come from a file,
// standard input or the terminal.
//
// Single-threaded. Wipes: see the commands.
#include <CLI/CLI.hpp>
#include <iostream>

#include "commands.h"
#include "support.h"

namespace {

using namespace kestcipher;

constexpr char kExitCodes[] =
    "Exit status: 0 success; 1 refused or failed (one line on standard error); 2 wrong command "
    "line; check only: 3 loads but the dynamic key is the default key, 4 interrupted rekey.";

void addPassphraseInput(CLI::App* cmd, SecretInput& in) {
  auto* file = cmd->add_option("--passphrase-file", in.file,
                               "read the passphrase from the first line of FILE");
  auto* stdinFlag = cmd->add_flag("--passphrase-stdin", in.fromStdin,
                                  "read the passphrase from the first line of standard input");
  file->excludes(stdinFlag);
}

void addValueOptions(CLI::App* cmd, ValueOptions& o) {
  cmd->add_option("--root", o.root, "installation root for the dynamic key (default: KEST_ROOT)");
  cmd->add_option("--form", o.form,
                  "text: marked cipher text; vector-hex: the cipher vector as lower-case hex")
      ->check(CLI::IsMember({"text", "vector-hex"}))
      ->capture_default_str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kestcipher: writes, checks and uses the files of a KestCipher installation.\n"
      "Secrets are never given on the command line.",
      "kestcipher"};
  app.footer(kExitCodes);
  app.require_subcommand(1);
  int status = kExitOk;

  InitOptions init;
  auto* initCmd = app.add_subcommand(
      "init", "create an installation under ROOT: crypto.cfg, rsakey.cfg and rsakey.pem");
  initCmd->add_option("ROOT", init.root, "installation root")->required();
  initCmd->add_option("--bits", init.bits, "RSA key size")
      ->check(CLI::Range(2048, 4096))
      ->capture_default_str();
  addPassphraseInput(initCmd, init.passphrase);
  initCmd->add_flag("--force", init.force, "replace existing installation files");
  initCmd->footer("Without a passphrase option, a random one is generated. " +
                  std::string(kExitCodes));
  initCmd->callback([&] { status = runInit(init); });

  std::string checkRoot;
  auto* checkCmd = app.add_subcommand(
      "check", "say what the library will do with an installation; exit 0 only when sound");
  checkCmd->add_option("ROOT", checkRoot, "installation root (default: KEST_ROOT)");
  checkCmd->footer(kExitCodes);
  checkCmd->callback([&] { status = runCheck(checkRoot); });

  const std::string keyHelp =
      "default | dynamic | passphrase | previous (the crypto.cfg a rekey replaced) | "
      "config:FILE (the dynamic key FILE gives)";
  // encrypt and decrypt take the same options: one key and the value form.
  auto addOneKeyCommand = [&](const char* name, const char* description, ValueOptions& o,
                              int (*run)(const ValueOptions&)) {
    auto* cmd = app.add_subcommand(name, description);
    cmd->add_option("--key", o.key, keyHelp)->capture_default_str();
    cmd->add_option("--passphrase-file", o.passphraseFile,
                    "passphrase for --key passphrase (default: asked on the terminal)");
    addValueOptions(cmd, o);
    cmd->footer(kExitCodes);
    cmd->callback([&status, &o, run] { status = run(o); });
  };
  ValueOptions enc;
  addOneKeyCommand("encrypt",
                   "encrypt the lines of standard input, one cipher value per output line", enc,
                   runEncrypt);
  ValueOptions dec;
  addOneKeyCommand("decrypt",
                   "decrypt the cipher values of standard input, one plaintext per output line",
                   dec, runDecrypt);

  ValueOptions rec;
  auto* recCmd = app.add_subcommand(
      "recrypt", "re-encrypt the cipher values of standard input from one key to another");
  recCmd->add_option("--from", rec.key, keyHelp)->required();
  recCmd->add_option("--to", rec.toKey, keyHelp)->required();
  recCmd->add_option("--from-passphrase-file", rec.passphraseFile,
                     "passphrase for --from passphrase (default: asked on the terminal)");
  recCmd->add_option("--to-passphrase-file", rec.toPassphraseFile,
                     "passphrase for --to passphrase (default: asked on the terminal)");
  addValueOptions(recCmd, rec);
  recCmd->footer(kExitCodes);
  recCmd->callback([&] { status = runRecrypt(rec); });

  RekeyOptions rekey;
  auto* rekeyCmd = app.add_subcommand(
      "rekey", "change the installation passphrase, or finish an interrupted rekey of ROOT");
  rekeyCmd->add_option("ROOT", rekey.root, "installation root")->required();
  addPassphraseInput(rekeyCmd, rekey.passphrase);
  rekeyCmd->footer("Without a passphrase option, a random one is generated. " +
                   std::string(kExitCodes));
  rekeyCmd->callback([&] { status = runRekey(rekey); });

  PubkeyOptions pub;
  bool pem = false;
  auto* pubCmd =
      app.add_subcommand("pubkey", "write the installation's RSA public key to standard output");
  pubCmd->add_option("ROOT", pub.root, "installation root (default: KEST_ROOT)");
  auto* derFlag = pubCmd->add_flag("--der", pub.der, "DER SubjectPublicKeyInfo");
  pubCmd->add_flag("--pem", pem, "PEM (the default)")->excludes(derFlag);
  pubCmd->footer(kExitCodes);
  pubCmd->callback([&] { status = runPubkey(pub); });

  if (argc >= 2 && argv[1][0] != '-') {
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "kestcipher: " << argv[1]
                << ": not a command (init, check, encrypt, decrypt, recrypt, rekey, pubkey)\n";
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ExtrasError&) {
    // The arguments are not repeated: one may be a secret typed on the command line by mistake.
    std::cerr << "kestcipher: unexpected arguments on the command line (secrets are never given "
                 "there; see kestcipher --help)\n";
    return kExitUsage;
  } catch (const CLI::ParseError& e) {
    std::cerr << "kestcipher: " << e.what() << " (see kestcipher --help)\n";
    return kExitUsage;
  } catch (const ToolError& e) {
    std::cerr << "kestcipher: " << e.what() << "\n";
    return kExitFailure;
  } catch (const std::exception& e) {
    std::cerr << "kestcipher: " << e.what() << "\n";
    return kExitFailure;
  }
  return status;
}
