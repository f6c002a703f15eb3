// SPDX-License-Identifier: Apache-2.0
// kestcipher init: creates an installation's files, or with --force replaces them. The new
// files are staged and swapped in through the journal (journal.h), like a rekey: the replaced
// crypto.cfg is kept as the next generation, and a failure leaves the old files in place.
// Directories and files get the owner of --owner (0750/0640 with a group, 0700/0600 without);
// without it, a replaced file keeps its owner, group and mode and a new one takes those of
// another installation file (else the tool's own, 0600).
//
// --if-missing makes it idempotent: a sound installation already there is left alone.
//
// Single-threaded. Wipes: the passphrase and the RSA key password (Secret), and the file
// contents that carry them.
#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "cli_options.h"
#include "commands.h"
#include "installation.h"
#include "journal.h"
#include "key_files.h"
#include "support.h"
#include "usage.h"

namespace kestcipher {

namespace {

struct InitOptions {
  RootChoice rootChoice;
  std::string root;  // the one chosen
  int bits = 3072;
  SecretInput passphrase;
  bool force = false;
  bool ifMissing = false;
  std::string owner;  // --owner USER[:GROUP]
};

void refuseExisting(const InstallDirs& d) {
  for (const auto& [dir, name] :
       {std::pair<const DirFd*, const char*>{&d.conf, Layout::kCryptoName},
        {&d.rsa, Layout::kRsaCfgName},
        {&d.rsa, Layout::kRsaPemName}}) {
    if (dir->valid() && dir->statEntry(name)) {
      throw ToolError(dir->pathOf(name) + ": exists (use --force to replace it)");
    }
  }
}

void refusePending(const InstallDirs& d, const std::string& root) {
  if (findLeftovers(d.etc).journal) {
    throw ToolError(root + ": holds an interrupted rekey; run `kestcipher rekey " + root +
                    "` first");
  }
}

// For --if-missing: true when the three files are there and load, with the dynamic key derived
// from crypto.cfg (what check calls sound). Throws ToolError when some are there but the
// installation is not sound: --if-missing never replaces anything.
bool soundInstallationThere(const InstallDirs& d, const std::string& root) {
  bool any = false;
  bool all = true;
  for (const auto& [dir, name] :
       {std::pair<const DirFd*, const char*>{&d.conf, Layout::kCryptoName},
        {&d.rsa, Layout::kRsaCfgName},
        {&d.rsa, Layout::kRsaPemName}}) {
    const bool there = dir->valid() && dir->statEntry(name);
    any = any || there;
    all = all && there;
  }
  if (!any) return false;
  std::string problem = all ? verifyLoads(root) : "some of its files are missing";
  if (problem.empty() && readInstallationKey(root).source != KeySource::kDerived) {
    problem = "the dynamic key falls back to the default key";
  }
  if (!problem.empty()) {
    throw ToolError(root + ": --if-missing: an installation is there but not sound (" + problem +
                    "); nothing was changed (see kestcipher check)");
  }
  return true;
}

int runInit(InitOptions& o) {
  o.root = chosenRoot(o.rootChoice);
  if (o.root.empty()) throw UsageError("ROOT is required (ROOT, --root or KEST_ROOT)");
  if (o.ifMissing && o.force) throw UsageError("--if-missing and --force exclude each other");
  std::unique_ptr<ServiceOwner> owner;
  if (!o.owner.empty()) owner = std::make_unique<ServiceOwner>(parseOwner(o.owner));
  {
    // Refusals first, before anything is created or generated.
    const InstallDirs before = openInstallDirs(o.root);
    refusePending(before, o.root);
    if (o.ifMissing && soundInstallationThere(before, o.root)) {
      std::cout << o.root << ": a sound installation is already there; nothing changed\n";
      return kExitOk;
    }
    if (!o.force) refuseExisting(before);
  }
  const Secret passphrase = choosePassphrase(o.passphrase);
  const Secret password = randomHexSecret(32);
  const NewRsaKey key = generateRsaKey(o.bits, password.str());

  const FileAttrs dirAttrs = owner ? owner->dirAttrs() : processAttrs(0700);
  const InstallDirs d = openInstallDirs(o.root, true, &dirAttrs, owner != nullptr);
  const DirectoryLock lock(o.root,
                           "another kestcipher init or rekey is running on this installation");
  refusePending(d, o.root);
  if (removeAbandoned(d, findLeftovers(d.etc))) {
    std::cerr << "kestcipher: removed the staging tree of an unfinished init or rekey of " << o.root
              << "\n";
  }
  for (const DirFd* dir : {&d.conf, &d.rsa}) dir->removeStaleTemporaries();
  if (!o.force) refuseExisting(d);

  InstallTree old = readInstalledTree(d);
  // A new file takes the attributes of the file it replaces, else of another installation
  // file, else the tool's own.
  FileAttrs reference = processAttrs(0600);
  for (const TreeFile* f : {&old.crypto, &old.rsaPem, &old.rsaCfg}) {
    if (f->present) reference = f->attrs;
  }
  // Owner and group as the installation's, but never open to others or writable by the group.
  reference.mode &= 0640;
  reference.mode |= 0600;
  auto attrsFor = [&](const TreeFile& replaced) {
    if (owner) return owner->fileAttrs();
    return replaced.present ? replaced.attrs : reference;
  };
  InstallTree next;
  next.crypto.present = next.rsaCfg.present = next.rsaPem.present = true;
  next.crypto.text = cryptoCfgText(passphrase.str());
  next.crypto.attrs = attrsFor(old.crypto);
  next.rsaCfg.text = rsaCfgText(password.str(), passphrase.str());
  next.rsaCfg.attrs = attrsFor(old.rsaCfg);
  next.rsaPem.text.assign(key.pem.str());
  next.rsaPem.attrs = attrsFor(old.rsaPem);

  Secret kept;
  if (old.crypto.present) {
    const int fd = d.conf.openRegularFile(Layout::kCryptoName);
    if (fd < 0) throw ToolError(d.conf.pathOf(Layout::kCryptoName) + ": vanished");
    const KeyReading reading = readKeySourceFd(fd, d.conf.pathOf(Layout::kCryptoName));
    ::close(fd);
    kept = keptForm(old.crypto.text.str(), reading);
  }
  const Identity runAs = ownerOf(next.rsaCfg.attrs);
  replaceInstallation(d, old, next, old.crypto.present ? &kept.str() : nullptr, runAs, key.spkiDer);

  const KeyFacts facts = describePublicKey(key.spkiDer);
  std::cout << "initialised " << o.root << ": RSA " << facts.bits << " bits, " << facts.fingerprint
            << "\n";
  if (old.crypto.present) {
    std::cout << "the replaced crypto.cfg is kept; values stored under it: `kestcipher recrypt "
                 "--root "
              << o.root << " --from previous --to dynamic`\n";
  }
  return kExitOk;
}

}  // namespace

void setupInitCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<InitOptions>();
  auto* cmd = app.add_subcommand(
      "init", "create an installation under ROOT: crypto.cfg, rsakey.cfg and rsakey.pem");
  addRootOptions(cmd, o->rootChoice, "installation root (default: KEST_ROOT)");
  cmd->add_option("--bits", o->bits, "RSA key size")
      ->check(CLI::Range(2048, 4096))
      ->capture_default_str();
  addPassphraseInput(cmd, o->passphrase);
  auto* force = cmd->add_flag(
      "--force", o->force, "replace existing installation files (the replaced crypto.cfg is kept)");
  cmd->add_flag("--if-missing", o->ifMissing,
                "exit 0 without changing anything when a sound installation is already there "
                "(refused when one is there but not sound)")
      ->excludes(force);
  cmd->add_option("--owner", o->owner,
                  "USER[:GROUP] owning the files (0640, directories 0750, with a group; 0600 and "
                  "0700 without)");
  cmd->footer("Without a passphrase option, a random one is generated. " +
              std::string(kExitCodesHelp));
  cmd->callback([o, &status] { status = finishReport(runInit(*o)); });
}

}  // namespace kestcipher
