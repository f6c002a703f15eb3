// SPDX-License-Identifier: Apache-2.0
// kestcipher rekey: changes an installation's passphrase, or ends an interrupted init or
// rekey. The new crypto.cfg and rsakey.cfg are the old ones with the two values replaced, with
// the owner, group and mode of the files they replace, put in place through the journal
// (journal.h); the replaced crypto.cfg is kept as the next generation.
//
// Single-threaded. Wipes: the passphrases and the RSA key password (Secret), and the file
// contents that carry them.

#include <iostream>
#include <memory>
#include <optional>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "common/deferred_signals.h"
#include "common/printable.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "installation/identity.h"
#include "installation/journal.h"
#include "installation/key_files.h"
#include "installation/load_check.h"
#include "io/directory_lock.h"
#include "io/safe_files.h"
#include "keys/key_source.h"
#include "layout/install_dirs.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

struct RekeyOptions {
  RootChoice rootChoice;
  std::string root;  // the one chosen
  SecretInput passphrase;
  bool quiet = false;
};

// What a finished rekey says: where the replaced crypto.cfg is kept, the recrypt that moves the
// values, and the restart the hosts need.
void sayRekeyed(const std::string& root, const std::string& keptAs, bool quiet) {
  if (quiet) return;
  if (keptAs.empty()) {
    std::cout << "values stored under the old dynamic key were under the default key; "
              << recryptHint(root, "default") << "\n";
  } else {
    std::cout << "the replaced crypto.cfg is kept as " << printableName(keptAs) << "; "
              << recryptHint(root, "previous") << "\n";
  }
  std::cout << "restart every host process that uses " << printableName(root)
            << ": until it restarts, a running host keeps the old dynamic key and reads values "
               "re-encrypted under the new one as garbage; a host restarted before the values "
               "are re-encrypted reads those not yet moved as garbage; setCryptoBoolean(false) "
               "is no substitute (RSA then fails until a restart). A service that can stop has "
               "no such window: stop it, rekey, recrypt, start it\n";
}

// A finished journal whose removal failed: the rekey stands, the leftover is named.
void sayCleanupPending(const std::string& cleanup) {
  if (!cleanup.empty()) std::cerr << "kestcipher: warning: " << cleanup << "\n";
}

std::string doesNotLoad(const std::string& root, const std::string& problem) {
  return root + ": the installation does not load (" + problem +
         "); rekey changes only an installation that loads";
}

int runRekey(RekeyOptions& o) {
  o.root = chosenRoot(o.rootChoice);
  if (o.root.empty()) throw UsageError(kNoRootText);
  // A signal from here on waits for a point where the run can stop and say what is on disk.
  std::optional<DeferredSignals> signals(std::in_place);
  const InstallDirs d = openInstallDirs(o.root);
  if (!d.root.valid()) throw ToolError(doesNotLoad(o.root, o.root + ": no such directory"));
  // One rekey at a time: a second one would remove the first one's staging tree.
  const DirectoryLock lock(d.root, "another kestcipher rekey is running on this installation");
  if (!d.rsa.valid()) {
    throw ToolError(doesNotLoad(o.root, Layout(o.root).rsaDir() + ": missing"));
  }
  const Leftovers found = findLeftovers(d.etc);
  if (found.journal) {
    if (!o.passphrase.file.empty() || o.passphrase.fromStdin) {
      // Refused before anything changes: the passphrase is not what this run would use.
      std::cerr << "kestcipher: " << printableName(o.root)
                << ": holds an interrupted init or rekey; the passphrase given is not used and "
                   "nothing was changed: run `kestcipher rekey "
                << printableName(o.root) << "` without one to finish or roll it back first\n";
      return kExitInterrupted;
    }
    const Recovered r = recoverInterrupted(d);
    std::cout << r.said << "\n";
    if (r.completed) {
      // The interrupted run's passphrase is the installation's now, as after any rekey.
      std::cout << "the passphrase is now the one the interrupted run set\n";
      sayRekeyed(o.root, r.keptAs, o.quiet);
    } else {
      std::cout << "run `kestcipher rekey " << printableName(o.root)
                << "` again to change the passphrase\n";
    }
    sayCleanupPending(r.cleanup);
    return kExitInterrupted;
  }
  // A staging tree that was never committed changed nothing in place: it is removed, and this
  // run does what it was asked.
  if (removeAbandoned(d, found) && found.staging) {
    std::cout << "removed " << d.etc.pathOf(Layout::kStagingName)
              << ", the staged files of an init or rekey cut short before its commit (nothing in "
                 "place had changed)\n";
  }
  for (const DirFd* dir : {&d.conf, &d.rsa}) {
    if (dir->valid()) dir->removeStaleTemporaries();
  }

  InstallTree old = readInstalledTree(d);
  requireSingleNames(d, old);
  if (!old.rsaCfg.present) {
    throw ToolError(doesNotLoad(o.root, d.rsa.pathOf(Layout::kRsaCfgName) + ": missing"));
  }
  const Identity owner = installationOwner(d);
  const std::string problem = verifyLoads(o.root, {}, &owner);
  if (!problem.empty()) throw ToolError(doesNotLoad(o.root, problem));

  // The key and the password come from the bytes read once, through the descriptors, into
  // `old`: the same bytes that are copied into the journal. Nothing is opened again by name,
  // so what is decided cannot differ from what was read (no crypto.cfg there is the default
  // key, as the library has it).
  const std::string cryptoPath = Layout(o.root).cryptoCfg();
  const KeyReading oldKey =
      old.crypto.present ? readKeyText(old.crypto.text.view(), cryptoPath) : missingKey(cryptoPath);
  Secret password(decryptUnder(
      oldKey, rsaPasswordCipherText(old.rsaCfg.text.view(), d.rsa.pathOf(Layout::kRsaCfgName))));
  if (password.empty()) {
    throw ToolError(d.rsa.pathOf(Layout::kRsaCfgName) + ": privateKeyPassword does not decrypt");
  }
  throwIfSignalled("before anything was staged: nothing in place was changed");
  signals.reset();  // an interrupted prompt ends the run at once: nothing has changed
  const Secret passphrase = choosePassphrase(o.passphrase);
  signals.emplace();

  // The new files are the old ones with the two values replaced.
  const InstallTree next = rekeyedTree(old, password.str(), passphrase.str());
  password.wipe();

  InstallDirs made;  // opened again once etc/conf is made; each descriptor held counts
  if (!d.conf.valid()) {
    // An installation on the default key may have no etc/conf: it is made like etc/ssl/rsakey.
    const auto st = d.etc.statEntry(kest::kSslDirName);
    FileAttrs a = processAttrs(0700);
    if (st) a = FileAttrs{st->st_uid, st->st_gid, st->st_mode & 07777};
    (void)d.etc.makeDir(kest::kConfDirName, a, false);
    made = openInstallDirs(o.root);
  }
  const InstallDirs& dirs = made.root.valid() ? made : d;
  const Secret kept = old.crypto.present ? keptForm(old.crypto.text.str(), oldKey) : Secret();
  const Replaced done =
      replaceInstallation(dirs, old, next, old.crypto.present ? &kept.str() : nullptr, owner, {});

  signals->keepUntilExit();
  if (!o.quiet) std::cout << "rekeyed " << printableName(o.root) << "\n";
  if (DeferredSignals::received() != 0) {
    std::cerr << "kestcipher: " << printableName(o.root)
              << ": a signal arrived after the commit; the rekey was finished\n";
  }
  sayRekeyed(o.root, done.keptAs, o.quiet);
  sayCleanupPending(done.cleanup);
  // The rekey is done; a failed flush is still a failure the operator must see in the status.
  return done.cleanupNotDurable ? kExitFailure : kExitOk;
}

// A signal before the commit ends the run by that signal once it has said what is on disk.
int runRekeyCommand(RekeyOptions& o) {
  try {
    return runRekey(o);
  } catch (const SignalledError& e) {
    std::cerr << "kestcipher: " << printableName(o.root) << ": " << e.what() << "\n";
    DeferredSignals::endBy(e.signal());
  }
}

}  // namespace

void setupRekeyCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<RekeyOptions>();
  auto* cmd = app.add_subcommand(
      "rekey", "change the installation passphrase, or finish an interrupted rekey of ROOT");
  addRootOptions(cmd, o->rootChoice, "installation root (default: KEST_ROOT)");
  addPassphraseInput(cmd, o->passphrase);
  addQuietOption(cmd, o->quiet);
  cmd->footer(
      examplesHelp(
          {{"kestcipher rekey /opt/app", "a new random passphrase; the old crypto.cfg is kept"},
           {"kestcipher rekey /opt/app --passphrase-stdin",
            "a new passphrase typed twice at the terminal"}}) +
      "\n\n" +
      "Without a passphrase option, a random one is generated. Restart every host after a "
      "rekey and its recrypt: a running host keeps the old dynamic key (see REKEYING in the man "
      "page). " +
      commandExitHelp(
          {{kExitOk,
            "the new files are in place and load (a warning names a finished journal that could "
            "not be removed; a staging tree that changed nothing in place is removed first)"},
           {kExitFailure,
            "refused or failed, named on standard error (a journal kestcipher did not write is "
            "refused and left alone); the line says whether the installation is unchanged"},
           {kExitUsage,
            "the command line is wrong (one line names the option), or no installation root is "
            "given"},
           {kExitInterrupted,
            "an interrupted init or rekey whose journal was committed was completed instead (its "
            "passphrase is in place: restart the hosts) or rolled back (the passphrase is "
            "unchanged; run rekey again), or a passphrase was given while one is pending "
            "(nothing changed)"}}));
  cmd->callback([o, &status] { status = finishReport(runRekeyCommand(*o)); });
}

}  // namespace kestcipher
