// kestcipher init and rekey: write an installation's files.
//
// Every new set of files is first written to a staging tree and loaded there by the library
// (in a forked child) before any file of the installation is touched; files are moved into
// place by rename. A rekey commits a journal (the old and the new files, each a loadable tree)
// before it replaces crypto.cfg and then rsakey.cfg; while the journal exists, the old files
// stay recoverable, `check` reports the rekey as interrupted and `rekey` completes it (or
// rolls it back when the new files do not load).
//
// Single-threaded. Wipes: the passphrases and the RSA key password (Secret), and the file
// contents that carry them.
#include <KestCipher.h>
#include <KestIniReader.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "ini_edit.h"
#include "installation.h"
#include "support.h"

namespace kestcipher {

namespace {

struct InitOptions {
  std::string root;
  int bits = 3072;
  SecretInput passphrase;
  bool force = false;
};

struct RekeyOptions {
  std::string root;
  SecretInput passphrase;
};

// Interruption points for the tests of an interrupted rekey; compiled only into the test build
// of the tool.
void interruptionPoint(const char* name) {
#ifdef KESTCIPHER_INTERRUPTION_POINTS
  const char* at = std::getenv("KESTCIPHER_INTERRUPT_AT");
  if (at != nullptr && std::strcmp(at, name) == 0) {
    std::cerr << "kestcipher: interrupted at " << name << " (test build)\n";
    ::_exit(75);
  }
#else
  (void)name;
#endif
}

Secret choosePassphrase(const SecretInput& in) {
  Secret p;
  if (!in.file.empty()) {
    p = readSecretFile(in.file, "passphrase");
  } else if (in.fromStdin) {
    p = readSecretStdin("passphrase");
  } else {
    p = randomHexSecret(24);
  }
  const char* source = !in.file.empty() ? "--passphrase-file" : "--passphrase-stdin";
  if (p.str() == "default") {
    throw ToolError(std::string(source) +
                    ": the passphrase \"default\" selects the default key; choose another");
  }
  return p;
}

// The value of cryptopassphrase_encrypted: the passphrase under the default key.
std::string passphraseValue(const std::string& passphrase) {
  std::string c = KestAESCipher::encrypt(passphrase);
  if (c.empty()) throw ToolError("cannot encrypt the passphrase");
  return c;
}

// The value of privateKeyPassword: the password under the dynamic key of the passphrase.
std::string passwordValue(const std::string& password, const std::string& passphrase) {
  std::string c = KestAESCipher::encryptEx(password, passphrase, 0);
  if (c.empty()) throw ToolError("cannot encrypt the RSA key password");
  return c;
}

std::string cryptoCfgText(const std::string& passphrase) {
  return "; Written by kestcipher. The passphrase, encrypted under the default key.\n"
         "[Crypto]\ncryptopassphrase_encrypted = " +
         passphraseValue(passphrase) + "\n";
}

std::string rsaCfgText(const std::string& password, const std::string& passphrase) {
  return "; Written by kestcipher. The password of rsakey.pem, encrypted under the dynamic key.\n"
         "[rsakey]\nprivateKeyPassword = " +
         passwordValue(password, passphrase) + "\n";
}

// Writes the three files as a tree below root (all new).
void writeTree(const std::string& root, const std::string* cryptoCfg, const std::string& rsaCfg,
               const std::string& pem) {
  const Layout l(root);
  makeDirectories(l.confDir());
  makeDirectories(l.rsaDir());
  if (cryptoCfg != nullptr) writeFileAtomic(l.cryptoCfg(), *cryptoCfg, WriteMode::kNoClobber);
  writeFileAtomic(l.rsaCfg(), rsaCfg, WriteMode::kNoClobber);
  writeFileAtomic(l.rsaPem(), pem, WriteMode::kNoClobber);
}

// A staging directory removed at the end of the scope unless released.
class StagingDir {
 public:
  explicit StagingDir(std::string path) : path_(std::move(path)) {}
  ~StagingDir() {
    if (!path_.empty()) removeTree(path_);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::string makeTempDir(const std::string& parent, const std::string& prefix) {
  std::string tmpl = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw ToolError(parent + ": cannot create a staging directory: " + lastError());
  }
  return tmpl;
}

std::string rsaPasswordCipherText(const std::string& rsaCfgPath) {
  KestIniReader reader(rsaCfgPath);
  if (reader.initialize(false) != 0) throw ToolError(rsaCfgPath + ": cannot be read");
  std::string value = reader.getParamValue("[rsakey]", "privateKeyPassword");
  if (value.empty()) throw ToolError(rsaCfgPath + ": [rsakey] has no privateKeyPassword");
  return value;
}

// The replaced crypto.cfg as it is kept for `--key previous`: a passphrase it held in clear is
// stored encrypted instead (the key it gives is the same), so the tool writes no passphrase in
// clear to a file of its own.
std::string keptWithoutClearPassphrase(std::string text, const std::string& path) {
  WipeOnExit wipeText(text);
  KestIniReader reader(path);
  if (reader.initialize(false) != 0) return std::string(text);
  std::string plain = reader.getParamValue("[Crypto]", "cryptopassphrase");
  WipeOnExit wipePlain(plain);
  if (plain.empty()) return std::string(text);
  const std::string encrypted = reader.getParamValue("[Crypto]", "cryptopassphrase_encrypted");
  return withIniValue(text, "Crypto", "cryptopassphrase_encrypted",
                      encrypted.empty() ? passphraseValue(plain) : encrypted, {"cryptopassphrase"});
}

// Ends a committed rekey: installs the journal's files of `side` ("new" or "old"), keeps the
// replaced crypto.cfg as crypto.cfg.previous after a completed rekey, proves the installation
// loads and removes the journal.
void finishFromJournal(const Layout& l, const std::string& side) {
  const Layout from(l.rekeyJournal() + "/" + side);
  const Layout old(l.rekeyJournal() + "/old");
  std::string crypto;
  WipeOnExit wipeCrypto(crypto);
  if (pathExists(from.cryptoCfg())) {
    crypto = readFile(from.cryptoCfg());
    writeFileAtomic(l.cryptoCfg(), crypto, WriteMode::kReplace);
  } else if (pathExists(l.cryptoCfg())) {
    // The old installation had no crypto.cfg.
    if (::unlink(l.cryptoCfg().c_str()) != 0) {
      throw ToolError(l.cryptoCfg() + ": cannot remove: " + lastError());
    }
  }
  interruptionPoint("between-writes");
  std::string rsa = readFile(from.rsaCfg());
  WipeOnExit wipeRsa(rsa);
  writeFileAtomic(l.rsaCfg(), rsa, WriteMode::kReplace);
  interruptionPoint("before-cleanup");

  if (side == "new" && pathExists(old.cryptoCfg())) {
    const Secret previous(keptWithoutClearPassphrase(readFile(old.cryptoCfg()), old.cryptoCfg()));
    writeFileAtomic(l.previousCryptoCfg(), previous.str(), WriteMode::kReplace);
  }
  const std::string problem = verifyLoads(l.root);
  if (!problem.empty()) {
    throw ToolError(l.root + ": the installation does not load after the rekey (" + problem +
                    "); the journal " + l.rekeyJournal() + " is kept");
  }
  // The journal is retired by one rename before it is removed: a journal half removed by a
  // crash must never be taken for a rekey to finish (it could roll back a completed one).
  const std::string retired = l.rekeyJournal() + ".done";
  removeTree(retired);
  renamePath(l.rekeyJournal(), retired);
  interruptionPoint("retired");
  removeTree(retired);
}

int recover(const Layout& l) {
  if (!pathExists(l.rekeyJournal())) {
    // Staged but not committed: nothing in the installation was changed.
    removeTree(l.rekeyStaging());
    std::cout << "rolled back an unfinished rekey of " << l.root
              << " (no installation file had been changed)\n";
    return kExitOk;
  }
  const Layout next(l.rekeyJournal() + "/new");
  const KeyReading nextKey = readInstallationKey(next.root);
  std::string newProblem = verifyLoads(next.root);
  if (newProblem.empty() && nextKey.source != KeySource::kDerived) {
    newProblem = nextKey.detail;
  }
  if (newProblem.empty()) {
    finishFromJournal(l, "new");
    std::cout << "completed the interrupted rekey of " << l.root << "\n";
    return kExitOk;
  }
  const std::string oldProblem = verifyLoads(l.rekeyJournal() + "/old");
  if (!oldProblem.empty()) {
    throw ToolError(l.rekeyJournal() + ": neither the new files (" + newProblem +
                    ") nor the old ones (" + oldProblem + ") load; nothing was changed");
  }
  finishFromJournal(l, "old");
  std::cout << "rolled back the interrupted rekey of " << l.root
            << " (the new files do not load: " << newProblem << ")\n";
  return kExitOk;
}

int runInit(const InitOptions& o) {
  const Layout l(o.root);
  if (pathExists(l.rekeyJournal()) || pathExists(l.rekeyStaging())) {
    throw ToolError(o.root + ": holds an interrupted rekey; run `kestcipher rekey " + o.root +
                    "` first");
  }
  if (!o.force) {
    for (const std::string& path : {l.cryptoCfg(), l.rsaCfg(), l.rsaPem()}) {
      if (pathExists(path)) throw ToolError(path + ": exists (use --force to replace it)");
    }
  }
  const Secret passphrase = choosePassphrase(o.passphrase);
  const Secret password = randomHexSecret(32);
  const NewRsaKey key = generateRsaKey(o.bits, password.str());
  const Secret crypto(cryptoCfgText(passphrase.str()));
  const Secret rsa(rsaCfgText(password.str(), passphrase.str()));

  makeDirectories(o.root);
  StagingDir staging(makeTempDir(o.root, ".kestcipher-init-"));
  writeTree(staging.path(), &crypto.str(), rsa.str(), key.pem.str());
  const KeyReading staged = readInstallationKey(staging.path());
  std::string problem = verifyLoads(staging.path(), key.spkiDer);
  if (problem.empty() &&
      (staged.source != KeySource::kDerived || staged.passphrase.str() != passphrase.str())) {
    problem = "crypto.cfg does not give the new passphrase";
  }
  if (!problem.empty()) throw ToolError(o.root + ": the new files do not load: " + problem);

  makeDirectories(l.confDir());
  makeDirectories(l.rsaDir());
  const WriteMode mode = o.force ? WriteMode::kReplace : WriteMode::kNoClobber;
  writeFileAtomic(l.cryptoCfg(), crypto.str(), mode);
  writeFileAtomic(l.rsaPem(), key.pem.str(), mode);
  writeFileAtomic(l.rsaCfg(), rsa.str(), mode);
  problem = verifyLoads(o.root, key.spkiDer);
  if (!problem.empty()) throw ToolError(o.root + ": the installed files do not load: " + problem);

  const KeyFacts facts = describePublicKey(key.spkiDer);
  std::cout << "initialised " << o.root << ": RSA " << facts.bits << " bits, " << facts.fingerprint
            << "\n";
  return kExitOk;
}

int runRekey(const RekeyOptions& o) {
  const Layout l(o.root);
  // One rekey at a time: a second one would remove the first one's staging tree.
  const DirectoryLock lock(o.root, "another kestcipher rekey is running on this installation");
  if (pathExists(l.rekeyJournal()) || pathExists(l.rekeyStaging())) return recover(l);

  const std::string problem = verifyLoads(o.root);
  if (!problem.empty()) {
    throw ToolError(o.root + ": the installation does not load (" + problem +
                    "); rekey changes only an installation that loads");
  }
  const KeyReading oldKey = readInstallationKey(o.root);
  Secret password(decryptUnder(oldKey, rsaPasswordCipherText(l.rsaCfg())));
  if (password.empty()) throw ToolError(l.rsaCfg() + ": privateKeyPassword does not decrypt");
  const Secret passphrase = choosePassphrase(o.passphrase);
  const bool hadCrypto = pathExists(l.cryptoCfg());
  Secret oldCrypto;
  if (hadCrypto) oldCrypto.assign(readFile(l.cryptoCfg()));
  const Secret oldRsa(readFile(l.rsaCfg()));
  // The new files are the old ones with the two values replaced, so that whatever else they
  // hold survives; a passphrase in clear is removed with the value it stood for.
  const Secret crypto(hadCrypto
                          ? withIniValue(oldCrypto.str(), "Crypto", "cryptopassphrase_encrypted",
                                         passphraseValue(passphrase.str()), {"cryptopassphrase"})
                          : cryptoCfgText(passphrase.str()));
  const Secret rsa(withIniValue(oldRsa.str(), "rsakey", "privateKeyPassword",
                                passwordValue(password.str(), passphrase.str())));
  password.wipe();

  // Stage both sides as loadable trees, prove the new one, then commit by one rename.
  const std::string pem = readFile(l.rsaPem());
  StagingDir staging(l.rekeyStaging());
  makeDirectories(staging.path());
  writeTree(staging.path() + "/new", &crypto.str(), rsa.str(), pem);
  writeTree(staging.path() + "/old", hadCrypto ? &oldCrypto.str() : nullptr, oldRsa.str(), pem);
  const std::string newProblem = verifyLoads(staging.path() + "/new");
  if (!newProblem.empty()) throw ToolError(o.root + ": the new files do not load: " + newProblem);
  interruptionPoint("staged");
  renamePath(staging.path(), l.rekeyJournal());
  staging.release();
  interruptionPoint("committed");

  finishFromJournal(l, "new");
  std::cout << "rekeyed " << o.root << "\n";
  if (oldCrypto.empty()) {
    std::cout << "values stored under the old dynamic key (the default key): re-encrypt them "
                 "with `kestcipher recrypt --root "
              << o.root << " --from default --to dynamic`\n";
  } else {
    std::cout << "the replaced crypto.cfg is kept as " << l.previousCryptoCfg()
              << "; re-encrypt stored values with `kestcipher recrypt --root " << o.root
              << " --from previous --to dynamic`\n";
  }
  return kExitOk;
}

}  // namespace

void setupInitCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<InitOptions>();
  auto* cmd = app.add_subcommand(
      "init", "create an installation under ROOT: crypto.cfg, rsakey.cfg and rsakey.pem");
  cmd->add_option("ROOT", o->root, "installation root")->required();
  cmd->add_option("--bits", o->bits, "RSA key size")
      ->check(CLI::Range(2048, 4096))
      ->capture_default_str();
  addPassphraseInput(cmd, o->passphrase);
  cmd->add_flag("--force", o->force, "replace existing installation files");
  cmd->footer("Without a passphrase option, a random one is generated. " +
              std::string(kExitCodesHelp));
  cmd->callback([o, &status] { status = runInit(*o); });
}

void setupRekeyCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<RekeyOptions>();
  auto* cmd = app.add_subcommand(
      "rekey", "change the installation passphrase, or finish an interrupted rekey of ROOT");
  cmd->add_option("ROOT", o->root, "installation root")->required();
  addPassphraseInput(cmd, o->passphrase);
  cmd->footer("Without a passphrase option, a random one is generated. " +
              std::string(kExitCodesHelp));
  cmd->callback([o, &status] { status = runRekey(*o); });
}

}  // namespace kestcipher
