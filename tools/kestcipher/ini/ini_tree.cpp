// SPDX-License-Identifier: Apache-2.0
// A walk of INI files through directory descriptors (see ini_tree.h).
#include "ini/ini_tree.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/scoped_fd.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "io/fd_io.h"
#include "io/named_path.h"
#include "layout/install_dirs.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

// Walks INI files below the given paths through directory descriptors, passing the text and status
// of each chosen regular file to a visitor and reporting obstacles to that same visitor.
// walkIniTree runs one Walker over the paths: walkPath tells a directory from a file,
// walkDirectory recurses, and both hand files to readFile. A link named by the caller is followed,
// while one met inside a directory is only reported. Separately, installationFileIds collects
// device and inode pairs, by which a caller can recognise an installation file whatever path leads
// to it.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The test for a final slash avoids a doubled one: "/" and "etc" give "/etc", "conf" and "a.ini"
// give "conf/a.ini".
std::string joined(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// An empty list chooses every name. The globs see the bare name, not its path, and with flags 0 a
// '*' also matches a leading dot, so "*.ini" chooses ".ini".
bool chosen(const std::string& name, const std::vector<std::string>& globs) {
  if (globs.empty()) return true;
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& g) {
    return ::fnmatch(g.c_str(), name.c_str(), 0) == 0;
  });
}

class Walker {
 public:
  Walker(const std::vector<std::string>& globs, const TreeVisitor& v, std::size_t maxBytes)
      : globs_(globs), visitor_(v), maxBytes_(maxBytes) {}

  // The type is checked on the open descriptor, so the status handed to the visitor belongs to the
  // file being read even if its name now leads elsewhere. The caller still owns fd.
  void readFile(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      visitor_.problem(path, WalkProblem::kUnreadable, "cannot read: " + errorText(errno));
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      visitor_.problem(path, WalkProblem::kNotRegular, "not a regular file");
      return;
    }
    std::string error;
    std::string text = readOpenFile(fd, maxBytes_, error);
    if (!error.empty()) {
      visitor_.problem(path, WalkProblem::kUnreadable, error);
      return;
    }
    // The text lives only for the visitor's call, so a visitor must copy what it needs and keep no
    // view into it.
    const WipeOnExit wipe(text);
    visitor_.file(path, text, st);
  }

  // Walks the directory fd refers to; its entries are opened relative to it.
  void walkDirectory(int dirFd, const std::string& path) {
    std::vector<std::string> names;
    int err = 0;
    if (!listEntries(dirFd, names, err)) {
      visitor_.problem(path, WalkProblem::kUnreadable, "cannot list: " + errorText(err));
      return;
    }
    // Sorting makes the order of visits and reports independent of the order in which the
    // directory returns its names.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = joined(path, name);
      struct stat st {};
      // Without AT_SYMLINK_NOFOLLOW the link test below could not succeed. A failure here costs
      // one entry, and its siblings are still visited.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        visitor_.problem(child, WalkProblem::kUnreadable, "cannot read: " + errorText(errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        visitor_.problem(child, WalkProblem::kNotFollowed, "symbolic link, not followed");
      } else if (S_ISDIR(st.st_mode)) {
        // The type may have changed since fstatat; kDirFlags makes the open fail if the name is
        // now a link or no directory. The descriptor stays open during the recursion, one for each
        // level.
        const ScopedFd sub(::openat(dirFd, name.c_str(), kDirFlags));
        if (sub.get() < 0) {
          visitor_.problem(child, WalkProblem::kUnreadable, "cannot open: " + errorText(errno));
        } else {
          walkDirectory(sub.get(), child);
        }
      } else if (!chosen(name, globs_)) {
        // Directories were handled above, so the globs filter files but never prune a subtree. An
        // entry not chosen is skipped silently, whatever its type.
        continue;
      } else if (!S_ISREG(st.st_mode)) {
        visitor_.problem(child, WalkProblem::kNotRegular, "not a regular file");
      } else {
        const ScopedFd file(::openat(dirFd, name.c_str(), kFileFlags));
        if (file.get() < 0) {
          visitor_.problem(child, WalkProblem::kUnreadable, "cannot open: " + errorText(errno));
        } else {
          readFile(file.get(), child);
        }
      }
    }
  }

  // A path named on the command line, reached by the rule for named paths (a link followed only
  // where no one but root and the caller can change it), then walked or read.
  void walkPath(const std::string& path) {
    try {
      const NamedEntry e = namedEntry(path);
      if (!e.st) {
        visitor_.problem(path, WalkProblem::kUnreadable, "cannot read: " + errorText(ENOENT));
        return;
      }
      e.check();
      if (S_ISDIR(e.st->st_mode)) {
        const NamedDir d = openNamedDir(path);
        if (!d.dir.valid()) {
          visitor_.problem(path, WalkProblem::kUnreadable, "cannot read: " + errorText(ENOENT));
          return;
        }
        walkDirectory(d.dir.get(), path);
        return;
      }
      if (!S_ISREG(e.st->st_mode)) {
        visitor_.problem(path, WalkProblem::kNotRegular, "not a regular file or directory");
        return;
      }
      const ScopedFd fd(openNamedFile(path));
      if (fd.get() < 0) {
        visitor_.problem(path, WalkProblem::kUnreadable, "cannot open: " + errorText(errno));
        return;
      }
      readFile(fd.get(), path);
    } catch (const ToolError& e) {
      std::string why = e.what();
      if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
      visitor_.problem(path, WalkProblem::kUnreadable, why);
    }
  }

 private:
  // Held by reference, so the globs and the visitor must outlive the Walker.
  const std::vector<std::string>& globs_;
  const TreeVisitor& visitor_;
  std::size_t maxBytes_;
};

}  // namespace

void walkIniTree(const std::vector<std::string>& paths, const std::vector<std::string>& globs,
                 const TreeVisitor& visitor, std::size_t maxBytes) {
  Walker walker(globs, visitor, maxBytes);
  for (const std::string& path : paths) walker.walkPath(path);
}

std::set<std::pair<dev_t, ino_t>> installationFileIds(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> ids;
  if (root.empty()) return ids;
  // Reached by the descriptor walk; a tree that cannot be walked holds none of these files.
  InstallDirs d;
  try {
    d = openInstallDirs(root);
  } catch (const ToolError&) {
    return ids;
  }
  // The three files and their kept generations (rsakey.*.previous.N from init --force).
  const std::pair<const DirFd*, std::vector<std::string>> kinds[] = {
      {&d.conf, {Layout::kCryptoName}}, {&d.rsa, {Layout::kRsaCfgName, Layout::kRsaPemName}}};
  for (const auto& [dir, files] : kinds) {
    std::vector<std::string> names;
    int err = 0;
    if (!dir->valid() || !listEntries(dir->get(), names, err)) continue;
    for (const std::string& name : names) {
      const bool ours = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
        return name == f || name.rfind(f + ".previous", 0) == 0;
      });
      if (!ours) continue;
      try {
        const auto st = dir->statEntry(name);
        if (st) ids.insert({st->st_dev, st->st_ino});
      } catch (const ToolError&) {
        // An entry that cannot be examined is no file this tree scan may skip.
      }
    }
  }
  return ids;
}

}  // namespace kestcipher
