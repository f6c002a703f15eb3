// SPDX-License-Identifier: Apache-2.0
// kestcipher rekey: changes an installation's passphrase, or ends an interrupted init or
// rekey. The new crypto.cfg and rsakey.cfg are the old ones with the two values replaced, with
// the owner, group and mode of the files they replace, put in place through the journal
// (journal.h); the replaced crypto.cfg is kept as the next generation.
//
// Single-threaded. Wipes: the passphrases and the RSA key password (Secret), and the file
// contents that carry them.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "generations.h"
#include "ini_edit.h"
#include "installation.h"
#include "journal.h"
#include "key_files.h"
#include "support.h"
#include "usage.h"

namespace kestcipher {

namespace {

struct RekeyOptions {
  RootChoice rootChoice;
  std::string root;  // the one chosen
  SecretInput passphrase;
};

// Closes a descriptor at the end of a scope.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string doesNotLoad(const std::string& root, const std::string& problem) {
  return root + ": the installation does not load (" + problem +
         "); rekey changes only an installation that loads";
}

int runRekey(RekeyOptions& o) {
  o.root = chosenRoot(o.rootChoice);
  if (o.root.empty()) throw UsageError("ROOT is required (ROOT, --root or KEST_ROOT)");
  const InstallDirs d = openInstallDirs(o.root);
  if (!d.root.valid()) throw ToolError(doesNotLoad(o.root, o.root + ": no such directory"));
  // One rekey at a time: a second one would remove the first one's staging tree.
  const DirectoryLock lock(o.root, "another kestcipher rekey is running on this installation");
  if (!d.rsa.valid()) {
    throw ToolError(doesNotLoad(o.root, Layout(o.root).rsaDir() + ": missing"));
  }
  const Leftovers found = findLeftovers(d.etc);
  if (found.staging || found.journal) {
    if (!o.passphrase.file.empty() || o.passphrase.fromStdin) {
      // Refused before anything changes: the passphrase is not what this run would use.
      std::cerr << "kestcipher: " << o.root
                << ": holds an interrupted init or rekey; the passphrase given is not used and "
                   "nothing was changed: run `kestcipher rekey "
                << o.root << "` without one to finish or roll it back first\n";
      return kExitInterrupted;
    }
    std::cout << recoverInterrupted(d) << "\n"
              << "the passphrase was not changed: run `kestcipher rekey " << o.root
              << "` again to change it\n";
    return kExitInterrupted;
  }
  removeAbandoned(d, found);
  for (const DirFd* dir : {&d.conf, &d.rsa}) {
    if (dir->valid()) dir->removeStaleTemporaries();
  }

  InstallTree old = readInstalledTree(d);
  if (!old.rsaCfg.present) {
    throw ToolError(doesNotLoad(o.root, d.rsa.pathOf(Layout::kRsaCfgName) + ": missing"));
  }
  const Identity owner = ownerOf(old.rsaCfg.attrs);
  const std::string problem = verifyLoads(o.root, {}, &owner);
  if (!problem.empty()) throw ToolError(doesNotLoad(o.root, problem));

  // The key and the password are read from the files opened without following links: the
  // same files that are copied into the journal.
  KeyReading oldKey;
  if (old.crypto.present) {
    FdCloser fd{d.conf.openRegularFile(Layout::kCryptoName)};
    if (fd.fd < 0) throw ToolError(d.conf.pathOf(Layout::kCryptoName) + ": vanished");
    oldKey = readKeySourceFd(fd.fd, d.conf.pathOf(Layout::kCryptoName));
  } else {
    oldKey = readInstallationKey(o.root);
  }
  Secret password;
  {
    FdCloser fd{d.rsa.openRegularFile(Layout::kRsaCfgName)};
    if (fd.fd < 0) throw ToolError(d.rsa.pathOf(Layout::kRsaCfgName) + ": vanished");
    password = Secret(
        decryptUnder(oldKey, rsaPasswordCipherText(fd.fd, d.rsa.pathOf(Layout::kRsaCfgName))));
  }
  if (password.empty()) {
    throw ToolError(d.rsa.pathOf(Layout::kRsaCfgName) + ": privateKeyPassword does not decrypt");
  }
  const Secret passphrase = choosePassphrase(o.passphrase);

  // The new files are the old ones with the two values replaced, so that whatever else they
  // hold survives; a passphrase in clear is removed with the value it stood for.
  InstallTree next;
  next.crypto.present = true;
  next.crypto.attrs = old.crypto.present ? old.crypto.attrs : old.rsaCfg.attrs;
  next.crypto.text =
      Secret(old.crypto.present
                 ? withIniValue(old.crypto.text.str(), "Crypto", "cryptopassphrase_encrypted",
                                passphraseValue(passphrase.str()), {"cryptopassphrase"})
                 : cryptoCfgText(passphrase.str()).str());
  next.rsaCfg.present = true;
  next.rsaCfg.attrs = old.rsaCfg.attrs;
  next.rsaCfg.text = Secret(withIniValue(old.rsaCfg.text.str(), "rsakey", "privateKeyPassword",
                                         passwordValue(password.str(), passphrase.str())));
  password.wipe();
  next.rsaPem.present = old.rsaPem.present;
  next.rsaPem.attrs = old.rsaPem.attrs;
  next.rsaPem.text.assign(old.rsaPem.text.str());

  if (!d.conf.valid()) {
    // An installation on the default key may have no etc/conf: it is made like etc/ssl/rsakey.
    const auto st = d.etc.statEntry("ssl");
    FileAttrs a = processAttrs(0700);
    if (st) a = FileAttrs{st->st_uid, st->st_gid, st->st_mode & 07777};
    (void)d.etc.makeDir("conf", a, false);
  }
  const InstallDirs dirs = openInstallDirs(o.root);
  const Secret kept = old.crypto.present ? keptForm(old.crypto.text.str(), oldKey) : Secret();
  replaceInstallation(dirs, old, next, old.crypto.present ? &kept.str() : nullptr, owner, {});

  std::cout << "rekeyed " << o.root << "\n";
  if (!old.crypto.present) {
    std::cout << "values stored under the old dynamic key (the default key): re-encrypt them "
                 "with `kestcipher recrypt --root "
              << o.root << " --from default --to dynamic`\n";
  } else {
    const std::vector<KeptGeneration> gens = keptGenerations(o.root);
    std::cout << "the replaced crypto.cfg is kept as "
              << (gens.empty() ? std::string("a generation") : gens.back().path)
              << "; re-encrypt stored values with `kestcipher recrypt --root " << o.root
              << " --from previous --to dynamic`\n";
  }
  std::cout << "restart every host process that uses " << o.root
            << ": a running host keeps the RSA key password it loaded and fails every "
               "private-key operation until it restarts (setCryptoBoolean(false) is not enough)\n";
  return kExitOk;
}

}  // namespace

void setupRekeyCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<RekeyOptions>();
  auto* cmd = app.add_subcommand(
      "rekey", "change the installation passphrase, or finish an interrupted rekey of ROOT");
  addRootOptions(cmd, o->rootChoice, "installation root (default: KEST_ROOT)");
  addPassphraseInput(cmd, o->passphrase);
  cmd->footer(
      "Without a passphrase option, a random one is generated. Exit status 4: an interrupted "
      "init or rekey was finished or rolled back instead (the passphrase is unchanged; run "
      "rekey again), or a passphrase was given while one is pending (nothing changed). Restart "
      "every host after a rekey. " +
      std::string(kExitCodesHelp));
  cmd->callback([o, &status] { status = finishReport(runRekey(*o)); });
}

}  // namespace kestcipher
