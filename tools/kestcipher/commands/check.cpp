// SPDX-License-Identifier: Apache-2.0
// kestcipher check: what the library will do with an installation. It reads crypto.cfg as the
// library does to say where the dynamic key comes from (and why it falls back to the default
// key), confirms that against the library itself, loads the RSA key with the library, and
// reports an interrupted init or rekey (and what one left behind), links and non-regular files
// where the installation's own directories and files belong, and the installation as its
// service user sees it: the service user (the owner of etc/conf, or --as) must be able to read
// every file, files must not be open beyond it and its group (by mode or ACL), no one else may
// write the directories, and, when run as root, the installation must load as that user.
//
// Every entry at or below ROOT is examined through the descriptor walk (WalkedTree): nothing
// is opened, stat'ed or read by its name, and no link is followed. The library loads only in
// forked children under the load check's deadline: as the service user (root's check), and for
// the library's own view, root's from a copy of the files read through the walk (only when the
// walk found no link), any other user's from the tree by its path.
//
// Each step returns findings (check_report.h), written once as text or as one JSON document.
//
// Single-threaded. Prints no secret; the passphrase it reads is wiped (KeyReading).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "commands/check_fixes.h"
#include "commands/check_report.h"
#include "commands/commands.h"
#include "common/text_check.h"
#include "common/tool_error.h"
#include "ini/ini_scan.h"
#include "installation/identity.h"
#include "installation/journal.h"
#include "installation/load_check.h"
#include "installation/rsa_key.h"
#include "io/entry_access.h"
#include "io/memory_dir.h"
#include "io/safe_files.h"
#include "keys/key_source.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

// What check encrypts with the library's keys to compare them with what the files give.
constexpr const char* kCheckProbe = "kestcipher check probe";

std::string modeText(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string attrsText(const struct stat& st) {
  return "owner " + ownerGroupText(st.st_uid, st.st_gid) + ", mode " + modeText(st.st_mode);
}

std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The installation's directories and files as the descriptor walk finds them: the root opened
// with O_NOFOLLOW, every entry below examined through its directory's descriptor without
// following it (its status and access ACL read through an O_PATH descriptor of the entry), so
// that check follows no link (a link planted at rsakey.pem is reported, never examined
// through). An entry that is missing, or below a directory that cannot be entered, is not
// there.
class WalkedTree {
 public:
  explicit WalkedTree(const Layout& layout) {
    if (layout.root.empty()) return;
    try {
      root_ = DirFd::openRoot(layout.root);
    } catch (const LinkRefused&) {
      EntryAccess link;
      link.st.st_mode = S_IFLNK;
      entries_[layout.root] = link;
      return;
    } catch (const ToolError&) {
      noteRoot(layout.root);
      return;
    }
    const std::optional<EntryAccess> top = accessOf(root_);
    if (!top) return;
    entries_[layout.root] = *top;
    etc_ = enter(root_, kest::kEtcDirName);
    conf_ = enter(etc_, kest::kConfDirName);
    const DirFd ssl = enter(etc_, kest::kSslDirName);
    rsa_ = enter(ssl, kest::kRsaKeyDirName);
    note(conf_, Layout::kCryptoName);
    note(rsa_, Layout::kRsaCfgName);
    note(rsa_, Layout::kRsaPemName);
    for (const char* leftover :
         {Layout::kStagingName, Layout::kJournalName, Layout::kRetiredName}) {
      note(etc_, leftover);
    }
  }
  // The status and ACL of one of the paths the layout names (a link as itself), or nullopt.
  std::optional<EntryAccess> at(const std::string& path) const {
    const auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // The same when path is a directory (a regular file), else nullopt.
  std::optional<EntryAccess> dirAt(const std::string& path) const { return kindAt(path, S_IFDIR); }
  std::optional<EntryAccess> fileAt(const std::string& path) const { return kindAt(path, S_IFREG); }
  // True when a symbolic link stands where an entry of the installation belongs.
  bool linked() const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const auto& entry) { return S_ISLNK(entry.second.st.st_mode); });
  }
  const DirFd& conf() const { return conf_; }
  const DirFd& rsa() const { return rsa_; }

 private:
  std::optional<EntryAccess> kindAt(const std::string& path, mode_t kind) const {
    auto e = at(path);
    if (e && (e->st.st_mode & S_IFMT) != kind) e.reset();
    return e;
  }
  // Records name in dir; returns it opened when it is a directory.
  DirFd enter(const DirFd& dir, const char* name) {
    if (!note(dir, name)) return DirFd();
    try {
      return dir.openDir(name);
    } catch (const ToolError&) {
      return DirFd();
    }
  }
  // Records what stands at a root that cannot be opened as a directory (a file, say), examined
  // through its parent's descriptor.
  void noteRoot(const std::string& root) {
    try {
      const std::vector<std::string> steps = pathSteps(root);
      if (steps.size() < 2) return;
      const DirFd parent = DirFd::open(steps[steps.size() - 2]);
      const std::string name = steps.back().substr(steps.back().find_last_of('/') + 1);
      if (const std::optional<EntryAccess> e = accessAt(parent, name)) entries_[root] = *e;
    } catch (const ToolError&) {
      // A root whose parent cannot be reached is simply not there.
    }
  }
  // Records name's status and ACL; true when it is a directory.
  bool note(const DirFd& dir, const char* name) {
    try {
      const std::optional<EntryAccess> e = accessAt(dir, name);
      if (!e) return false;
      entries_[dir.pathOf(name)] = *e;
      return S_ISDIR(e->st.st_mode);
    } catch (const ToolError&) {
      return false;
    }
  }

  DirFd root_, etc_, conf_, rsa_;
  std::map<std::string, EntryAccess> entries_;
};

// An interrupted init or rekey, a staging tree or journal the tool did not write, and what a
// finished or cut-short one left behind.
Findings journalFindings(const Layout& layout, const WalkedTree& tree, CheckFacts& facts) {
  Findings out;
  const std::string foreign = foreignLeftover(layout.root);
  if (!foreign.empty()) {
    // Not an interrupted rekey: rekey refuses it, and nothing of it may be put in place.
    out.push_back(error("rekey", foreign, Problem::kForeignJournal));
  } else if (tree.at(layout.rekeyJournal())) {
    Finding f;
    f.label = "rekey";
    f.severity = "INTERRUPTED";
    f.path = layout.rekeyJournal();
    f.seen = f.path + " holds an init or rekey interrupted after its commit (secrets included)";
    f.fix = "run `kestcipher rekey " + layout.root + "` to complete or roll it back";
    f.problem = Problem::kInterrupted;
    facts.interrupted = f.path;
    out.push_back(std::move(f));
  } else if (tree.at(layout.rekeyStaging())) {
    // Staged, never committed: nothing in place changed and the installation loads as it did.
    out.push_back(warning("rekey", layout.rekeyStaging(),
                          layout.rekeyStaging() +
                              " holds the staged files of an init or rekey cut short before its "
                              "commit (secrets included); nothing in place was changed, and the "
                              "next init or rekey removes it",
                          Problem::kRetiredJournal));
  }
  if (tree.at(layout.retiredJournal())) {
    out.push_back(warning("rekey", layout.retiredJournal(),
                          layout.retiredJournal() +
                              " is the journal of a finished rekey whose removal was cut short (it "
                              "holds secrets); the next init or rekey removes it",
                          Problem::kRetiredJournal));
  }
  return out;
}

// The views of killed edit runs of this user (memory_dir.h): plaintext in memory until the next
// edit removes them. Not a fault of the installation, so a warning that leaves it sound.
Findings editLeftoverFindings() {
  Findings out;
  for (const std::string& path : memoryDirLeftovers(false)) {
    out.push_back(warning("edit", path,
                          path + " is the plaintext view of a killed kestcipher edit (secrets "
                                 "included, in memory only)",
                          Problem::kEditLeftover));
  }
  return out;
}

// Links, non-regular files and leftovers where the installation's own entries are: the library
// may load through them, but init and rekey refuse them.
Findings entryFindings(const Layout& layout, const WalkedTree& tree) {
  Findings out;
  auto odd = [&](const std::string& path, bool wantDir) {
    const std::optional<EntryAccess> e = tree.at(path);
    if (!e) return;
    const mode_t mode = e->st.st_mode;
    if (wantDir ? S_ISDIR(mode) : S_ISREG(mode)) return;
    if (path == layout.root && !S_ISLNK(mode)) {
      out.push_back(error("files", path + " is not a directory", Problem::kRootNotDirectory));
      out.back().path = path;
      return;
    }
    const char* what = S_ISLNK(mode) ? " is a symbolic link"
                       : wantDir     ? " is not a directory"
                                     : " is not a regular file";
    Finding f = warning("files", path, path + what, Problem::kEntries);
    f.note = "init and rekey refuse it";
    out.push_back(std::move(f));
  };
  for (const std::string& dir : {layout.root, layout.root + "/etc", layout.confDir(),
                                 layout.root + "/etc/ssl", layout.rsaDir()}) {
    odd(dir, true);
  }
  for (const std::string& file : {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()}) {
    odd(file, false);
  }
  for (const DirFd* d : {&tree.conf(), &tree.rsa()}) {
    if (d->valid() && d->hasStaleTemporaries()) {
      const std::string& dir = d->path();
      out.push_back(warning("files", dir,
                            dir + " holds temporary files (" + kTemporaryPrefix +
                                "*) of an interrupted write; the next init or rekey removes them",
                            Problem::kRetiredJournal));
    }
  }
  return out;
}

// The user the installation's service runs as, and how check came to it.
struct ServiceUser {
  Identity id;
  std::string source;  // "the owner of DIR" or "--as"
};

// The owner of etc/conf (which init --owner and rekey keep), else of the root; --as names another.
ServiceUser serviceUserOf(const Layout& layout, const WalkedTree& tree, const std::string& asUser) {
  if (!asUser.empty()) {
    // A wrong --as is a wrong command line, as a wrong init --owner is.
    if (asUser.find(':') != std::string::npos) {
      throw UsageError("--as " + asUser + ": a user, not USER:GROUP");
    }
    const std::optional<Identity> user = findUser(asUser);
    if (!user) throw UsageError("--as " + asUser + ": no such user (a user name or a numeric uid)");
    ServiceUser named = {*user, "--as"};
    if (::geteuid() != 0 && named.id.uid != ::geteuid()) {
      throw ToolError("--as " + asUser + ": only root can load the installation as another user");
    }
    return named;
  }
  for (const std::string& dir : {layout.confDir(), layout.root}) {
    if (layout.root.empty()) break;
    if (const std::optional<EntryAccess> e = tree.dirAt(dir)) {
      return {ownerOf(FileAttrs{e->st.st_uid, e->st.st_gid, 0}), "the owner of " + dir};
    }
  }
  return {identityOf(::geteuid(), ::getegid()), "the user running check"};
}

// The installation's directories, ROOT first, and its three files.
std::vector<std::string> installationDirs(const Layout& layout) {
  return {layout.root, layout.root + "/etc", layout.confDir(), layout.root + "/etc/ssl",
          layout.rsaDir()};
}
std::vector<std::string> installationFiles(const Layout& layout) {
  return {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()};
}

// True when id may enter every directory of the installation and read its three files (those
// that exist; a link is reported on its own and judged by nothing it may point to).
bool readsAll(const Layout& layout, const WalkedTree& tree, const Identity& id) {
  std::vector<std::string> paths = installationDirs(layout);
  for (const std::string& file : installationFiles(layout)) paths.push_back(file);
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
    const std::optional<EntryAccess> e = tree.at(path);
    return !e || S_ISLNK(e->st.st_mode) || mayUse(id, *e);
  });
}

// The command that lets service read path (enter it, for a directory): the mask widened when
// the mask alone takes its ACL entry away, a chmod when it owns it already, the group's bit
// when it reaches path through the group, else a chown.
std::string readFix(const std::string& path, const EntryAccess& e, const Identity& service) {
  const bool dir = S_ISDIR(e.st.st_mode);
  std::string mask = maskFix(service, e, dir ? X_OK : R_OK, path);
  if (!mask.empty()) return mask;
  if (e.st.st_uid == service.uid) return std::string("chmod ") + (dir ? "0750 " : "0640 ") + path;
  if (inGroup(service, e.st.st_gid)) return std::string("chmod g+") + (dir ? "rx " : "r ") + path;
  return "chown " + ownerGroupText(service.uid, service.gid) + " " + path;
}

// Who beyond root, the service user, its group and the tree's owner (the owner of etc/conf,
// whose tree a second service may share through its group) may change an entry of the
// installation, each with its fix.
std::vector<Changer> changersOfEntry(const std::string& path, const EntryAccess& e,
                                     const Identity& service, uid_t treeOwner) {
  return changersOf(path, e, {service.uid, treeOwner}, service.gid,
                    ownerGroupText(service.uid, service.gid));
}

// The finding for the changers of path: who, and every fix joined into one command line.
Finding changerFinding(const std::string& path, const EntryAccess& e,
                       const std::vector<Changer>& changers, const char* verb, Problem problem) {
  std::string who;
  std::string fix;
  for (const Changer& c : changers) {
    who += (who.empty() ? "" : ", ") + c.who;
    fix += (fix.empty() ? "" : " && ") + c.fix;
  }
  Finding f = warning("permissions", path, path + verb + who, problem);
  f.fix = fix;
  f.note = attrsText(e.st);
  return f;
}

// Whom a file is open to beyond the service user and its group, by mode or ACL ("" for no one),
// and the command that closes it.
std::pair<std::string, std::string> readersOf(const std::string& path, const EntryAccess& e,
                                              const Identity& service) {
  const struct stat& st = e.st;
  std::string who;
  std::vector<std::string> fixes;
  const std::vector<std::string> acl = aclGrants(e, R_OK, service);
  if (!e.named.empty()) fixes.push_back("setfacl -b " + path);
  // Read by the service user's own group is how a service group is given access; more is not.
  const mode_t group = (acl.empty() ? e.groupPerms & e.mask : e.groupPerms);
  const bool ownGroup = inGroup(service, st.st_gid);
  if (group != 0 && ((group & 03) != 0 || !ownGroup)) {
    fixes.push_back(std::string("chmod ") + (ownGroup ? "g-wx " : "g= ") + path);
  }
  if ((st.st_mode & 07) != 0) {
    who = "others";
    fixes.push_back("chmod o= " + path);
  } else if (!acl.empty()) {
    who = "others";
  } else if (group != 0 && ((group & 03) != 0 || !ownGroup)) {
    who = "a group";
  }
  if (!acl.empty()) who += " (" + listed(acl) + ", through its ACL)";
  if (who.empty()) return {};
  std::string fix;
  for (const std::string& c : fixes) fix += (fix.empty() ? "" : " && ") + c;
  return {who, fix};
}

// What the service user cannot reach, and, when check runs as someone else, what that user
// cannot reach: each with the fix that fits its owner and mode.
std::optional<Finding> reachFinding(const std::string& root, const std::string& path,
                                    const EntryAccess& e, const Identity& service) {
  const Identity me = identityOf(::geteuid(), ::getegid());
  const char* cannot = S_ISDIR(e.st.st_mode) ? " cannot be entered by " : " cannot be read by ";
  const std::string attrs = " (" + attrsText(e.st) + ")";
  if (!mayUse(service, e)) {
    Finding f = warning(
        "permissions", path,
        path + cannot + describeIdentity(service) + ", the installation's service user" + attrs,
        Problem::kServiceCannotRead);
    f.fix = readFix(path, e, service);
    f.unsound = true;
    return f;
  }
  if (me.uid == 0 || me.uid == service.uid || mayUse(me, e)) return std::nullopt;
  if (service.uid == 0) {
    // A tree of root's, checked by a user as a service's ExecStartPre does: the service runs
    // as that user, and root's tree is what keeps it out.
    Finding f = warning("permissions", path,
                        path + cannot + describeIdentity(me) +
                            ", who runs this check, and the installation belongs to root" + attrs,
                        Problem::kServiceCannotRead);
    f.fix = "if the service runs as " + describeIdentity(me) + ": chown -R " +
            ownerGroupText(me.uid, me.gid) + " " + root;
    f.unsound = true;
    return f;
  }
  Finding f = warning("permissions", path,
                      path + cannot + describeIdentity(me) + ", who runs this check" + attrs,
                      Problem::kCheckedAsOther);
  f.fix = "run it as the service user, " + describeIdentity(service) + ", or as root";
  return f;
}

// The directories above ROOT that someone besides root, the service user and the tree's owner
// may change: whoever may rename ROOT's entry (or ROOT's parent's) may replace the whole
// installation. A warning, not unsound: they are the operator's naming, outside what init and
// rekey manage, and the tool never changes them.
Findings parentFindings(const Layout& layout, const Identity& service, uid_t treeOwner) {
  Findings out;
  for (const ParentChange& p :
       parentChanges(layout.root, {service.uid, treeOwner}, service.gid, nullptr)) {
    Finding f = changerFinding(p.path, p.access, p.changers, " may be changed by ",
                               Problem::kWritableParent);
    f.note += "; whoever may change it may replace " + layout.root;
    out.push_back(std::move(f));
  }
  return out;
}

// What the service user cannot read, files open beyond it and its group, and entries others may
// change.
Findings permissionFindings(const Layout& layout, const WalkedTree& tree, const Identity& service) {
  Findings out;
  const uid_t treeOwner = serviceUserOf(layout, tree, "").id.uid;
  append(out, parentFindings(layout, service, treeOwner));
  for (const std::string& dir : installationDirs(layout)) {
    const std::optional<EntryAccess> e = tree.dirAt(dir);
    if (!e) continue;
    if (auto f = reachFinding(layout.root, dir, *e, service)) out.push_back(std::move(*f));
    // Whoever may write a directory may replace the files in it (crypto.cfg among them).
    const std::vector<Changer> changers = changersOfEntry(dir, *e, service, treeOwner);
    if (changers.empty()) continue;
    Finding f =
        changerFinding(dir, *e, changers, " may be written by ", Problem::kWritableDirectory);
    f.note += "; anyone who may write it may replace its files";
    f.unsound = true;
    out.push_back(std::move(f));
  }
  for (const std::string& path : installationFiles(layout)) {
    const std::optional<EntryAccess> e = tree.fileAt(path);
    if (!e) continue;
    if (auto f = reachFinding(layout.root, path, *e, service)) out.push_back(std::move(*f));
    const std::vector<Changer> changers = changersOfEntry(path, *e, service, treeOwner);
    if (!changers.empty()) {
      Finding f = changerFinding(path, *e, changers, " may be changed by ", Problem::kWritableFile);
      f.note += "; whoever may change it decides the keys the library loads";
      f.unsound = true;
      out.push_back(std::move(f));
    }
    const auto [readers, fix] = readersOf(path, *e, service);
    if (readers.empty()) continue;
    Finding f = warning("permissions", path, path + " is open to ", Problem::kPermissions);
    f.seen += readers;
    f.fix = fix;
    f.note = "mode " + modeText(e->st.st_mode);
    f.note += "; kestcipher writes 0600, or 0640 for the service user's group, and no ACL";
    // The passphrase in crypto.cfg gives the dynamic key, and through it the RSA key password:
    // open beyond the service, the installation protects nothing. The RSA files are encrypted
    // under that key.
    if (path == layout.cryptoCfg()) {
      f.problem = Problem::kCryptoCfgOpen;
      f.unsound = true;
    }
    out.push_back(std::move(f));
  }
  return out;
}

Problem keyProblem(KeySource source) {
  switch (source) {
    case KeySource::kNoRoot: return Problem::kNoRoot;
    case KeySource::kMissing: return Problem::kCryptoCfgMissing;
    case KeySource::kUnreadable: return Problem::kCryptoCfgUnreadable;
    case KeySource::kUnparsable: return Problem::kCryptoCfgUnparsable;
    case KeySource::kEmpty: return Problem::kPassphraseEmpty;
    case KeySource::kInvalidCipherText: return Problem::kPassphraseNotCipherText;
    case KeySource::kDefaultWord: return Problem::kPassphraseDefault;
    case KeySource::kDerived: break;
  }
  return Problem::kNoRoot;
}

Problem rsaProblem(int rc) {
  switch (rc) {
    case 1: return Problem::kRsaCfg;
    case 2: return Problem::kRsaPem;
    case 3: return Problem::kRsaKey;
    case 10: return Problem::kNoRoot;
    default: return Problem::kRsaOther;
  }
}

// Why rsakey.cfg or rsakey.pem is not usable, as far as the files show it.
std::string fileProblem(const WalkedTree& tree, const std::string& path) {
  const std::optional<EntryAccess> e = tree.at(path);
  if (!e && tree.rsa().valid()) return path + ": " + errorText(ENOENT);
  if (!e) return path + ": cannot be reached (a directory above it is missing or closed)";
  if (!S_ISREG(e->st.st_mode)) return path + ": not a regular file";
  return "";
}

std::string rsaDetail(int rc, const Layout& layout, const WalkedTree& tree, const KeyReading& key) {
  if (rc == 1) {
    std::string problem = fileProblem(tree, layout.rsaCfg());
    if (!problem.empty()) return problem;
    try {
      const Secret text(tree.rsa().readFile(Layout::kRsaCfgName));
      if (iniValue(text.view(), scanIni(text.view()), kest::kRsaSectionName,
                   kest::kPrivateKeyPasswordKey)
              .empty()) {
        return layout.rsaCfg() + ": [rsakey] has no value for privateKeyPassword";
      }
    } catch (const ToolError& e) {
      return layout.rsaCfg() + ": cannot be read (" + e.what() + ")";
    }
    return "";
  }
  if (rc == 2) return fileProblem(tree, layout.rsaPem());
  if (rc == 3) {
    const std::optional<EntryAccess> e = tree.fileAt(layout.rsaPem());
    if (e && static_cast<std::size_t>(e->st.st_size) > kest::kKeyFileLimit) {
      return layout.rsaPem() + " is " + std::to_string(e->st.st_size) +
             " bytes: the library reads only its first " + std::to_string(kest::kKeyFileLimit);
    }
  }
  if (rc == 3 && key.source != KeySource::kDerived) {
    return "privateKeyPassword may be encrypted under a dynamic key that crypto.cfg no longer "
           "gives";
  }
  return "";
}

// The dynamic key as crypto.cfg gives it, checked against the library's view (when its load
// reported). unreadable is the problem of a file this process cannot read (the fix is to read
// it as the service does).
Findings dynamicKeyFindings(const std::string& root, std::optional<Problem> unreadable,
                            const LibraryView& view, KeyReading& key, CheckFacts& facts,
                            bool& agrees) {
  Findings out;
  try {
    key = readInstallationKey(root);
  } catch (const LinkRefused& e) {
    key.source = KeySource::kUnreadable;
    key.detail = e.what();
  }
  agrees = view.problem.empty() && view.probeCipher == encryptUnder(key, kCheckProbe);
  if (key.source == KeySource::kDerived) {
    out.push_back(fact("dynamic key", key.detail));
    if (key.fromEncrypted && !looksLikeText(key.passphrase.view())) {
      Finding f = fact("",
                       "cryptopassphrase_encrypted decrypts to bytes that are not text: it was "
                       "probably written by a build with another KEST_DEFAULT_KEY");
      f.severity = "WARNING";
      out.push_back(std::move(f));
    }
  } else if (unreadable == Problem::kCheckedAsOther && key.source == KeySource::kUnreadable) {
    // The user running check cannot read crypto.cfg: what the service gets is not known here.
    Finding f = warning("dynamic key", "",
                        "not known: crypto.cfg cannot be read by " +
                            describeIdentity(identityOf(::geteuid(), ::getegid())) +
                            ", who runs this check (" + key.detail + ")",
                        Problem::kCheckedAsOther);
    f.unsound = true;
    out.push_back(std::move(f));
    facts.keyUnread = true;
  } else {
    Finding f = warning("dynamic key", "", "falls back to the default key: " + key.detail,
                        keyProblem(key.source));
    if (unreadable && key.source == KeySource::kUnreadable) f.problem = *unreadable;
    out.push_back(std::move(f));
  }
  facts.keyState = facts.keyUnread                     ? "unread"
                   : key.source == KeySource::kDerived ? "derived"
                                                       : "default";
  facts.derived = key.source == KeySource::kDerived;
  facts.keyReason = key.detail;
  if (!agrees && view.problem.empty()) {
    out.push_back(error("", "the library's dynamic key differs from what crypto.cfg gives",
                        Problem::kLibraryDisagrees));
  }
  return out;
}

// The RSA key as the library's view found it.
Findings rsaFindings(const Layout& layout, const WalkedTree& tree, const LibraryView& view,
                     const KeyReading& key, std::optional<Problem> unreadable, CheckFacts& facts,
                     bool& loads) {
  Findings out;
  loads = false;
  if (!view.problem.empty()) {
    // A load that hangs (a stalled file system) or dies says nothing of the key: it fails.
    out.push_back(error("RSA key", "not loaded: " + view.problem, std::nullopt));
    return out;
  }
  const int rc = view.rsaCode;
  out.push_back(fact("RSA key", "code " + std::to_string(rc) + ": " + rsaCodeMeaning(rc)));
  facts.rsaCode = rc;
  if (rc != 0) {
    std::string detail = rsaDetail(rc, layout, tree, key);
    if (detail.empty()) {
      detail = rc == 10 ? "no installation root: the library has nothing to load"
                        : "the RSA key does not load (code " + std::to_string(rc) + ")";
    }
    out.push_back(error("", detail, unreadable ? *unreadable : rsaProblem(rc)));
    return out;
  }
  const std::vector<unsigned char> spki(view.der.begin(), view.der.end());
  const KeyFacts keyFacts = describePublicKey(spki);
  out.push_back(fact("key size", std::to_string(keyFacts.bits) + " bits"));
  out.push_back(fact("fingerprint", keyFacts.fingerprint));
  facts.bits = keyFacts.bits;
  facts.fingerprint = keyFacts.fingerprint;
  if (view.roundTrip != 0) {
    out.push_back(
        error("", "an RSA-OAEP round trip fails (code " + std::to_string(view.roundTrip) + ")",
              Problem::kRoundTrip));
    return out;
  }
  loads = true;
  return out;
}

// The bytes of name in dir, read through the walk (no link followed, a regular file only), or
// nullopt when the walk finds no such file or it is larger than any file the library reads.
std::optional<Secret> walkedBytes(const DirFd& dir, const char* name) {
  if (!dir.valid()) return std::nullopt;
  try {
    return Secret(dir.readFile(name, nullptr, kest::kIniFileLimit));
  } catch (const ToolError&) {
    return std::nullopt;
  }
}

// Root's copy of the three files the library reads, read through the walk, in a memory
// directory of its own (MemoryDir) that no other user may enter or change: root's load reads
// that copy, never the tree by its path, so a link or FIFO another user plants after the walk
// cannot lead it. A file the walk cannot read (missing, not a regular file, too large) is left
// out, as the library finds a file it cannot open.
MemoryDir walkedCopy(const WalkedTree& tree) {
  // A copy a killed check left is removed here; a killed edit's view is reported, not removed.
  MemoryDir dir = MemoryDir::create(MemoryUse::kLoadCopy);
  const std::string etc = kest::kEtcDirName;
  const std::string conf = etc + "/" + kest::kConfDirName;
  const std::string ssl = etc + "/" + kest::kSslDirName;
  const std::string rsa = ssl + "/" + kest::kRsaKeyDirName;
  for (const std::string& d : {etc, conf, ssl, rsa}) dir.makeDir(d);
  const struct {
    const DirFd& from;
    const char* name;
    std::string to;
    std::size_t keep;
  } files[] = {
      {tree.conf(), Layout::kCryptoName, conf, kest::kIniFileLimit},
      {tree.rsa(), Layout::kRsaCfgName, rsa, kest::kIniFileLimit},
      {tree.rsa(), Layout::kRsaPemName, rsa, kest::kKeyFileLimit},
  };
  for (const auto& f : files) {
    // Of rsakey.pem the library reads only the first kKeyFileLimit bytes: the copy holds those.
    if (const std::optional<Secret> bytes = walkedBytes(f.from, f.name)) {
      dir.writeFile(f.to + "/" + f.name, bytes->view().substr(0, f.keep));
    }
  }
  return dir;
}

// The library's view of the installation, from a forked child under the load check's deadline:
// root's from its walked copy (from the tree by its path when no memory file system can hold
// one), any other user's from the tree by its path (it loads only what it may read anyway).
LibraryView libraryView(const Layout& layout, const WalkedTree& tree) {
  if (::geteuid() != 0 || layout.root.empty()) {
    return viewLibrary(layout.root, kCheckProbe, nullptr, layout.root);
  }
  std::optional<MemoryDir> copy;
  try {
    copy.emplace(walkedCopy(tree));
  } catch (const ToolError&) {
    // No memory file system to hold the copy: the child loads the tree by its path, as a check
    // by any other user does, still under the deadline.
    return viewLibrary(layout.root, kCheckProbe, nullptr, layout.root);
  }
  return viewLibrary(copy->path(), kCheckProbe, nullptr, layout.root);
}

// The load as the service user (a child that has taken it on, when root runs check). Its fix
// names permissions only when this process's own load succeeded: otherwise the cause is what
// the steps above found, and their fixes stand.
Finding serviceLoadFinding(const std::string& serviceProblem, const Identity& service,
                           bool ownLoadWorks) {
  if (serviceProblem.empty()) return fact("service load", "loads as " + describeIdentity(service));
  return error("service load", serviceProblem,
               ownLoadWorks ? std::optional<Problem>(Problem::kOwnerCannotLoad) : std::nullopt);
}

Finding serviceUserFact(const ServiceUser& service) {
  std::string seen = describeIdentity(service.id) + ", " + service.source;
  if (::geteuid() != 0 && service.id.uid != ::geteuid()) {
    seen += " (this check runs as " + describeIdentity(identityOf(::geteuid(), ::getegid())) +
            " and sees what it may read)";
  }
  return fact("service user", seen);
}

bool unsound(const Findings& findings) {
  return std::any_of(findings.begin(), findings.end(), [](const Finding& f) { return f.unsound; });
}

// The result line and its exit status.
Finding resultOf(const Findings& findings, const CheckFacts& facts, KeySource source,
                 CheckFacts& out) {
  const char* text = "sound";
  out.status = kExitOk;
  if (facts.root.empty()) {
    text = "no installation root";
    out.status = kExitUsage;
  } else if (!facts.interrupted.empty()) {
    text = "interrupted rekey";
    out.status = kExitInterrupted;
  } else if (facts.keyUnread) {
    text = "not judged: the user running check cannot read the installation";
    out.status = kExitFailure;
  } else if (unsound(findings)) {
    text = "NOT sound";
    out.status = kExitFailure;
  } else if (source != KeySource::kDerived) {
    text = "loads, but the dynamic key is the default key";
    out.status = kExitDefaultKey;
  }
  out.result = text;
  return fact("result", text);
}

Findings runCheck(const std::string& root, const std::string& asUser, CheckFacts& facts) {
  facts.root = root;
  const Layout layout(root);
  const WalkedTree tree(layout);
  const ServiceUser service = serviceUserOf(layout, tree, asUser);  // refuses a wrong --as first
  Findings out = {fact("installation", root)};
  if (buildUsesPublicDefaultKey()) {
    out.push_back(warning("build", "", publicDefaultKeyWarning(), Problem::kPublicDefaultKey));
  }
  if (!root.empty()) {
    append(out, journalFindings(layout, tree, facts));
    append(out, entryFindings(layout, tree));
  }
  append(out, editLeftoverFindings());
  out.push_back(serviceUserFact(service));
  facts.service = service.id;

  // Root reads every file: the service does not, so root's check also loads the installation
  // as the service user. It runs before this process uses the library: a forked child keeps an
  // RSA key loaded here.
  const Identity me = identityOf(::geteuid(), ::getegid());
  std::optional<Problem> unreadable;
  if (!root.empty() && !readsAll(layout, tree, me)) {
    // A tree of root's read by another user is the service's own fault (see reachFinding).
    const bool asService = me.uid == service.id.uid || service.id.uid == 0;
    unreadable = asService ? Problem::kServiceCannotRead : Problem::kCheckedAsOther;
  }
  if (const std::optional<EntryAccess> top = tree.at(root);
      top && !S_ISDIR(top->st.st_mode) && !S_ISLNK(top->st.st_mode)) {
    unreadable = Problem::kRootNotDirectory;  // nothing below it can be read: that is the cause
  }
  const bool loadAsService = ::geteuid() == 0 && service.id.uid != 0 && !root.empty();
  const std::string serviceProblem = loadAsService ? verifyLoads(root, {}, &service.id) : "";

  // Root's own load would follow a link in the tree into a file the service user may not read
  // (and print what it found there): with a link in the tree, root loads only in the child
  // that has taken on the service user. Any other user loads only what it may read anyway.
  const bool loadHere = ::geteuid() != 0 || !tree.linked();
  KeyReading key;
  bool agrees = false;
  bool rsaLoads = false;
  if (loadHere) {
    const LibraryView view = libraryView(layout, tree);
    append(out, dynamicKeyFindings(root, unreadable, view, key, facts, agrees));
    append(out, rsaFindings(layout, tree, view, key, unreadable, facts, rsaLoads));
  } else {
    out.push_back(error("RSA key",
                        "not loaded by root: a symbolic link stands in the installation (see "
                        "above); root reads nothing through a link, which the service user may "
                        "have planted",
                        Problem::kEntries));
  }
  if (!root.empty()) append(out, permissionFindings(layout, tree, service.id));
  const bool ownLoadWorks = rsaLoads && agrees;
  if (loadAsService) {
    facts.serviceLoad = serviceProblem.empty() ? "loads" : "fails";
    facts.serviceProblem = serviceProblem;
    out.push_back(serviceLoadFinding(serviceProblem, service.id, ownLoadWorks));
  } else if (service.id.uid == ::geteuid() && !root.empty()) {
    // This process is the service user: its own load above is the service's.
    facts.serviceLoad = ownLoadWorks && !unsound(out) ? "loads" : "fails";
  }
  // A finding that makes the installation unsound is an error, whatever step found it.
  for (Finding& f : out) {
    if (f.unsound && f.severity == "WARNING") f.severity = "ERROR";
  }
  out.push_back(resultOf(out, facts, key.source, facts));
  return out;
}

struct CheckOptions {
  RootChoice root;
  bool json = false;
  bool quiet = false;
  std::string as;  // --as USER
};

int runCheckCommand(const CheckOptions& o) {
  // No root is a usage error (exit 2); --json still gives its document, with root null.
  const std::string root = chosenRoot(o.root);
  if (root.empty() && !o.json) throw UsageError(kNoRootText);
  CheckFacts facts;
  Findings findings;
  try {
    findings = runCheck(root, o.as, facts);
  } catch (const UsageError& e) {
    // A wrong --as: --json still gives its document, saying why nothing was checked.
    if (!o.json) throw;
    facts = CheckFacts();
    facts.root = root;
    facts.result = "usage error";
    facts.status = kExitUsage;
    printJson(facts, {error("service user", e.what(), std::nullopt)});
    finishStandardOutput();
    throw;
  }
  if (o.json) {
    printJson(facts, findings);
  } else if (!o.quiet || facts.status != kExitOk) {
    // -q prints nothing for a sound installation; otherwise it leaves out the public key's size
    // and fingerprint.
    if (o.quiet) {
      findings.erase(std::remove_if(findings.begin(), findings.end(),
                                    [](const Finding& f) {
                                      return f.severity.empty() &&
                                             (f.label == "key size" || f.label == "fingerprint");
                                    }),
                     findings.end());
    }
    printText(findings);
  }
  if (root.empty()) {
    finishStandardOutput();
    throw UsageError(kNoRootText);
  }
  return facts.status;
}

}  // namespace

void setupCheckCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<CheckOptions>();
  auto* cmd = app.add_subcommand(
      "check", "say what the library will do with an installation; exit 0 only when sound");
  addRootOptions(cmd, o->root, "installation root (default: KEST_ROOT)");
  cmd->add_flag("--json", o->json,
                "print one JSON object instead of the report (the same exit status)");
  cmd->add_option("--as", o->as,
                  "the service user to load the installation as when run by root (default: the "
                  "owner of ROOT/etc/conf, else of ROOT)")
      ->type_name("USER");
  addQuietOption(cmd, o->quiet);
  cmd->footer(
      examplesHelp(
          {{"kestcipher check /opt/app", "the report, exit 0 only when the installation is sound"},
           {"kestcipher check -q /opt/app && systemctl start app",
            "nothing printed when sound, as an ExecStartPre"},
           {"kestcipher check --json /opt/app",
            "the same facts as one JSON object, for monitoring"}}) +
      "\n\n" +
      commandExitHelp(
          {{kExitOk, "the installation is sound"},
           {kExitFailure,
            "not sound: the RSA key does not load (also as its service user), the library "
            "disagrees "
            "with crypto.cfg, or a journal or staging tree kestcipher did not write is there; or "
            "the "
            "report cannot be written"},
           {kExitUsage,
            "the command line is wrong (one line names the option), or no installation root is "
            "given"},
           {kExitDefaultKey, "everything loads, but the dynamic key falls back to the default key"},
           {kExitInterrupted, "an init or rekey was interrupted: run kestcipher rekey ROOT"}}));
  cmd->callback([o, &status] { status = finishReport(runCheckCommand(*o)); });
}

}  // namespace kestcipher
