// SPDX-License-Identifier: Apache-2.0
// The staged, committed and retired journal of an init or rekey (see journal.h).
// Single-threaded. Wipes the file contents it reads (Secret).
#include "journal.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "generations.h"

namespace kestcipher {

namespace {

constexpr char kKeptName[] = "kept.cfg";  // the replaced crypto.cfg as it is to be kept

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void readInto(const DirFd& dir, const char* name, TreeFile& f) {
  if (!dir.valid() || !dir.hasRegularFile(name)) return;
  f.text = Secret(dir.readFile(name, &f.attrs));
  f.present = true;
}

// The two file directories of one side (new/ or old/) of a journal.
struct SideDirs {
  DirFd conf, rsa;
};

// A missing side is refused when required, else an empty one.
SideDirs openSide(const DirFd& journal, const char* side, bool required = true) {
  const DirFd s = journal.openDir(side);
  if (!s.valid() && !required) return SideDirs{};
  if (!s.valid()) throw ToolError(journal.pathOf(side) + ": missing");
  const DirFd etc = s.openDir("etc");
  const DirFd ssl = etc.valid() ? etc.openDir("ssl") : DirFd();
  return SideDirs{etc.valid() ? etc.openDir("conf") : DirFd(),
                  ssl.valid() ? ssl.openDir("rsakey") : DirFd()};
}

// The tree of one side of a journal.
InstallTree readSide(const DirFd& journal, const char* side, bool required = true) {
  InstallTree t;
  const SideDirs dirs = openSide(journal, side, required);
  readInto(dirs.conf, Layout::kCryptoName, t.crypto);
  readInto(dirs.rsa, Layout::kRsaCfgName, t.rsaCfg);
  readInto(dirs.rsa, Layout::kRsaPemName, t.rsaPem);
  return t;
}

void writeSide(const DirFd& stage, const char* side, const InstallTree& t, const FileAttrs& dirs) {
  const DirFd s = stage.makeDir(side, dirs, true);
  const DirFd etc = s.makeDir("etc", dirs, true);
  const DirFd conf = etc.makeDir("conf", dirs, true);
  const DirFd ssl = etc.makeDir("ssl", dirs, true);
  const DirFd rsa = ssl.makeDir("rsakey", dirs, true);
  if (t.crypto.present) conf.createFile(Layout::kCryptoName, t.crypto.text.str(), t.crypto.attrs);
  if (t.rsaCfg.present) rsa.createFile(Layout::kRsaCfgName, t.rsaCfg.text.str(), t.rsaCfg.attrs);
  if (t.rsaPem.present) rsa.createFile(Layout::kRsaPemName, t.rsaPem.text.str(), t.rsaPem.attrs);
}

bool sameAttrs(const FileAttrs& a, const FileAttrs& b) {
  return a.uid == b.uid && a.gid == b.gid && (a.mode & 07777) == (b.mode & 07777);
}

// Puts one file of a side in place: replaced by rename when it differs, removed when the side
// has none.
void putFile(const DirFd& dir, const char* name, const TreeFile& f, const DirFd& src) {
  if (!f.present) {
    if (dir.valid() && dir.hasRegularFile(name)) dir.unlink(name);
    return;
  }
  if (!dir.valid()) throw ToolError(std::string(name) + ": its directory is missing");
  if (dir.hasRegularFile(name)) {
    FileAttrs installed;
    const Secret now(dir.readFile(name, &installed));
    if (now.str() == f.text.str() && sameAttrs(installed, f.attrs)) return;
  }
  // A link to the journal's copy: after the commit nothing needs disk space.
  dir.placeLink(src, name, name, f.text.str(), f.attrs, WriteMode::kReplace);
}

// The number of a kept generation's file name; 0 for the unnumbered one.
int generationNumber(const std::string& name) {
  const auto dot = name.find_last_of('.');
  const std::string digits = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoi(digits);
}

// The name and content of the latest kept generation, or an empty name.
std::string latestGeneration(const InstallDirs& d, Secret& content) {
  const std::vector<KeptGeneration> kept = keptGenerations(d.root.path());
  if (kept.empty() || !d.conf.valid()) return "";
  std::string name = baseName(kept.back().path);
  content = Secret(d.conf.readFile(name));
  return name;
}

// Installs one side of the committed journal and retires it. forward: the new files, after
// keeping the replaced crypto.cfg, proven to load; else the old files, dropping the generation
// this journal kept.
void installSide(const InstallDirs& d, bool forward) {
  const DirFd journal = d.etc.openDir(Layout::kJournalName);
  if (!journal.valid()) throw ToolError(d.etc.pathOf(Layout::kJournalName) + ": missing");
  // The side put in place must be whole; the other is only compared with.
  const InstallTree newSide = readSide(journal, "new", forward);
  const InstallTree oldSide = readSide(journal, "old", !forward);
  const SideDirs newDirs = openSide(journal, "new", forward);
  const SideDirs oldDirs = openSide(journal, "old", !forward);
  const InstallTree& t = forward ? newSide : oldSide;
  Secret kept;
  FileAttrs attrs;
  if (journal.hasRegularFile(kKeptName)) {
    kept = Secret(journal.readFile(kKeptName, &attrs));
  } else if (oldSide.crypto.present) {
    // A journal of an earlier version of the tool names no kept form: the old crypto.cfg is
    // kept as it was.
    kept.assign(oldSide.crypto.text.str());
    attrs = oldSide.crypto.attrs;
  }
  const std::string nextName = baseName(nextGenerationPath(d.root.path()));
  int number = generationNumber(nextName);
  if (!kept.empty()) {
    Secret latest;
    const std::string latestName = latestGeneration(d, latest);
    const bool alreadyKept = !latestName.empty() && latest.str() == kept.str();
    if (alreadyKept) number = generationNumber(latestName);
    if (forward && !alreadyKept) {
      if (!d.conf.valid()) throw ToolError(d.root.path() + "/etc/conf: missing");
      if (journal.hasRegularFile(kKeptName)) {
        d.conf.placeLink(journal, kKeptName, nextName, kept.str(), attrs, WriteMode::kNoClobber);
      } else {
        d.conf.writeFile(nextName, kept.str(), attrs, WriteMode::kNoClobber);
      }
    } else if (!forward && alreadyKept) {
      d.conf.unlink(latestName);
    }
  }
  // A replaced RSA key (init --force) is kept beside it under the number of the crypto.cfg
  // generation kept with it, whose passphrase decrypts the kept password.
  if (oldSide.rsaPem.present &&
      (!newSide.rsaPem.present || oldSide.rsaPem.text.str() != newSide.rsaPem.text.str())) {
    const std::string suffix = ".previous." + std::to_string(number);
    for (const TreeFile* f : {&oldSide.rsaPem, &oldSide.rsaCfg}) {
      if (!f->present) continue;
      const std::string name =
          std::string(f == &oldSide.rsaPem ? Layout::kRsaPemName : Layout::kRsaCfgName) + suffix;
      const bool there =
          d.rsa.hasRegularFile(name) && Secret(d.rsa.readFile(name)).str() == f->text.str();
      if (forward && !there) {
        const char* source = f == &oldSide.rsaPem ? Layout::kRsaPemName : Layout::kRsaCfgName;
        d.rsa.placeLink(oldDirs.rsa, source, name, f->text.str(), f->attrs, WriteMode::kNoClobber);
      }
      if (!forward && there) d.rsa.unlink(name);
    }
  }
  interruptionPoint("kept");
  const SideDirs& src = forward ? newDirs : oldDirs;
  putFile(d.conf, Layout::kCryptoName, t.crypto, src.conf);
  interruptionPoint("between-writes");
  putFile(d.rsa, Layout::kRsaCfgName, t.rsaCfg, src.rsa);
  interruptionPoint("after-rsakey-cfg");
  putFile(d.rsa, Layout::kRsaPemName, t.rsaPem, src.rsa);
  interruptionPoint("before-cleanup");
  if (forward) {
    const Identity owner = ownerOf(t.rsaCfg.attrs);
    const std::string problem = verifyLoads(d.root.path(), {}, &owner);
    if (!problem.empty()) {
      throw ToolError(d.root.path() + ": the installation does not load with the new files (" +
                      problem + ")");
    }
  }
  // Retired by one rename before it is removed: a journal half removed by a crash must never be
  // taken for one to finish (it could roll back a completed rekey).
  d.etc.removeTree(Layout::kRetiredName);
  d.etc.rename(Layout::kJournalName, d.etc, Layout::kRetiredName);
  interruptionPoint("retired");
  d.etc.removeTree(Layout::kRetiredName);
}

// The staging tree, removed at the end of the scope unless committed.
class StagingGuard {
 public:
  explicit StagingGuard(const DirFd& etc) : etc_(etc) {}
  ~StagingGuard() {
    if (armed_) {
      try {
        etc_.removeTree(Layout::kStagingName);
      } catch (const ToolError& e) {
        std::cerr << "kestcipher: " << e.what() << "\n";
      }
    }
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void committed() { armed_ = false; }

 private:
  const DirFd& etc_;
  bool armed_ = true;
};

}  // namespace

void interruptionPoint(const char* name) {
#ifdef KESTCIPHER_INTERRUPTION_POINTS
  const char* at = std::getenv("KESTCIPHER_INTERRUPT_AT");
  if (at != nullptr && std::strcmp(at, name) == 0) {
    std::cerr << "kestcipher: interrupted at " << name << " (test build)\n";
    std::_Exit(75);
  }
#else
  (void)name;
#endif
}

Identity ownerOf(const FileAttrs& attrs) {
  Identity id = identityOf(attrs.uid, attrs.gid);
  if (!inGroup(id, attrs.gid)) id.groups.push_back(attrs.gid);
  return id;
}

InstallTree readInstalledTree(const InstallDirs& d) {
  InstallTree t;
  readInto(d.conf, Layout::kCryptoName, t.crypto);
  readInto(d.rsa, Layout::kRsaCfgName, t.rsaCfg);
  readInto(d.rsa, Layout::kRsaPemName, t.rsaPem);
  return t;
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
  if (found.staging) d.etc.removeTree(Layout::kStagingName);
  if (found.retired) d.etc.removeTree(Layout::kRetiredName);
  return found.staging || found.retired;
}

void replaceInstallation(const InstallDirs& d, const InstallTree& oldTree,
                         const InstallTree& newTree, const std::string* keptCrypto,
                         const Identity& owner, const std::vector<unsigned char>& expectedSpki) {
  const FileAttrs dirs{owner.uid, newTree.rsaCfg.attrs.gid, 0700};
  const std::string stagingPath = d.etc.pathOf(Layout::kStagingName);
  {
    // One mkdir: whatever is there already (a link planted by the tree's owner) is refused.
    const DirFd stage = d.etc.makeDir(Layout::kStagingName, dirs, true);
    StagingGuard guard(d.etc);
    interruptionPoint("staging");
    writeSide(stage, "new", newTree, dirs);
    writeSide(stage, "old", oldTree, dirs);
    if (keptCrypto != nullptr) stage.createFile(kKeptName, *keptCrypto, oldTree.crypto.attrs);
    const std::string problem = verifyLoads(stagingPath + "/new", expectedSpki, &owner);
    if (!problem.empty())
      throw ToolError(d.root.path() + ": the new files do not load: " + problem);
    interruptionPoint("staged");
    d.etc.rename(Layout::kStagingName, d.etc, Layout::kJournalName);
    guard.committed();
  }
  interruptionPoint("committed");

  std::string failure;
  try {
    installSide(d, true);
    return;
  } catch (const ToolError& e) {
    failure = e.what();
  }
  try {
    installSide(d, false);
  } catch (const ToolError& e) {
    throw ToolError(failure + "; putting the old files back failed too (" + e.what() +
                    "): the journal " + d.etc.pathOf(Layout::kJournalName) +
                    " is kept; run `kestcipher rekey " + d.root.path() + "`");
  }
  throw ToolError(failure + "; the old files were put back");
}

std::string recoverInterrupted(const InstallDirs& d) {
  const std::string& root = d.root.path();
  const Leftovers found = findLeftovers(d.etc);
  if (!found.journal) {
    removeAbandoned(d, found);
    return found.staging ? "rolled back an unfinished init or rekey of " + root +
                               " (no installed file had been changed; its staging tree was "
                               "removed)"
                         : "removed the journal of a finished rekey of " + root;
  }
  if (found.retired) d.etc.removeTree(Layout::kRetiredName);
  if (found.staging) d.etc.removeTree(Layout::kStagingName);
  const std::string next = d.etc.pathOf(Layout::kJournalName) + "/new";
  std::string newProblem;
  try {
    const DirFd journal = d.etc.openDir(Layout::kJournalName);
    const InstallTree t = readSide(journal, "new");
    if (!t.rsaCfg.present) throw ToolError(next + ": holds no rsakey.cfg");
    const Identity owner = ownerOf(t.rsaCfg.attrs);
    newProblem = verifyLoads(next, {}, &owner);
    if (newProblem.empty() && t.crypto.present &&
        readInstallationKey(next).source != KeySource::kDerived) {
      newProblem = readInstallationKey(next).detail;
    }
  } catch (const ToolError& e) {
    newProblem = e.what();
  }
  if (newProblem.empty()) {
    installSide(d, true);
    return "completed the interrupted rekey of " + root;
  }
  installSide(d, false);
  std::string said = "rolled back the interrupted rekey of " + root +
                     " (the new files do not load: " + newProblem + ")";
  const InstallTree now = readInstalledTree(d);
  if (now.rsaCfg.present) {
    const Identity owner = ownerOf(now.rsaCfg.attrs);
    const std::string oldProblem = verifyLoads(root, {}, &owner);
    if (!oldProblem.empty()) said += "; the old files, put back, do not load either: " + oldProblem;
  }
  return said;
}

}  // namespace kestcipher
