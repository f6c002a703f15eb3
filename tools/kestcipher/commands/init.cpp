// SPDX-License-Identifier: Apache-2.0
// kestcipher init: creates an installation's files, or with --force replaces them. The new
// files are staged and swapped in through the journal (journal.h), like a rekey: the replaced
// crypto.cfg is kept as the next generation, and a failure leaves the old files in place.
// Directories and files get the owner of --owner (0750/0640 with a group, 0700/0600 without);
// without it, a replaced file keeps its owner, group and mode and a new one takes those of
// another installation file (else the tool's own, 0600).
//
// --if-missing makes it idempotent: a sound installation already there is left alone, unless
// its owner is not the one --owner names.
//
// ROOT's parent must exist (init never makes it: a parent made here would be the caller's,
// 0700, and shut the service out), and with --owner the service user must be able to pass
// through every directory above ROOT and ROOT itself; both are refused before anything is made.
// The directories a failed init made are removed again.
//
// Single-threaded. Wipes: the passphrase and the RSA key password (Secret), and the file
// contents that carry them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "common/printable.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "installation/identity.h"
#include "installation/journal.h"
#include "installation/key_files.h"
#include "installation/load_check.h"
#include "installation/rsa_key.h"
#include "io/directory_lock.h"
#include "io/entry_access.h"
#include "io/safe_files.h"
#include "io/secret_input.h"
#include "keys/key_source.h"
#include "layout/install_dirs.h"
#include "layout/layout.h"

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
  bool quiet = false;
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

std::string octalMode(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The one command that lets user pass through a directory it may not: the mask widened when
// the mask alone takes away the ACL entry that lets it in, the owner's, group's or others' x.
std::string passFix(const Identity& user, const EntryAccess& e, const std::string& path) {
  std::string mask = maskFix(user, e, X_OK, path);
  if (!mask.empty()) return mask;
  if (e.st.st_uid == user.uid) return "chmod u+x " + path;
  if (inGroup(user, e.st.st_gid)) return "chmod g+x " + path;
  return "chmod o+x " + path;
}

// Why user may not pass through a directory, beyond its owner and mode: an ACL entry the mask
// takes away.
std::string maskReason(const Identity& user, const EntryAccess& e) {
  if (maskFix(user, e, X_OK, "-").empty()) return "";
  return "; its ACL entry would let the user in, but the ACL's mask takes that away";
}

// Warns (standard error) of each directory above ROOT that someone other than root, the caller
// and the service user may change: that user may replace the installation. Not refused: the
// directories above ROOT are the operator's naming, which init never changes.
void warnForeignParents(const std::string& root, const ServiceOwner* owner) {
  std::vector<uid_t> trusted = {::geteuid()};
  gid_t group = ::getegid();
  if (owner != nullptr) {
    trusted.push_back(owner->user.uid);
    group = owner->fileAttrs().gid;
  }
  // ROOT that is not there yet will be the caller's (or --owner's).
  const uid_t newRoot = ::geteuid();
  for (const ParentChange& p : parentChanges(root, trusted, group, &newRoot)) {
    std::string who;
    std::string fix;
    for (const Changer& c : p.changers) {
      who += (who.empty() ? "" : ", ") + c.who;
      fix += (fix.empty() ? "" : " && ") + c.fix;
    }
    std::cerr << "kestcipher: warning: " << p.path << " may be changed by " << who
              << ", who could replace " << root << " (owner "
              << ownerGroupText(p.access.st.st_uid, p.access.st.st_gid) << ", mode "
              << octalMode(p.access.st.st_mode) << "): `" << fix << "`\n";
  }
}

// Refuses a root whose parent does not exist, and one the service user could not reach: a
// directory above ROOT it cannot pass through, and with withRoot ROOT itself.
void refuseUnreachable(const std::string& root, const ServiceOwner* owner, bool withRoot) {
  const std::vector<std::string> steps = pathSteps(root);
  const std::string parent = steps.size() > 1 ? steps[steps.size() - 2] : steps.front();
  // Each directory is examined through a descriptor: those above ROOT as the operator names
  // them, ROOT itself without following a link.
  auto statOf = [](const DirFd& d) {
    struct stat st {};
    return d.valid() && ::fstat(d.get(), &st) == 0 ? std::optional<struct stat>(st) : std::nullopt;
  };
  std::string why;
  try {
    if (!statOf(DirFd::open(parent))) why = errorText(ENOENT);
  } catch (const ToolError& e) {
    why = e.what();
  }
  if (!why.empty()) {
    throw ToolError(root + ": its parent " + parent + ": " + why +
                    "; nothing was made (init makes ROOT and what is below it, never its "
                    "parents: make them first, ones the service user can pass through)");
  }
  if (owner == nullptr) return;
  for (std::size_t i = 0; i + (withRoot ? 0 : 1) < steps.size(); ++i) {
    const std::string& step = steps[i];
    std::optional<EntryAccess> access;
    try {
      access = accessOf(i + 1 == steps.size() ? DirFd::openRoot(step) : DirFd::open(step));
    } catch (const ToolError&) {
      continue;  // what is wrong with it is said where it is opened to be used
    }
    if (!access || mayPass(owner->user, *access)) continue;
    const struct stat* st = &access->st;
    std::string message = root;
    message.append(": ")
        .append(describeIdentity(owner->user))
        .append(" (--owner) cannot pass through ")
        .append(step)
        .append(" (owner ")
        .append(ownerGroupText(st->st_uid, st->st_gid))
        .append(", mode ")
        .append(octalMode(st->st_mode))
        .append(maskReason(owner->user, *access))
        .append("), so the service could not load the installation; nothing was made: `")
        .append(passFix(owner->user, *access, step))
        .append("`");
    throw ToolError(message);
  }
}

// For --if-missing --owner: refuses (ToolError) an installation whose directories or files
// belong to another user or group than --owner gives them.
void refuseOwnerDrift(const InstallDirs& d, const std::string& root, const ServiceOwner& owner) {
  const FileAttrs dirs = owner.dirAttrs();
  const FileAttrs files = owner.fileAttrs();
  struct Entry {
    const DirFd* dir;
    const char* name;
    const FileAttrs* want;
  };
  const Entry entries[] = {{&d.root, "etc", &dirs},
                           {&d.etc, "conf", &dirs},
                           {&d.etc, "ssl", &dirs},
                           {&d.ssl, "rsakey", &dirs},
                           {&d.conf, Layout::kCryptoName, &files},
                           {&d.rsa, Layout::kRsaCfgName, &files},
                           {&d.rsa, Layout::kRsaPemName, &files}};
  std::string first;
  int drifted = 0;
  for (const Entry& e : entries) {
    const auto st = e.dir->valid() ? e.dir->statEntry(e.name) : std::nullopt;
    if (!st || (st->st_uid == e.want->uid && st->st_gid == e.want->gid)) continue;
    if (drifted++ == 0) {
      first = e.dir->pathOf(e.name) + " is " + ownerGroupText(st->st_uid, st->st_gid);
    }
  }
  if (drifted == 0) return;
  const std::string wanted = ownerGroupText(files.uid, files.gid);
  // The repair covers ROOT as well when --owner could not pass through it: given with the tree
  // when it belongs to the tree's old owner (init made it so), else opened for passing.
  std::string repair = "chown -R " + wanted + " " + root + "/etc";
  const std::optional<EntryAccess> top = accessOf(d.root);
  const auto etc = d.root.valid() ? d.root.statEntry("etc") : std::nullopt;
  if (top && !mayPass(owner.user, *top)) {
    if (etc && top->st.st_uid == etc->st_uid && top->st.st_uid != 0) {
      repair = "chown -R " + wanted + " " + root;
    } else {
      repair = passFix(owner.user, *top, root) + " && " + repair;
    }
  }
  throw ToolError(root +
                  ": --if-missing: a sound installation is there, but not owned as --owner " +
                  wanted + " gives it (" + first +
                  (drifted > 1 ? ", and " + std::to_string(drifted - 1) + " more" : "") +
                  "); nothing was changed: `" + repair + "`");
}

// For --owner over directories that were there: each keeps its owner and mode (init never
// changes a directory it did not make, which could be anyone's reached through a name the
// service user controls); one owned otherwise than --owner asks is named on standard error.
void warnOwnerDrift(const InstallDirs& d, const ServiceOwner& owner) {
  const FileAttrs want = owner.dirAttrs();
  for (const DirFd* dir : {&d.etc, &d.conf, &d.ssl, &d.rsa}) {
    struct stat st {};
    if (!dir->valid() || ::fstat(dir->get(), &st) != 0) continue;
    if (st.st_uid == want.uid && st.st_gid == want.gid) continue;
    std::cerr << "kestcipher: warning: " << printableName(dir->path()) << " is "
              << ownerGroupText(st.st_uid, st.st_gid) << " (mode " << octalMode(st.st_mode)
              << "), not " << ownerGroupText(want.uid, want.gid)
              << " as --owner asks: left as it is (init changes no directory it did not make; "
                 "chown it if the service is to own it)\n";
  }
}

// The installation's directories a run makes: removed again, each only when still empty and
// through its parent's descriptor, unless the run succeeds (keep()), so that an init that fails
// leaves no empty tree behind.
class MadeDirectories {
 public:
  explicit MadeDirectories(const std::string& root) {
    const std::vector<std::string> steps = pathSteps(root);
    parent_ = steps.size() > 1 ? steps[steps.size() - 2] : steps.front();
    name_ = steps.back().substr(steps.back().find_last_of('/') + 1);
    const InstallDirs d = openInstallDirs(root);
    missing_ = {!d.root.valid(), !d.etc.valid(), !d.conf.valid(), !d.ssl.valid(), !d.rsa.valid()};
  }
  ~MadeDirectories() {
    if (kept_) return;
    try {
      const DirFd parent = DirFd::open(parent_);
      const DirFd root = parent.valid() ? parent.openDir(name_) : DirFd();
      const DirFd etc = root.valid() ? root.openDir("etc") : DirFd();
      const DirFd ssl = etc.valid() ? etc.openDir("ssl") : DirFd();
      const std::pair<const DirFd*, const char*> made[] = {
          {&ssl, "rsakey"}, {&etc, "ssl"}, {&etc, "conf"}, {&root, "etc"}, {&parent, nullptr}};
      const bool missing[] = {missing_[4], missing_[3], missing_[2], missing_[1], missing_[0]};
      for (std::size_t i = 0; i < 5; ++i) {
        const char* name = made[i].second != nullptr ? made[i].second : name_.c_str();
        if (missing[i] && made[i].first->valid()) {
          (void)::unlinkat(made[i].first->get(), name, AT_REMOVEDIR);  // fails when not empty
        }
      }
    } catch (...) {
      // A directory that cannot be reached again is left as it is.
    }
  }
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string parent_;
  std::string name_;
  std::array<bool, 5> missing_{};  // root, etc, conf, ssl, rsakey
  bool kept_ = false;
};

void refusePending(const InstallDirs& d, const std::string& root) {
  if (findLeftovers(d.etc).journal) {
    throw ToolError(root + ": holds an interrupted rekey; run `kestcipher rekey " + root +
                    "` first");
  }
}

// For --if-missing: true when the three files are there and load, with the dynamic key derived
// from crypto.cfg (what check calls sound). Throws ToolError when some are there but the
// installation is not sound: --if-missing never replaces anything.
bool soundInstallationThere(const InstallDirs& d, const std::string& root,
                            const ServiceOwner* owner) {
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
  // What --owner could not reach is named before a load that would only fail on it.
  if (all && owner != nullptr) {
    refuseOwnerDrift(d, root, *owner);
    refuseUnreachable(root, owner, true);
  }
  // Loaded as the installation's owner: root's own process never loads a tree another user
  // can write.
  const Identity loader = installationOwner(d);
  std::string problem = all ? verifyLoads(root, {}, &loader) : "some of its files are missing";
  if (problem.empty() && readInstallationKey(root).source != KeySource::kDerived) {
    problem = "the dynamic key falls back to the default key";
  }
  if (!problem.empty()) {
    throw ToolError(root + ": --if-missing: an installation is there but not sound (" + problem +
                    "); nothing was changed (see kestcipher check)");
  }
  return true;
}

// For --if-missing --owner: sound means sound for the service, so the installation must load
// as that user (ROOT and every directory entered, every file read as it reads them).
void refuseUnloadableFor(const std::string& root, const ServiceOwner& owner) {
  refuseUnreachable(root, &owner, true);
  const Identity as = ownerOf(owner.fileAttrs());
  const std::string problem = verifyLoads(root, {}, &as);
  if (problem.empty()) return;
  throw ToolError(root + ": --if-missing: a sound installation is there, but not for --owner " +
                  ownerGroupText(as.uid, owner.fileAttrs().gid) + ": " + problem +
                  "; nothing was changed (see kestcipher check " + root + ")");
}

int runInit(InitOptions& o) {
  o.root = requiredRoot(o.rootChoice);
  if (o.ifMissing && o.force) throw UsageError("--if-missing and --force exclude each other");
  std::unique_ptr<ServiceOwner> owner;
  if (!o.owner.empty()) {
    try {
      owner = std::make_unique<ServiceOwner>(parseOwner(o.owner));
    } catch (const ToolError& e) {
      throw UsageError(e.what());  // an unknown user or group is a wrong command line
    }
  }
  {
    // Refusals first, before anything is created or generated.
    refuseUnreachable(o.root, owner.get(), false);
    warnForeignParents(o.root, owner.get());
    const InstallDirs before = openInstallDirs(o.root);
    refusePending(before, o.root);
    if (o.ifMissing && soundInstallationThere(before, o.root, owner.get())) {
      if (owner) {
        refuseOwnerDrift(before, o.root, *owner);
        refuseUnloadableFor(o.root, *owner);
      }
      if (!o.quiet) {
        std::cout << printableName(o.root)
                  << ": a sound installation is already there; nothing changed\n";
      }
      return kExitOk;
    }
    if (!o.force) refuseExisting(before);
    refuseUnreachable(o.root, owner.get(), true);
  }
  const Secret passphrase = choosePassphrase(o.passphrase);
  const Secret password = randomHexSecret(32);
  const NewRsaKey key = generateRsaKey(o.bits, password.str());

  const FileAttrs dirAttrs = owner ? owner->dirAttrs() : processAttrs(0700);
  MadeDirectories made(o.root);
  InstallDirs d;
  try {
    d = openInstallDirs(o.root, true, &dirAttrs);
  } catch (const NotDurable& e) {
    throw ToolError(e.flushFailure() +
                    " while the installation's directories were made; nothing was installed, and "
                    "the directories made are removed");
  }
  if (owner) warnOwnerDrift(d, *owner);
  const DirectoryLock lock(d.root,
                           "another kestcipher init or rekey is running on this installation");
  refusePending(d, o.root);
  if (removeAbandoned(d, findLeftovers(d.etc))) {
    std::cerr << "kestcipher: removed the staging tree of an unfinished init or rekey of "
              << printableName(o.root) << "\n";
  }
  for (const DirFd* dir : {&d.conf, &d.rsa}) dir->removeStaleTemporaries();
  if (!o.force) refuseExisting(d);

  InstallTree old = readInstalledTree(d);
  requireSingleNames(d, old);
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
    // The key of the bytes read once into `old`, which are what the journal keeps.
    const KeyReading reading =
        readKeyText(old.crypto.text.view(), d.conf.pathOf(Layout::kCryptoName));
    kept = keptForm(old.crypto.text.str(), reading);
  }
  const Identity runAs = ownerOf(next.rsaCfg.attrs);
  const Replaced done = replaceInstallation(
      d, old, next, old.crypto.present ? &kept.str() : nullptr, runAs, key.spkiDer);
  made.keep();

  const KeyFacts facts = describePublicKey(key.spkiDer);
  if (!o.quiet) {
    std::cout << "initialised " << printableName(o.root) << ": RSA " << facts.bits << " bits, "
              << facts.fingerprint << "\n";
    if (old.crypto.present) {
      std::cout << "the replaced crypto.cfg is kept; " << recryptHint(o.root, "previous") << "\n";
    }
  }
  if (!done.cleanup.empty()) std::cerr << "kestcipher: warning: " << done.cleanup << "\n";
  return done.cleanupNotDurable ? kExitFailure : kExitOk;
}

}  // namespace

void setupInitCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<InitOptions>();
  auto* cmd = app.add_subcommand(
      "init", "create an installation under ROOT: crypto.cfg, rsakey.cfg and rsakey.pem");
  addRootOptions(cmd, o->rootChoice, "installation root (default: KEST_ROOT)");
  cmd->add_option("--bits", o->bits, "RSA key size")
      ->type_name("BITS")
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
                  "0700 without)")
      ->option_text("USER[:GROUP]");
  addQuietOption(cmd, o->quiet);
  cmd->footer(
      examplesHelp({{"kestcipher init /opt/app --owner app:app",
                     "a new installation with a random passphrase, readable by the user app"},
                    {"kestcipher init /opt/app --passphrase-file pass.txt --bits 4096",
                     "with the passphrase in pass.txt and a 4096-bit RSA key"},
                    {"kestcipher init /opt/app --owner app:app --if-missing",
                     "nothing when a sound installation is there (a provisioning step)"}}) +
      "\n\n" + "Without a passphrase option, a random one is generated. " +
      commandExitHelp(
          {{kExitOk,
            "the new files are in place and load (with --if-missing: a sound installation owned "
            "as --owner says is already there, nothing changed)"},
           {kExitFailure,
            "refused or failed, named on standard error: an existing file without --force, an "
            "installation that is there but not sound or owned by another user (--if-missing); "
            "nothing in place changed unless the line says so"},
           {kExitUsage,
            "the command line is wrong (one line names the option), or no installation root is "
            "given"}}));
  cmd->callback([o, &status] { status = finishReport(runInit(*o)); });
}

}  // namespace kestcipher
