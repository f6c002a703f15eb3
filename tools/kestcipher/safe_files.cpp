// SPDX-License-Identifier: Apache-2.0
// Descriptor-based file operations (see safe_files.h). Single-threaded per DirFd.
#include "safe_files.h"
#include "scoped_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kestcipher {

// Works on directories and files relative to an open directory descriptor, so later steps act on
// the same directory even when its path is renamed; the path kept beside the descriptor serves
// only the messages here. New content normally goes under a temporary name, gets its owner and
// mode, is flushed and closed, and is then linked or renamed to its final name before the
// directory is flushed. A lookup that finds nothing gives an empty result (an invalid DirFd,
// nullopt, false or -1), while other failures throw ToolError. The prefix ties the writers to the
// cleanup, which finds leftovers of an interrupted run by it.
const char kTemporaryPrefix[] = ".kestcipher-tmp-";

namespace {

// Closes the stream together with the descriptor given to fdopendir, which is why the callers hand
// over a duplicate and keep their own.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Why an entry expected to be a directory or a regular file is refused.
std::string kindProblem(const struct stat& st) {
  if (S_ISLNK(st.st_mode))
    return "is a symbolic link (refused: the tool follows no link in the installation)";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a regular file";
  return "is not a regular file (refused)";
}

// A short write continues where it stopped: of 10 bytes with 4 written, the next call starts at
// offset 4 with 6 left. Empty content makes no call at all.
void writeAll(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since a write without progress would otherwise repeat forever.
    if (n <= 0) throw ToolError(path + ": cannot write: " + lastError());
    done += static_cast<std::size_t>(n);
  }
}

void setFdAttrs(int fd, const FileAttrs& a, const std::string& path) {
  // Owner first: fchown clears set-id bits, and a mode set before it could be changed by it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ToolError(path + ": " + lastError());
  // Skipped when the owner already matches, so a process without the right to change owners can
  // still write files of its own.
  if ((st.st_uid != a.uid || st.st_gid != a.gid) && ::fchown(fd, a.uid, a.gid) != 0) {
    throw ToolError(path + ": cannot set owner " + std::to_string(a.uid) + ":" +
                    std::to_string(a.gid) + ": " + lastError());
  }
  // The mask drops the file type bits, so an st_mode can be passed as it is: 0100644 becomes 0644.
  if (::fchmod(fd, a.mode & 07777) != 0)
    throw ToolError(path + ": cannot set mode: " + lastError());
}

std::string randomSuffix() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) throw ToolError("the random generator failed");
  return toHex(b, sizeof b);
}

bool isTemporaryName(const char* name) {
  // sizeof counts the terminating NUL, 17 for this prefix, so 16 characters are compared; with the
  // NUL included only a name equal to the bare prefix would match.
  return std::strncmp(name, kTemporaryPrefix, sizeof kTemporaryPrefix - 1) == 0;
}

}  // namespace

FileAttrs processAttrs(mode_t mode) {
  return FileAttrs{::geteuid(), ::getegid(), mode};
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so that just one of the two destructors closes it.
DirFd::DirFd(DirFd&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then mark the object as empty.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// A link in path itself is followed, since O_NOFOLLOW is not given; openDir, used for entries
// below an open directory, refuses one. Only ENOENT gives the empty DirFd.
DirFd DirFd::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return DirFd();
    throw ToolError(path + ": cannot open the directory: " + lastError());
  }
  return DirFd(fd, path);
}

// An existing directory is returned as it is, without applying attrs. Otherwise the loop strips
// names off the end until a parent opens. For /a/b/c with only /a present, missing becomes {c, b};
// walked in reverse, b is made first with mode 0700 for the process, then c with attrs.
DirFd DirFd::openOrCreate(const std::string& path, const FileAttrs* attrs) {
  DirFd existing = open(path);
  if (existing.valid()) return existing;
  // Create from the deepest existing ancestor down, each step by one mkdirat from the
  // descriptor of its parent, so that nothing created is reached through a link.
  std::string parent = path;
  std::vector<std::string> missing;
  while (true) {
    const auto slash = parent.find_last_of('/');
    const std::string name = slash == std::string::npos ? parent : parent.substr(slash + 1);
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    // A trailing or doubled slash gives an empty name, which is no directory to create.
    if (!name.empty()) missing.push_back(name);
    DirFd d = open(parent);
    if (d.valid()) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool last = it + 1 == missing.rend();
        const FileAttrs a = last && attrs != nullptr ? *attrs : processAttrs(0700);
        d = d.makeDir(*it, a, false);
      }
      return d;
    }
    // Both are their own parent in this loop, so going on would never end.
    if (parent == "/" || parent == ".") throw ToolError(path + ": cannot create the directory");
  }
}

DirFd DirFd::openDir(const std::string& name) const {
  const std::string p = pathOf(name);
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return DirFd(fd, p);
  if (errno == ENOENT) return DirFd();
  // statEntry below can overwrite errno, so the reason of the failed open is kept for the last
  // message.
  const int err = errno;
  const auto st = statEntry(name);
  if (st && !S_ISDIR(st->st_mode)) {
    throw ToolError(p + ": " +
                    (S_ISLNK(st->st_mode) ? kindProblem(*st) : std::string("is not a directory")));
  }
  errno = err;
  throw ToolError(p + ": cannot open the directory: " + lastError());
}

// With exclusive false, a directory that already exists is opened and keeps its owner and mode;
// attrs apply only to one created here. If a link or a file holds the name, openDir throws.
DirFd DirFd::makeDir(const std::string& name, const FileAttrs& attrs, bool exclusive) const {
  if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
    if (errno != EEXIST) throw ToolError(pathOf(name) + ": cannot create: " + lastError());
    if (exclusive) throw ToolError(pathOf(name) + ": exists (refused: it was to be created new)");
    DirFd d = openDir(name);
    if (!d.valid()) throw ToolError(pathOf(name) + ": vanished while it was opened");
    return d;
  }
  // The new directory has at most mode 0700 until setAttrs runs on its descriptor, so wider access
  // starts only once the owner is right.
  DirFd d = openDir(name);
  if (!d.valid()) throw ToolError(pathOf(name) + ": vanished after it was created");
  d.setAttrs(attrs);
  sync();
  return d;
}

void DirFd::setAttrs(const FileAttrs& attrs) const {
  setFdAttrs(fd_, attrs, path_);
}

std::optional<struct stat> DirFd::statEntry(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ToolError(pathOf(name) + ": " + lastError());
  }
  return st;
}

// False means that nothing has this name; an entry of another kind throws, so a caller cannot
// mistake a link or a directory for a free name.
bool DirFd::hasRegularFile(const std::string& name) const {
  const auto st = statEntry(name);
  if (!st) return false;
  if (!S_ISREG(st->st_mode)) throw ToolError(pathOf(name) + ": " + kindProblem(*st));
  return true;
}

// Returns a descriptor the caller must close, or -1 when the file does not exist. The kind is
// checked by fstat on the open descriptor, so the file checked is the file read, even if the name
// is changed meanwhile.
int DirFd::openRegularFile(const std::string& name) const {
  const std::string p = pathOf(name);
  // O_NONBLOCK: a FIFO planted in place of a file must not block the open.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) {
      struct stat st {};
      // No stat was made of the link; the mode is filled in only to get the shared message from
      // kindProblem.
      st.st_mode = S_IFLNK;
      throw ToolError(p + ": " + kindProblem(st));
    }
    throw ToolError(p + ": cannot open: " + lastError());
  }
  ScopedFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ToolError(p + ": " + lastError());
  if (!S_ISREG(st.st_mode)) throw ToolError(p + ": " + kindProblem(st));
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was wanted for the open alone, so the caller gets an ordinary blocking
  // descriptor.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return guard.release();
}

// A file of exactly maxBytes is accepted. attrs, when given, is filled before the content is read,
// so it may be set even though the call then throws.
std::string DirFd::readFile(const std::string& name, FileAttrs* attrs, std::size_t maxBytes) const {
  const std::string p = pathOf(name);
  ScopedFd fd(openRegularFile(name));
  if (fd.get() < 0) throw ToolError(p + ": missing");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ToolError(p + ": " + lastError());
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    throw ToolError(p + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  if (attrs != nullptr) *attrs = FileAttrs{st.st_uid, st.st_gid, st.st_mode & 07777};
  // Sized once from fstat; a file that grows meanwhile is read up to that size plus a byte to
  // notice the growth.
  std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(content.data(), content.size());
      throw ToolError(p + ": cannot read: " + lastError());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // For a file of 10 bytes the buffer holds 11, and filling the 11th proves growth. A file that
  // shrank ends the loop early and is returned at its shorter length.
  if (done > static_cast<std::size_t>(st.st_size)) {
    OPENSSL_cleanse(content.data(), content.size());
    throw ToolError(p + ": changed while it was read");
  }
  OPENSSL_cleanse(content.data() + done, content.size() - done);
  content.resize(done);
  return content;
}

// Writes directly under the final name, without a temporary file. O_EXCL makes any existing entry
// an error, a link included.
void DirFd::createFile(const std::string& name, const std::string& content,
                       const FileAttrs& attrs) const {
  const std::string p = pathOf(name);
  ScopedFd fd(
      ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) throw ToolError(p + ": exists");
    throw ToolError(p + ": cannot create: " + lastError());
  }
  setFdAttrs(fd.get(), attrs, p);
  writeAll(fd.get(), content, p);
  if (::fsync(fd.get()) != 0) throw ToolError(p + ": cannot flush: " + lastError());
  if (::close(fd.release()) != 0) throw ToolError(p + ": cannot close: " + lastError());
}

void DirFd::writeFile(const std::string& name, const std::string& content, const FileAttrs& attrs,
                      WriteMode mode) const {
  const std::string target = pathOf(name);
  if (mode == WriteMode::kReplace) {
    // Only a regular file is replaced: a link or a directory in its place is refused.
    (void)hasRegularFile(name);
  }
  std::string tmpName;
  int raw = -1;
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    tmpName = kTemporaryPrefix + randomSuffix();
    raw =
        ::openat(fd_, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision is worth another random suffix; other errors would come back on each
    // attempt.
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) throw ToolError(path_ + ": cannot create a temporary file: " + lastError());
  ScopedFd fd(raw);
  // Removes the temporary name on every way out while armed, including the exceptions thrown
  // below.
  struct Unlink {
    const DirFd& dir;
    const std::string& name;
    bool armed = true;
    ~Unlink() {
      if (armed) (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
  } unlinkTmp{*this, tmpName};
  const std::string tmp = pathOf(tmpName);
  setFdAttrs(fd.get(), attrs, tmp);
  writeAll(fd.get(), content, tmp);
  if (::fsync(fd.get()) != 0) throw ToolError(tmp + ": cannot flush: " + lastError());
  if (::close(fd.release()) != 0) throw ToolError(tmp + ": cannot close: " + lastError());

  // linkat leaves the file with two names, so the guard stays armed and removes the temporary one.
  // A rename has already used up the temporary name, so that branch disarms it.
  if (mode == WriteMode::kNoClobber) {
    // linkat() fails when the name exists, so a file that appeared meanwhile is not replaced.
    if (::linkat(fd_, tmpName.c_str(), fd_, name.c_str(), 0) != 0) {
      if (errno == EEXIST) throw ToolError(target + ": exists (use --force to replace it)");
      throw ToolError(target + ": cannot create: " + lastError());
    }
  } else if (::renameat(fd_, tmpName.c_str(), fd_, name.c_str()) != 0) {
    throw ToolError(target + ": cannot replace: " + lastError());
  } else {
    unlinkTmp.armed = false;
  }
  sync();
}

// Gives the file a second name by a hard link, which shares the owner, mode and data of the
// source. content and attrs are used only in the fallback.
void DirFd::placeLink(const DirFd& from, const std::string& fromName, const std::string& name,
                      const std::string& content, const FileAttrs& attrs, WriteMode mode) const {
  if (mode == WriteMode::kReplace) (void)hasRegularFile(name);
  const std::string tmpName = kTemporaryPrefix + randomSuffix();
  if (::linkat(from.get(), fromName.c_str(), fd_, tmpName.c_str(), 0) != 0) {
    // Another file system, a link that is not permitted or a full link count rules out a hard
    // link, so a separate copy is written instead.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK) {
      writeFile(name, content, attrs, mode);
      return;
    }
    throw ToolError(pathOf(name) + ": cannot link " + from.pathOf(fromName) + ": " + lastError());
  }
  struct Unlink {
    const DirFd& dir;
    const std::string& name;
    bool armed = true;
    ~Unlink() {
      if (armed) (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
  } unlinkTmp{*this, tmpName};
  if (mode == WriteMode::kNoClobber) {
    if (::linkat(fd_, tmpName.c_str(), fd_, name.c_str(), 0) != 0) {
      if (errno == EEXIST) throw ToolError(pathOf(name) + ": exists");
      throw ToolError(pathOf(name) + ": cannot create: " + lastError());
    }
  } else if (::renameat(fd_, tmpName.c_str(), fd_, name.c_str()) != 0) {
    throw ToolError(pathOf(name) + ": cannot replace: " + lastError());
  } else {
    unlinkTmp.armed = false;
  }
  sync();
}

// Replaces an existing file at toName. The destination directory is flushed first, so the new name
// is sent to disk before the removal of the old one.
void DirFd::rename(const std::string& name, const DirFd& to, const std::string& toName) const {
  if (::renameat(fd_, name.c_str(), to.get(), toName.c_str()) != 0) {
    throw ToolError(to.pathOf(toName) + ": cannot move " + pathOf(name) +
                    " into place: " + lastError());
  }
  to.sync();
  if (to.get() != fd_) sync();
}

void DirFd::unlink(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw ToolError(pathOf(name) + ": cannot remove: " + lastError());
  }
  sync();
}

// statEntry does not follow links, so a link inside the tree is itself removed and its target left
// alone. Entries that are already gone are accepted.
void DirFd::removeTree(const std::string& name) const {
  const auto st = statEntry(name);
  if (!st) return;
  if (S_ISDIR(st->st_mode)) {
    DirFd sub = openDir(name);
    if (sub.valid()) {
      // The names are collected and the listing closed before anything is deleted, because
      // removing entries during readdir may change what it returns. It also leaves just one open
      // descriptor per level of the recursion.
      std::vector<std::string> names;
      {
        const int dupFd = ::dup(sub.get());
        if (dupFd < 0) throw ToolError(sub.path() + ": " + lastError());
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dupFd));
        if (!dir) {
          ::close(dupFd);
          throw ToolError(sub.path() + ": cannot list: " + lastError());
        }
        while (const dirent* e = ::readdir(dir.get())) {
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
          }
        }
      }
      for (const std::string& n : names) sub.removeTree(n);
    }
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw ToolError(pathOf(name) + ": cannot remove: " + lastError());
    }
  } else if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw ToolError(pathOf(name) + ": cannot remove: " + lastError());
  }
  sync();
}

namespace {

std::vector<std::string> temporaryNames(const DirFd& d) {
  std::vector<std::string> names;
  // A duplicate shares its read position with the original, so an earlier listing leaves it at the
  // end; the rewind below makes a repeated call see the entries again.
  const int dupFd = ::dup(d.get());
  if (dupFd < 0) return names;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dupFd));
  if (!dir) {
    ::close(dupFd);
    return names;
  }
  ::rewinddir(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    if (isTemporaryName(e->d_name)) names.emplace_back(e->d_name);
  }
  return names;
}

}  // namespace

// Counts only files really removed. A temporary of a write still in progress has the same prefix,
// so call this when no other writer is at work in the directory.
int DirFd::removeStaleTemporaries() const {
  int removed = 0;
  for (const std::string& n : temporaryNames(*this)) {
    const auto st = statEntry(n);
    if (st && S_ISREG(st->st_mode) && ::unlinkat(fd_, n.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) sync();
  return removed;
}

// Judges by name alone, so a directory with the prefix counts here although removeStaleTemporaries
// leaves it in place.
bool DirFd::hasStaleTemporaries() const {
  return !temporaryNames(*this).empty();
}

// Flushes the directory itself, which makes created, renamed and removed names durable; the fsync
// of a file covers its content but not necessarily its name.
void DirFd::sync() const {
  (void)::fsync(fd_);
}

}  // namespace kestcipher
