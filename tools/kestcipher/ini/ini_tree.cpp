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
#include "layout/generations.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string joined(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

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
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = joined(path, name);
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        visitor_.problem(child, WalkProblem::kUnreadable, "cannot read: " + errorText(errno));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        visitor_.problem(child, WalkProblem::kNotFollowed, "symbolic link, not followed");
      } else if (S_ISDIR(st.st_mode)) {
        const ScopedFd sub(::openat(dirFd, name.c_str(), kDirFlags));
        if (sub.get() < 0) {
          visitor_.problem(child, WalkProblem::kUnreadable, "cannot open: " + errorText(errno));
        } else {
          walkDirectory(sub.get(), child);
        }
      } else if (!chosen(name, globs_)) {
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

  // A path named on the command line: followed if it is a link, then walked or read.
  void walkPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      visitor_.problem(path, WalkProblem::kUnreadable, "cannot read: " + errorText(errno));
      return;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      visitor_.problem(path, WalkProblem::kNotRegular, "not a regular file or directory");
      return;
    }
    const int flags = S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY | O_CLOEXEC
                                          : O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const ScopedFd fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
      visitor_.problem(path, WalkProblem::kUnreadable, "cannot open: " + errorText(errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      walkDirectory(fd.get(), path);
    } else {
      readFile(fd.get(), path);
    }
  }

 private:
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
  const Layout layout(root);
  std::vector<std::string> paths = {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()};
  for (const KeptGeneration& g : keptGenerations(root)) paths.push_back(g.path);
  // The RSA key's kept generations (init --force): rsakey.cfg.previous.N, rsakey.pem.previous.N.
  const ScopedFd rsaDir(::open(layout.rsaDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  int err = 0;
  if (rsaDir.get() >= 0 && listEntries(rsaDir.get(), names, err)) {
    const std::string cfg = std::string(Layout::kRsaCfgName) + ".previous";
    const std::string pem = std::string(Layout::kRsaPemName) + ".previous";
    for (const std::string& name : names) {
      if (name.rfind(cfg, 0) == 0 || name.rfind(pem, 0) == 0) {
        paths.push_back(layout.rsaDir() + "/" + name);
      }
    }
  }
  for (const std::string& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
  }
  return ids;
}

}  // namespace kestcipher
