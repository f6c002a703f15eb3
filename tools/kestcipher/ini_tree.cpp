// SPDX-License-Identifier: Apache-2.0
// A walk of INI files through directory descriptors (see ini_tree.h).
#include "ini_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "generations.h"
#include "installation.h"
#include "scoped_fd.h"

namespace kestcipher {

namespace {

// Turns a list of paths into visitor calls, one for a file that was read and one for an entry that
// could not be. walkPath opens a named path and hands the descriptor to walkDirectory or readFile;
// walkDirectory lists, sorts and recurses. File bytes come from readOpenFile, stay in one buffer
// while the visitor runs and are then wiped. A failure goes to the visitor and the walk carries on
// with the next entry. A separate function collects device and inode pairs that identify the
// installation's own files.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// O_NOFOLLOW makes the open fail if the name has become a link since it was examined. O_NONBLOCK
// keeps the open from waiting on a FIFO that took the file's place, which readFile then turns away
// by its type.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string errorText(int err) {
  return std::strerror(err);
}

// Adds a separator unless dir already ends in one: "/" and "a.ini" give "/a.ini", "/srv" and
// "a.ini" give "/srv/a.ini".
std::string joined(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One matching glob is enough. With flags 0 a leading dot is nothing special, so "*.ini" also
// matches ".ini".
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

  // Judges the file by its descriptor, because the name may have come to mean something else since
  // the caller's stat. The caller still owns fd.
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
    // Declared after text, so it is destroyed first and wipes the bytes while the string still
    // holds them, even if the visitor throws.
    struct Wipe {
      std::string& s;
      ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{text};
    visitor_.file(path, text, st);
  }

  // Walks the directory fd refers to; its entries are opened relative to it.
  void walkDirectory(int dirFd, const std::string& path) {
    std::vector<std::string> names;
    {
      // closedir also closes the descriptor under the stream, so the listing uses a duplicate and
      // dirFd stays usable for the fstatat and openat calls below.
      const int listFd = ::dup(dirFd);
      if (listFd < 0) {
        visitor_.problem(path, WalkProblem::kUnreadable, "cannot list: " + errorText(errno));
        return;
      }
      std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
      if (!dir) {
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(listFd);
        visitor_.problem(path, WalkProblem::kUnreadable, "cannot list: " + errorText(err));
        return;
      }
      // readdir returns null both at the end and on an error, and errno alone tells them apart, so
      // it is cleared before each call.
      errno = 0;
      while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
      }
      if (errno != 0) {
        visitor_.problem(path, WalkProblem::kUnreadable, "cannot list: " + errorText(errno));
        return;
      }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = joined(path, name);
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        visitor_.problem(child, WalkProblem::kUnreadable, "cannot read: " + errorText(errno));
        continue;
      }
      // Links and directories are handled before the globs are consulted: under "*.ini" a
      // directory "conf" is still entered, and a link "x.txt" is still reported.
      if (S_ISLNK(st.st_mode)) {
        visitor_.problem(child, WalkProblem::kNotFollowed, "symbolic link, not followed");
      } else if (S_ISDIR(st.st_mode)) {
        const ScopedFd sub(::openat(dirFd, name.c_str(), kDirFlags));
        if (sub.get() < 0) {
          visitor_.problem(child, WalkProblem::kUnreadable, "cannot open: " + errorText(errno));
        } else {
          // Each level keeps its descriptor open until its subtree is done, so the depth of the
          // tree sets how many are open at once.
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
    // With O_DIRECTORY the open fails if the path has stopped being a directory since stat; a file
    // is checked again in readFile.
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
  // References to the caller's objects, so a Walker must not outlive them.
  const std::vector<std::string>& globs_;
  const TreeVisitor& visitor_;
  std::size_t maxBytes_;
};

}  // namespace

std::string readOpenFile(int fd, std::size_t maxBytes, std::string& error) {
  error.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read: " + errorText(errno);
    return "";
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return "";
  }
  // A file of exactly maxBytes is accepted.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    error = "larger than " + std::to_string(maxBytes) + " bytes";
    return "";
  }
  // One buffer of the size fstat gives plus one byte, so growth past it (a file written
  // meanwhile) is seen and nothing read is left in a released reallocation.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read: " + errorText(errno);
      OPENSSL_cleanse(text.data(), text.size());
      return "";
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The spare byte was filled, so the file grew. A 10-byte file has an 11-byte buffer: normally
  // done stops at 10, and 11 means that more was there than fstat said.
  if (done == text.size()) {
    error = "changed while being read";
    OPENSSL_cleanse(text.data(), text.size());
    return "";
  }
  // An empty file gives "" with no error, so callers must test error and not the text.
  text.resize(done);
  return text;
}

void walkIniTree(const std::vector<std::string>& paths, const std::vector<std::string>& globs,
                 const TreeVisitor& visitor, std::size_t maxBytes) {
  Walker walker(globs, visitor, maxBytes);
  for (const std::string& path : paths) walker.walkPath(path);
}

std::set<std::pair<dev_t, ino_t>> installationFileIds(const std::string& root) {
  std::set<std::pair<dev_t, ino_t>> ids;
  // An empty root would otherwise join to "/etc/conf/crypto.cfg", a path outside any named
  // installation.
  if (root.empty()) return ids;
  const Layout layout(root);
  std::vector<std::string> paths = {layout.cryptoCfg(), layout.rsaCfg(), layout.rsaPem()};
  for (const KeptGeneration& g : keptGenerations(root)) paths.push_back(g.path);
  for (const std::string& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
  }
  return ids;
}

}  // namespace kestcipher
