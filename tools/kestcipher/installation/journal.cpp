// SPDX-License-Identifier: Apache-2.0
// The journal of an init or rekey (see journal.h): the plans of its staging, forward and roll
// back phases, and what a stop of each means.
// Single-threaded. Wipes the file contents it reads (Secret).
#include "installation/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/deferred_signals.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "installation/identity.h"
#include "installation/load_check.h"
#include "io/file_plan.h"
#include "io/safe_files.h"
#include "keys/key_source.h"
#include "layout/generations.h"
#include "layout/install_dirs.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

constexpr char kKeptName[] = "kept.cfg";      // the replaced crypto.cfg as it is to be kept
constexpr char kNumberName[] = "generation";  // the number the kept files take, in decimal
constexpr const char* kFileNames[] = {Layout::kCryptoName, Layout::kRsaCfgName,
                                      Layout::kRsaPemName};

// The member of t (an InstallTree, const or not) that holds the file name.
template <typename Tree>
auto& fileOf(Tree& t, const char* name) {
  if (std::strcmp(name, Layout::kCryptoName) == 0) return t.crypto;
  return std::strcmp(name, Layout::kRsaCfgName) == 0 ? t.rsaCfg : t.rsaPem;
}

// The two file directories of one side (new/ or old/) of a journal.
struct SideDirs {
  DirFd conf, rsa;
  const DirFd& dirOf(const char* name) const {
    return std::strcmp(name, Layout::kCryptoName) == 0 ? conf : rsa;
  }
};

// The refusal of a leftover the tool did not write: named, and left as it is.
class ForeignLeftover : public ToolError {
 public:
  using ToolError::ToolError;
};
ForeignLeftover foreign(const std::string& journalPath, const std::string& why) {
  return ForeignLeftover(journalPath + ": not a journal kestcipher wrote (" + why +
                         "); refused and left as it is, nothing was changed: see what it holds, "
                         "then remove it");
}

// Who may own what the tool writes in ROOT/etc: root, the tool's user and the owners of the
// installation's own directories and files (a user who may only write ROOT/etc owns none).
class Trusted {
 public:
  Trusted(const InstallDirs& d, const InstallTree& installed) {
    uids_ = {0, ::geteuid()};
    for (const DirFd* dir : {&d.conf, &d.rsa}) {
      struct stat st {};
      if (dir->valid() && ::fstat(dir->get(), &st) == 0) uids_.push_back(st.st_uid);
    }
    for (const char* name : kFileNames) {
      const TreeFile& f = fileOf(installed, name);
      if (f.present) uids_.push_back(f.attrs.uid);
    }
  }
  bool owns(uid_t uid) const { return std::find(uids_.begin(), uids_.end(), uid) != uids_.end(); }

  // Refuses (as foreign to journalPath) a directory of a journal that is not as the tool makes
  // it: owned by one of these, closed to group and others.
  void requireDir(const DirFd& dir, const std::string& journalPath) const {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) throw ToolError(dir.path() + ": " + lastError());
    if (!owns(st.st_uid)) {
      throw foreign(journalPath, dir.path() + " is owned by " +
                                     describeIdentity(identityOf(st.st_uid, st.st_gid)) +
                                     ", not by root or an owner of the installation");
    }
    if ((st.st_mode & 077) != 0) {
      throw foreign(journalPath, dir.path() + " is open to its group or others");
    }
  }
  // A file keeps the mode of the file it stands for; in directories closed to others, its
  // owner is what says who wrote it.
  void requireFile(const TreeFile& f, const std::string& path,
                   const std::string& journalPath) const {
    if (f.present && !owns(f.attrs.uid)) {
      throw foreign(journalPath, path + " is owned by " +
                                     describeIdentity(identityOf(f.attrs.uid, f.attrs.gid)) +
                                     ", not by root or an owner of the installation");
    }
  }

 private:
  std::vector<uid_t> uids_;
};

DirFd requiredDir(const DirFd& parent, const char* name, const Trusted& trust,
                  const std::string& journalPath) {
  DirFd dir = parent.openDir(name);
  if (!dir.valid()) throw foreign(journalPath, parent.pathOf(name) + " is missing");
  trust.requireDir(dir, journalPath);
  return dir;
}

// One side of a journal, whole: its file directories, each checked, and its files.
SideDirs openSide(const DirFd& journal, const char* side, const Trusted& trust,
                  InstallTree& files) {
  const std::string& jp = journal.path();
  const DirFd s = requiredDir(journal, side, trust, jp);
  const DirFd etc = requiredDir(s, "etc", trust, jp);
  const DirFd ssl = requiredDir(etc, "ssl", trust, jp);
  SideDirs dirs{requiredDir(etc, "conf", trust, jp), requiredDir(ssl, "rsakey", trust, jp)};
  for (const char* name : kFileNames) {
    TreeFile& f = fileOf(files, name);
    f = readTreeFile(dirs.dirOf(name), name);
    trust.requireFile(f, dirs.dirOf(name).pathOf(name), jp);
  }
  return dirs;
}

// Stages one side under stage: every entry in it is on disk once its steps are done (makeDir
// flushes the parent of each directory, the two file directories are flushed last), since the
// commit relies on them.
void planSide(FilePlan& p, std::size_t stage, const char* side, const InstallTree& t,
              const FileAttrs& dirs) {
  const std::size_t s = p.makeDir(stage, side, dirs, true);
  const std::size_t etc = p.makeDir(s, kest::kEtcDirName, dirs, true);
  const std::size_t conf = p.makeDir(etc, kest::kConfDirName, dirs, true);
  const std::size_t ssl = p.makeDir(etc, kest::kSslDirName, dirs, true);
  const std::size_t rsa = p.makeDir(ssl, kest::kRsaKeyDirName, dirs, true);
  for (const char* name : kFileNames) {
    const TreeFile& f = fileOf(t, name);
    if (f.present) p.createFile(&f == &t.crypto ? conf : rsa, name, f.text.str(), f.attrs);
  }
  p.sync(conf);
  p.sync(rsa);
}

// A journal opened once, checked as journal.h says and read whole: what finishing it or
// rolling it back works from. Its descriptors stay valid when it is renamed.
struct Journal {
  DirFd dir;
  SideDirs newDirs, oldDirs;
  InstallTree newSide, oldSide;
  bool hasKept = false;
  Secret kept;
  FileAttrs keptAttrs;
  int number = 0;

  bool replacesRsaKey() const {
    return oldSide.rsaPem.present &&
           (!newSide.rsaPem.present || oldSide.rsaPem.text.str() != newSide.rsaPem.text.str());
  }
};

std::unique_ptr<Journal> openJournal(DirFd dir, const InstallTree& installed,
                                     const Trusted& trust) {
  auto j = std::make_unique<Journal>();
  j->dir = std::move(dir);
  const std::string& jp = j->dir.path();
  trust.requireDir(j->dir, jp);
  j->newDirs = openSide(j->dir, "new", trust, j->newSide);
  j->oldDirs = openSide(j->dir, "old", trust, j->oldSide);
  if (!j->dir.hasRegularFile(kNumberName)) throw foreign(jp, "it holds no generation number");
  {
    const Secret text(j->dir.readFile(kNumberName, nullptr, 16));
    const std::string& s = text.str();
    std::size_t end = s.find_first_not_of("0123456789");
    if (end == std::string::npos) end = s.size();
    if (s.empty() || s[0] == '0' || end == 0 || end > 6 || s.substr(end) != "\n") {
      throw foreign(jp, j->dir.pathOf(kNumberName) + " is not a generation number");
    }
    j->number = std::stoi(s.substr(0, end));
  }
  j->hasKept = j->dir.hasRegularFile(kKeptName);
  if (j->hasKept) {
    j->kept = Secret(j->dir.readFile(kKeptName, &j->keptAttrs));
    TreeFile asFile{true, Secret(), j->keptAttrs};
    trust.requireFile(asFile, j->dir.pathOf(kKeptName), jp);
  }
  // A replaced crypto.cfg is always kept, and only a replaced one.
  if (j->hasKept != j->oldSide.crypto.present) {
    throw foreign(jp, j->hasKept ? "it keeps a crypto.cfg its old side does not hold"
                                 : "its old side holds a crypto.cfg it does not keep");
  }
  if (!j->newSide.rsaCfg.present) {
    throw foreign(jp, j->newDirs.rsa.pathOf(Layout::kRsaCfgName) + " is missing");
  }
  // Each installed file is the one it replaces or the one it puts in place: a staged file the
  // old side does not explain is not this installation's journal.
  for (const char* name : kFileNames) {
    const TreeFile& now = fileOf(installed, name);
    if (!sameFile(now, fileOf(j->oldSide, name)) && !sameFile(now, fileOf(j->newSide, name))) {
      throw foreign(jp, std::string("the installed ") + name +
                            " is neither the file its old side holds nor the one its new side "
                            "holds");
    }
  }
  return j;
}

// The directories a plan over a journal works in: the installation's and the journal's.
struct JournalDirs {
  std::size_t etc, conf, rsa, journal, newConf, newRsa, oldConf, oldRsa;
  JournalDirs(FilePlan& p, const InstallDirs& d, const Journal& j)
      : etc(p.dir(d.etc)),
        conf(p.dir(d.conf)),
        rsa(p.dir(d.rsa)),
        journal(p.dir(j.dir)),
        newConf(p.dir(j.newDirs.conf)),
        newRsa(p.dir(j.newDirs.rsa)),
        oldConf(p.dir(j.oldDirs.conf)),
        oldRsa(p.dir(j.oldDirs.rsa)) {}
};

// Retires the journal by one rename, the point of no return: a journal half removed by a crash
// must never be taken for one to finish (it could roll back a completed rekey).
void planRetire(FilePlan& p, std::size_t etc) {
  p.removeTree(etc, Layout::kRetiredName);
  p.rename(etc, Layout::kJournalName, etc, Layout::kRetiredName);
  p.markNoReturn();
  p.interrupt("retired");
}

// Forward: keeps the replaced files under the journal's number, puts the new files in place
// (each only over the journal's copy of the old one), proves the installation loads as loadAs,
// then retires the journal. A fresh run and a recovery carry out this same plan.
FilePlan planForward(const InstallDirs& d, const Journal& j) {
  FilePlan p;
  const JournalDirs at(p, d, j);
  if (j.hasKept) {
    p.keep(at.conf, keptName(Layout::kCryptoName, j.number), at.journal, kKeptName, j.kept.str(),
           j.keptAttrs);
  }
  // A replaced RSA key (init --force) is kept beside it under the same number: the kept
  // crypto.cfg's passphrase decrypts the kept password.
  if (j.replacesRsaKey()) {
    for (const char* name : {Layout::kRsaPemName, Layout::kRsaCfgName}) {
      const TreeFile& f = fileOf(j.oldSide, name);
      if (f.present)
        p.keep(at.rsa, keptName(name, j.number), at.oldRsa, name, f.text.str(), f.attrs);
    }
  }
  p.interrupt("kept");
  p.put(at.conf, Layout::kCryptoName, j.newSide.crypto, at.newConf, j.oldSide.crypto);
  p.interrupt("between-writes");
  p.put(at.rsa, Layout::kRsaCfgName, j.newSide.rsaCfg, at.newRsa, j.oldSide.rsaCfg);
  p.interrupt("after-rsakey-cfg");
  p.put(at.rsa, Layout::kRsaPemName, j.newSide.rsaPem, at.newRsa, j.oldSide.rsaPem);
  p.interrupt("before-cleanup");
  // The temporary names a put cut short by a crash left; a directory is flushed when one goes.
  p.removeTemporaries(at.conf);
  p.removeTemporaries(at.rsa);
  p.checkpoint(at.etc);  // the installation must load, as its owner, before the journal retires
  planRetire(p, at.etc);
  return p;
}

// Back: the old files in place (each only over the journal's copy of the new one), what this
// journal kept under its number dropped, the journal retired.
FilePlan planRollBack(const InstallDirs& d, const Journal& j) {
  FilePlan p;
  const JournalDirs at(p, d, j);
  p.put(at.conf, Layout::kCryptoName, j.oldSide.crypto, at.oldConf, j.newSide.crypto);
  p.put(at.rsa, Layout::kRsaCfgName, j.oldSide.rsaCfg, at.oldRsa, j.newSide.rsaCfg);
  p.put(at.rsa, Layout::kRsaPemName, j.oldSide.rsaPem, at.oldRsa, j.newSide.rsaPem);
  p.removeTemporaries(at.conf);
  p.removeTemporaries(at.rsa);
  if (j.hasKept) p.dropKept(at.conf, keptName(Layout::kCryptoName, j.number), j.kept.str());
  if (j.replacesRsaKey()) {
    for (const char* name : {Layout::kRsaPemName, Layout::kRsaCfgName}) {
      const TreeFile& f = fileOf(j.oldSide, name);
      if (f.present) p.dropKept(at.rsa, keptName(name, j.number), f.text.str());
    }
  }
  planRetire(p, at.etc);
  return p;
}

// Removes the tree `name` of ROOT/etc.
PlanStop removeFromEtc(const InstallDirs& d, const char* name) {
  FilePlan p;
  p.removeTree(p.dir(d.etc), name);
  return runPlan(p);
}

// Removes the retired journal; "" or one line saying what is left and who removes it.
std::string removeRetired(const InstallDirs& d, bool* notDurable = nullptr) {
  try {
    removeFromEtc(d, Layout::kRetiredName).rethrow();
    return "";
  } catch (const NotDurable& e) {
    // The files are in place and flushed; a disk that fails a flush is said, never ignored.
    if (notDurable != nullptr) *notDurable = true;
    return "the journal of the finished replacement, " + d.etc.pathOf(Layout::kRetiredName) +
           ", was removed, but " + e.what() + "; the next init or rekey removes it if it returns";
  } catch (const ToolError& e) {
    return "the journal of the finished replacement, " + d.etc.pathOf(Layout::kRetiredName) +
           ", could not be removed (" + e.what() +
           "); it holds the replaced secrets: the next init or rekey removes it";
  }
}

// Carries out plan; at each checkpoint, check(the checkpoint's directory), whose ToolError
// stops the run there as a failed step would.
template <typename Check>
PlanStop carryOut(const FilePlan& plan, const Check& check) {
  PlanRun run(plan);
  PlanStop stop = run.resume();
  while (stop.paused) {
    try {
      check(run.dir(plan.steps()[stop.at].dir));
    } catch (const ToolError&) {
      return run.fail(std::current_exception());
    }
    stop = run.resume();
  }
  return stop;
}

// Carries out a committed journal's forward plan. Returns "" when done, else what failed, with
// the journal still to roll back. A flush that fails past the point of no return is thrown
// instead: the new files are in place and load, so nothing may be rolled back.
std::string installAndRetire(const InstallDirs& d, const Journal& j, const Identity& loadAs) {
  const std::string& root = d.root.path();
  const PlanStop stop = carryOut(planForward(d, j), [&](const DirFd&) {
    const std::string problem = verifyLoads(root, {}, &loadAs);
    if (!problem.empty()) {
      throw ToolError(root + ": the installation does not load with the new files (" + problem +
                      ")");
    }
  });
  try {
    stop.rethrow();
    return "";
  } catch (const NotDurable& e) {
    if (stop.pastNoReturn) {
      throw ToolError(std::string(e.what()) +
                      " (the new files are in place and load; only the "
                      "removal of the finished journal may be undone by a power loss)");
    }
    return e.flushFailure();  // rolled back next: nothing of the change is to survive
  } catch (const ToolError& e) {
    return e.what();
  }
}

// Carries out a committed journal's roll back; false, with what failed in `failure`, when it
// stopped (the journal is then kept).
bool rollBack(const InstallDirs& d, const Journal& j, std::string& failure) {
  try {
    runPlan(planRollBack(d, j)).rethrow();
    return true;
  } catch (const ToolError& e) {
    failure = e.what();
    return false;
  }
}

// What a signal before the commit leaves, said by the error it throws.
constexpr char kBeforeCommit[] =
    "before the commit: nothing in place was changed, and the staged files are removed";

// The staging of a replacement: the tree written and flushed, opened and checked as a recovery
// would at its checkpoint (checkStaged), then committed by one rename (the step `commit`).
// `made` is the step that makes the tree: a stop from it on leaves a tree to remove.
struct Staging {
  FilePlan plan;
  std::size_t made = 0;
  std::size_t commit = 0;
};

Staging planStaging(const InstallDirs& d, const InstallTree& oldTree, const InstallTree& newTree,
                    const std::string* keptCrypto, const std::string& number) {
  // The journal's directories are the caller's, 0700, whoever owns the installation: until the
  // files are put in place no one else can reach them, to read or to hard-link a staged file.
  const FileAttrs dirs = processAttrs(0700);
  Staging s;
  FilePlan& p = s.plan;
  const std::size_t etc = p.dir(d.etc);
  // One mkdir: whatever is there already (a link planted by the tree's owner) is refused.
  s.made = p.next();
  const std::size_t stage = p.makeDir(etc, Layout::kStagingName, dirs, true);
  p.interrupt("staging");
  planSide(p, stage, "new", newTree, dirs);
  planSide(p, stage, "old", oldTree, dirs);
  if (keptCrypto != nullptr) p.createFile(stage, kKeptName, *keptCrypto, oldTree.crypto.attrs);
  p.createFile(stage, kNumberName, number, FileAttrs{dirs.uid, dirs.gid, 0600});
  // The rename below commits the journal: every entry in it must be on disk first.
  p.sync(stage);
  p.signalCheck(kBeforeCommit);
  p.checkpoint(stage);
  p.interrupt("staged");
  // The last point at which a signal rolls back; after the rename the run finishes.
  p.signalCheck(kBeforeCommit);
  s.commit = p.next();
  p.rename(etc, Layout::kStagingName, etc, Layout::kJournalName);
  p.interrupt("committed");
  return s;
}

// The staging plan's checkpoint: the staged tree (stage) is opened and checked as a recovery
// would, before the commit (the descriptors follow the rename, and messages name the committed
// journal), and loads as the caller, the only one who can enter it; that the service user can
// read the files is proven once they are in place, before the journal is retired.
std::unique_ptr<Journal> checkStaged(const InstallDirs& d, const DirFd& stage,
                                     const InstallTree& oldTree,
                                     const std::vector<unsigned char>& expectedSpki) {
  const int view = ::dup(stage.get());
  if (view < 0) throw ToolError(d.etc.pathOf(Layout::kStagingName) + ": " + lastError());
  std::unique_ptr<Journal> staged =
      openJournal(DirFd(view, d.etc.pathOf(Layout::kJournalName)), oldTree, Trusted(d, oldTree));
  const std::string problem =
      verifyLoads(d.etc.pathOf(Layout::kStagingName) + "/new", expectedSpki, nullptr);
  if (!problem.empty()) throw ToolError(d.root.path() + ": the new files do not load: " + problem);
  return staged;
}

// Undoes a staging that stopped: removes the tree it made (the committed journal when only the
// commit's flush failed, so that no journal is left for the next run to finish). Throws what
// stops that removal when it must be said instead of the staging's own failure.
void undoStaging(const InstallDirs& d, const Staging& s, const PlanStop& stop) {
  if (stop.at < s.made || (stop.stoppedAt(s.made) && !stop.made)) return;  // nothing made
  if (stop.stoppedAt(s.commit) && stop.made) {
    try {
      removeFromEtc(d, Layout::kJournalName).rethrow();
    } catch (const NotDurable&) {
      // Removed; its flush failed as the rename's did.
    }
    return;
  }
  try {
    removeFromEtc(d, Layout::kStagingName).rethrow();
  } catch (const ToolError& e) {
    std::cerr << "kestcipher: " << e.what() << "\n";
  }
}

// Refuses a staging tree or retired journal the tool did not write (it is left alone).
void requireOursToRemove(const InstallDirs& d, const Leftovers& found) {
  const Trusted trust(d, readInstalledTree(d));
  for (const auto& [there, name] :
       {std::pair<bool, const char*>{found.staging, Layout::kStagingName},
        {found.retired, Layout::kRetiredName}}) {
    if (!there) continue;
    const DirFd dir = d.etc.openDir(name);
    if (dir.valid()) trust.requireDir(dir, dir.path());
  }
}

}  // namespace

std::string foreignLeftover(const std::string& root) {
  try {
    const InstallDirs d = openInstallDirs(root);
    const Leftovers found = findLeftovers(d.etc);
    if (!found.any()) return "";
    const InstallTree installed = readInstalledTree(d);
    if (found.journal) {
      (void)openJournal(d.etc.openDir(Layout::kJournalName), installed, Trusted(d, installed));
    }
    requireOursToRemove(d, found);
  } catch (const ForeignLeftover& e) {
    return e.what();
  } catch (const ToolError&) {
    // Links, unreadable files: what check reports on its own.
  }
  return "";
}

Identity ownerOf(const FileAttrs& attrs) {
  Identity id = identityOf(attrs.uid, attrs.gid);
  if (!inGroup(id, attrs.gid)) id.groups.push_back(attrs.gid);
  return id;
}

Identity installationOwner(const InstallDirs& d) {
  // The same rule as check's: the owner of etc/conf, which init --owner sets and every
  // replacement keeps, else of the root.
  for (const DirFd* dir : {&d.conf, &d.root}) {
    struct stat st {};
    if (dir->valid() && ::fstat(dir->get(), &st) == 0) {
      return ownerOf(FileAttrs{st.st_uid, st.st_gid, 0});
    }
  }
  return ownerOf(processAttrs(0));
}

InstallTree readInstalledTree(const InstallDirs& d) {
  InstallTree t;
  t.crypto = readTreeFile(d.conf, Layout::kCryptoName);
  t.rsaCfg = readTreeFile(d.rsa, Layout::kRsaCfgName);
  t.rsaPem = readTreeFile(d.rsa, Layout::kRsaPemName);
  return t;
}

void requireSingleNames(const InstallDirs& d, const InstallTree& t) {
  if (t.crypto.present) (void)d.conf.replaceableFile(Layout::kCryptoName);
  if (t.rsaCfg.present) (void)d.rsa.replaceableFile(Layout::kRsaCfgName);
  if (t.rsaPem.present) (void)d.rsa.replaceableFile(Layout::kRsaPemName);
}

Leftovers findLeftovers(const DirFd& etc) {
  Leftovers f;
  if (!etc.valid()) return f;
  auto isDir = [&](const char* name) {
    const auto st = etc.statEntry(name);
    if (!st) return false;
    if (!S_ISDIR(st->st_mode)) {
      throw ToolError(etc.pathOf(name) + (S_ISLNK(st->st_mode)
                                              ? ": is a symbolic link (refused: remove it)"
                                              : ": is not a directory (refused: remove it)"));
    }
    return true;
  };
  f.staging = isDir(Layout::kStagingName);
  f.journal = isDir(Layout::kJournalName);
  f.retired = isDir(Layout::kRetiredName);
  return f;
}

bool removeAbandoned(const InstallDirs& d, const Leftovers& found) {
  requireOursToRemove(d, found);
  FilePlan p;
  const std::size_t etc = p.dir(d.etc);
  if (found.staging) p.removeTree(etc, Layout::kStagingName);
  if (found.retired) p.removeTree(etc, Layout::kRetiredName);
  runPlan(p).rethrow();
  return found.staging || found.retired;
}

Replaced replaceInstallation(const InstallDirs& d, const InstallTree& oldTree,
                             const InstallTree& newTree, const std::string* keptCrypto,
                             const Identity& owner,
                             const std::vector<unsigned char>& expectedSpki) {
  // Read before anything is written: a link or a FIFO among the kept files is refused now.
  const std::string number = std::to_string(nextKeptNumber(d.conf, d.rsa)) + "\n";
  std::unique_ptr<Journal> j;
  {
    const Staging staging = planStaging(d, oldTree, newTree, keptCrypto, number);
    const PlanStop stop = carryOut(staging.plan, [&](const DirFd& stage) {
      j = checkStaged(d, stage, oldTree, expectedSpki);
    });
    if (!stop.done()) {
      j.reset();  // every descriptor of the tree is closed before it is removed
      try {
        undoStaging(d, staging, stop);
        stop.rethrow();
      } catch (const NotDurable& e) {
        // A flush of the staging tree, or of the commit's rename, failed: the tree is removed.
        throw ToolError(e.flushFailure() +
                        " while the new files were staged; nothing in place was changed");
      } catch (const SignalledError&) {
        throw;  // says what is on disk already, and the caller ends by the signal
      } catch (const ToolError& e) {
        throw ToolError(std::string(e.what()) + "; nothing in place was changed");
      }
    }
  }

  const std::string failure = installAndRetire(d, *j, owner);
  if (failure.empty()) {
    Replaced done;
    if (j->hasKept) done.keptAs = d.conf.pathOf(keptName(Layout::kCryptoName, j->number));
    j.reset();
    done.cleanup = removeRetired(d, &done.cleanupNotDurable);
    return done;
  }
  std::string backFailure;
  if (!rollBack(d, *j, backFailure)) {
    throw ToolError(failure + "; putting the old files back failed too (" + backFailure +
                    "): the journal " + d.etc.pathOf(Layout::kJournalName) +
                    " is kept; run `kestcipher rekey " + d.root.path() + "`");
  }
  j.reset();
  const std::string cleanup = removeRetired(d);
  throw ToolError(failure + "; the old files were put back" +
                  (cleanup.empty() ? "" : "; " + cleanup));
}

Recovered recoverInterrupted(const InstallDirs& d) {
  const std::string& root = d.root.path();
  const Leftovers found = findLeftovers(d.etc);
  Recovered r;
  if (!found.journal) {
    removeAbandoned(d, found);
    r.said = found.staging ? "rolled back an unfinished init or rekey of " + root +
                                 " (no installed file had been changed; its staging tree was "
                                 "removed): the passphrase was not changed"
                           : "removed the journal of a finished rekey of " + root;
    return r;
  }
  const InstallTree installed = readInstalledTree(d);
  const Trusted trust(d, installed);
  // The journal read back is the plan the interrupted run was carrying out.
  std::unique_ptr<Journal> j = openJournal(d.etc.openDir(Layout::kJournalName), installed, trust);
  removeAbandoned(d, Leftovers{found.staging, false, found.retired});
  // Both load checks run as the installation's owner, never as the owner of the journal's files.
  const Identity loadAs = installationOwner(d);
  const std::string next = d.etc.pathOf(Layout::kJournalName) + "/new";
  // A journal this tool wrote is the caller's alone and is loaded as the caller; one whose
  // directories another owner of the installation holds (as earlier versions wrote it) is
  // loaded as the installation's owner, never as root through what that owner could change.
  struct stat journalStat {};
  const bool callersJournal =
      ::fstat(j->dir.get(), &journalStat) == 0 && journalStat.st_uid == ::geteuid();
  std::string newProblem;
  try {
    newProblem = verifyLoads(next, {}, callersJournal ? nullptr : &loadAs);
    if (newProblem.empty() && j->newSide.crypto.present &&
        readInstallationKey(next).source != KeySource::kDerived) {
      newProblem = readInstallationKey(next).detail;
    }
  } catch (const ToolError& e) {
    newProblem = e.what();
  }
  if (newProblem.empty()) newProblem = installAndRetire(d, *j, loadAs);
  if (newProblem.empty()) {
    r.completed = true;
    r.said = "completed the interrupted rekey of " + root;
    if (j->hasKept) r.keptAs = d.conf.pathOf(keptName(Layout::kCryptoName, j->number));
    j.reset();
    r.cleanup = removeRetired(d, &r.cleanupNotDurable);
    return r;
  }
  std::string backFailure;
  if (!rollBack(d, *j, backFailure)) {
    throw ToolError("the interrupted rekey of " + root + " can neither be completed (" +
                    newProblem + ") nor rolled back (" + backFailure + "): the journal " +
                    d.etc.pathOf(Layout::kJournalName) + " is kept");
  }
  j.reset();
  r.cleanup = removeRetired(d, &r.cleanupNotDurable);
  r.said = "rolled back the interrupted rekey of " + root +
           " (the new files do not load: " + newProblem + "): the passphrase was not changed";
  const InstallTree now = readInstalledTree(d);
  if (now.rsaCfg.present) {
    const Identity owner = installationOwner(d);
    const std::string oldProblem = verifyLoads(root, {}, &owner);
    if (!oldProblem.empty())
      r.said += "; the old files, put back, do not load either: " + oldProblem;
  }
  return r;
}

}  // namespace kestcipher
