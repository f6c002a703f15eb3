// SPDX-License-Identifier: Apache-2.0
// Descriptor-based file operations (see safe_files.h). Single-threaded per DirFd.
#include "io/safe_files.h"
#include "common/hex.h"
#include "common/scoped_fd.h"
#include "common/tool_error.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <filesystem>
#include <vector>

#include "io/extended_attrs.h"
#include "io/fd_io.h"
#include "io/named_path.h"

namespace kestcipher {

// Does file work relative to an open directory descriptor (DirFd), so that a directory renamed or
// swapped meanwhile does not redirect an operation. New content goes into a PendingFile, which
// gets its owner and mode first, then its bytes, and is given its final name by publish(). That
// order matters: the file is flushed before it is named and the directory after, so a crash does
// not expose a name whose data was never flushed. Failures before the name is in place throw
// ToolError; NotDurable means the change was made but the flush of its directory failed.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> pathSteps(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path full = fs::absolute(path, ec).lexically_normal();
  if (ec) throw ToolError(path + ": " + ec.message());
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  std::vector<std::string> steps;
  fs::path step;
  for (const fs::path& part : full) {
    step /= part;
    steps.push_back(step.string());
  }
  return steps;
}

// Shared by the code that makes temporaries and the code that finds stale ones. It must stay an
// array, as isTemporaryName takes its length from sizeof.
const char kTemporaryPrefix[] = ".kestcipher-tmp-";

namespace {

// Why an entry expected to be a directory or a regular file is refused.
std::string kindProblem(const struct stat& st) {
  // Meant for a stat made without following links; otherwise the link case could not occur.
  if (S_ISLNK(st.st_mode))
    return "is a symbolic link (refused: the tool follows no link in the installation)";
  if (S_ISDIR(st.st_mode)) return "is a directory, not a regular file";
  return "is not a regular file (refused)";
}

// Throws the refusal of an entry at path that is not what was expected: LinkRefused for a
// symbolic link, else ToolError with `other` (kindProblem's text when empty).
[[noreturn]] void refuseEntry(const std::string& path, const struct stat& st,
                              const std::string& other = "") {
  if (S_ISLNK(st.st_mode)) throw LinkRefused(path + ": " + kindProblem(st));
  throw ToolError(path + ": " + (other.empty() ? kindProblem(st) : other));
}

void setFdAttrs(int fd, const FileAttrs& a, const std::string& path) {
  // Owner first: fchown clears set-id bits, and a mode set before it could be changed by it.
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ToolError(path + ": " + lastError());
  // fchown is skipped when owner and group already match, so a process without the privilege to
  // change owners can still handle its own files.
  if ((st.st_uid != a.uid || st.st_gid != a.gid) && ::fchown(fd, a.uid, a.gid) != 0) {
    throw ToolError(path + ": cannot set owner " + std::to_string(a.uid) + ":" +
                    std::to_string(a.gid) + ": " + lastError());
  }
  if (::fchmod(fd, a.mode & 07777) != 0)
    throw ToolError(path + ": cannot set mode: " + lastError());
}

std::string randomSuffix() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) throw ToolError("the random generator failed");
  return toHex(b, sizeof b);
}

bool isTemporaryName(const std::string& name) {
  // sizeof counts the closing NUL: 17 - 1 compares the 16 characters of the prefix. A shorter name
  // does not match.
  return name.compare(0, sizeof kTemporaryPrefix - 1, kTemporaryPrefix) == 0;
}

// Device and inode catch a file swapped for another, size and times one edited in place. The ctime
// also moves when mtime is set back by hand, and on a change of mode, owner or link count.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The directory name in dir, O_NOFOLLOW. One the process may pass through but not read is
// held as a path (O_PATH): it can be walked through and examined, and a listing of it fails
// with EACCES as it should (listEntries), where a read-only open would already have failed.
int openDirectory(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void throwIfFailed(int err, const std::string& what) {
  if (err != 0) throw ToolError(what + ": " + errorText(err));
}

// Removes a temporary name at the end of a scope unless disarmed.
struct UnlinkGuard {
  // Borrowed, not owned: the descriptor must stay open until the guard is gone.
  int dirFd;
  std::string name;
  bool armed = true;
  ~UnlinkGuard() {
    if (armed && !name.empty()) (void)::unlinkat(dirFd, name.c_str(), 0);
  }
};

// Swaps the new file fd, linked as tmp.name, with name by one renameat2(RENAME_EXCHANGE), then
// checks that what it swapped out is still the file expected describes (device, inode, size,
// modification time: the exchange itself changes the change time): a file renamed in, or
// written, after the check before the swap is seen here. Not that file: swapped back, and
// `changed` thrown; the new file is removed only when the swap back returned it, else (a
// second rename in meanwhile) its name is left to removeStaleTemporaries. Returns false, having
// changed nothing, where the file system cannot exchange (EINVAL, ENOSYS): the caller renames,
// relying on the check before it alone.
bool exchangeChecked(const DirFd& dir, int fd, UnlinkGuard& tmp, const std::string& name,
                     const struct stat& expected, const std::string& changed) {
  const std::string target = dir.pathOf(name);
  if (::renameat2(dir.get(), tmp.name.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS) return false;
    throw ToolError(target + ": cannot move the new file into place: " + lastError());
  }
  const std::optional<struct stat> out = dir.statEntry(tmp.name);
  if (out && out->st_dev == expected.st_dev && out->st_ino == expected.st_ino &&
      out->st_size == expected.st_size && out->st_mtim.tv_sec == expected.st_mtim.tv_sec &&
      out->st_mtim.tv_nsec == expected.st_mtim.tv_nsec) {
    return true;
  }
  if (::renameat2(dir.get(), tmp.name.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
    tmp.armed = false;  // it names the other writer's file
    throw ToolError(target +
                    ": changed while being rewritten, and the change could not be put "
                    "back in place (" +
                    lastError() + "): it is kept as " + dir.pathOf(tmp.name));
  }
  struct stat mine {};
  const std::optional<struct stat> back = dir.statEntry(tmp.name);
  if (::fstat(fd, &mine) != 0 || !back || back->st_ino != mine.st_ino ||
      back->st_dev != mine.st_dev) {
    // A third file was renamed in meanwhile: the swap back returned it, not the new file.
    tmp.armed = false;
    throw ToolError(target +
                    ": changed twice while being rewritten (refused): the earlier change "
                    "is back in place, the later one is kept as " +
                    dir.pathOf(tmp.name));
  }
  throw ToolError(changed);
}

// Puts the file fd (linked here as tmpName, or unnamed when tmpName is "") in place as name:
// kReplace renames it over name, kNoClobber links it to name by one linkat that fails when name
// exists. Before that, a replaced file is checked (replaceableFile, unless checkLinks is false)
// and its ACL and extended attributes are given to fd's file, fd is flushed, and expected, when
// given, must still describe name. The directory is flushed after.
void publish(const DirFd& dir, int fd, std::string tmpName, const std::string& name, WriteMode mode,
             const struct stat* expected, bool checkLinks) {
  const std::string target = dir.pathOf(name);
  const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
  // An unnamed file is linked straight to name (kNoClobber) or to a temporary name that is
  // renamed over name at once (kReplace): /proc names the descriptor without privileges,
  // AT_EMPTY_PATH where /proc is not mounted.
  auto linkTo = [&](const std::string& to) {
    if (::linkat(AT_FDCWD, procPath.c_str(), dir.get(), to.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != ENOENT) return false;
    return ::linkat(fd, "", dir.get(), to.c_str(), AT_EMPTY_PATH) == 0;
  };
  std::optional<struct stat> old;
  if (mode == WriteMode::kReplace) {
    old = checkLinks ? dir.replaceableFile(name) : dir.statEntry(name);
    if (old && !S_ISREG(old->st_mode)) refuseEntry(target, *old);
    if (old) copyExtendedAttrs(dir.get(), name, fd, target);
  }
  throwIfFailed(syncDescriptor(fd, false), target + ": cannot flush to disk");
  if (mode == WriteMode::kNoClobber) {
    const bool linked = tmpName.empty()
                            ? linkTo(name)
                            : ::linkat(dir.get(), tmpName.c_str(), dir.get(), name.c_str(), 0) == 0;
    if (!linked) {
      if (errno == EEXIST) throw ToolError(target + ": exists (use --force to replace it)");
      throw ToolError(target + ": cannot create: " + lastError());
    }
    if (!tmpName.empty()) (void)::unlinkat(dir.get(), tmpName.c_str(), 0);
  } else {
    if (tmpName.empty()) {
      tmpName = kTemporaryPrefix + randomSuffix();
      if (!linkTo(tmpName)) throw ToolError(target + ": cannot create: " + lastError());
    }
    UnlinkGuard tmp{dir.get(), tmpName};
    const std::string changed =
        target + ": changed while being rewritten (refused: the change is kept)";
    if (expected != nullptr) {
      const std::optional<struct stat> now = dir.statEntry(name);
      if (!now || !sameFile(*now, *expected)) throw ToolError(changed);
    }
    if (expected != nullptr && exchangeChecked(dir, fd, tmp, name, *expected, changed)) {
      // tmpName now names the replaced file, which the guard removes.
    } else {
      if (::renameat(dir.get(), tmpName.c_str(), dir.get(), name.c_str()) != 0) {
        throw ToolError(target + ": cannot move the new file into place: " + lastError());
      }
      tmp.armed = false;
    }
  }
  try {
    dir.sync();
  } catch (const NotDurable& e) {
    throw NotDurable(target + ": " + (old ? "replaced" : "created") + ", but " + e.what(),
                     e.flushFailure());
  }
}

}  // namespace

FileAttrs processAttrs(mode_t mode) {
  return FileAttrs{::geteuid(), ::getegid(), mode};
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

DirFd::DirFd(DirFd&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // Leaves the source without a descriptor, so that its destructor does not close the one moved
  // here.
  other.fd_ = -1;
}

DirFd& DirFd::operator=(DirFd&& other) noexcept {
  // Without this test, assigning an object to itself would close its descriptor and leave it
  // invalid.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

DirFd DirFd::open(const std::string& path) {
  return openNamedDir(path).dir;
}

DirFd DirFd::openRoot(const std::string& path) {
  // The directories above ROOT are walked by the rule for named paths, "." and ".." taken away
  // by name first, so that neither "ROOT/." nor "ROOT/" can follow a link at ROOT.
  const std::vector<std::string> steps = pathSteps(path);
  const std::string& full = steps.back();
  if (full == "/") return open(full);
  const auto slash = full.find_last_of('/');
  const std::string last = full.substr(slash + 1);
  const NamedDir parent = openNamedDir(slash == 0 ? "/" : full.substr(0, slash));
  if (!parent.dir.valid()) return DirFd();
  const int fd = openDirectory(parent.dir.get(), last.c_str());
  if (fd >= 0) return DirFd(fd, path);
  if (errno == ENOENT) return DirFd();
  const int err = errno;
  struct stat st {};
  if (::fstatat(parent.dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    refuseEntry(path, st, "is not a directory");
  }
  errno = err;
  throw ToolError(path + ": cannot open the directory: " + lastError());
}

DirFd DirFd::openOrCreate(const std::string& path, const FileAttrs* attrs) {
  DirFd existing = openRoot(path);
  if (existing.valid()) return existing;
  // Create from the deepest existing ancestor down, each step by one mkdirat from the
  // descriptor of its parent, so that nothing created is reached through a link.
  std::string parent = path;
  std::vector<std::string> missing;
  while (true) {
    const auto slash = parent.find_last_of('/');
    const std::string name = slash == std::string::npos ? parent : parent.substr(slash + 1);
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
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
    if (parent == "/" || parent == ".") throw ToolError(path + ": cannot create the directory");
  }
}

DirFd DirFd::openDir(const std::string& name) const {
  const std::string p = pathOf(name);
  const int fd = openDirectory(fd_, name.c_str());
  if (fd >= 0) return DirFd(fd, p);
  if (errno == ENOENT) return DirFd();
  const int err = errno;
  const auto st = statEntry(name);
  if (st && !S_ISDIR(st->st_mode)) refuseEntry(p, *st, "is not a directory");
  errno = err;
  throw ToolError(p + ": cannot open the directory: " + lastError());
}

DirFd DirFd::makeDir(const std::string& name, const FileAttrs& attrs, bool exclusive) const {
  if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
    if (errno != EEXIST) throw ToolError(pathOf(name) + ": cannot create: " + lastError());
    if (exclusive) throw ToolError(pathOf(name) + ": exists (refused: it was to be created new)");
    DirFd d = openDir(name);
    if (!d.valid()) throw ToolError(pathOf(name) + ": vanished while it was opened");
    return d;
  }
  DirFd d = openDir(name);
  if (!d.valid()) throw ToolError(pathOf(name) + ": vanished after it was created");
  dropInheritedAcl(d.get(), true, d.path());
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
    // Only ENOENT means absent. Other errors throw, so that an entry that could not be examined is
    // not taken for a missing one.
    if (errno == ENOENT) return std::nullopt;
    throw ToolError(pathOf(name) + ": " + lastError());
  }
  return st;
}

bool DirFd::hasRegularFile(const std::string& name) const {
  const auto st = statEntry(name);
  if (!st) return false;
  if (!S_ISREG(st->st_mode)) refuseEntry(pathOf(name), *st);
  return true;
}

int DirFd::openRegularFile(const std::string& name) const {
  const std::string p = pathOf(name);
  // O_NONBLOCK: a FIFO planted in place of a file must not block the open.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) {
      struct stat st {};
      st.st_mode = S_IFLNK;
      refuseEntry(p, st);
    }
    throw ToolError(p + ": cannot open: " + lastError());
  }
  ScopedFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ToolError(p + ": " + lastError());
  if (!S_ISREG(st.st_mode)) refuseEntry(p, st);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return guard.release();
}

std::optional<struct stat> DirFd::replaceableFile(const std::string& name) const {
  const auto st = statEntry(name);
  if (!st) return st;
  if (!S_ISREG(st->st_mode)) refuseEntry(pathOf(name), *st);
  if (st->st_nlink > 1) {
    throw ToolError(pathOf(name) + ": has " + std::to_string(st->st_nlink) +
                    " hard links (refused: its other names would keep the old content; "
                    "give it one name)");
  }
  return st;
}

std::string DirFd::readFile(const std::string& name, FileAttrs* attrs, std::size_t maxBytes) const {
  const std::string p = pathOf(name);
  ScopedFd fd(openRegularFile(name));
  if (fd.get() < 0) throw ToolError(p + ": missing");
  struct stat st {};
  // Taken from the descriptor that is read, not from the name, so attributes and content belong to
  // the same file even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) throw ToolError(p + ": " + lastError());
  std::string error;
  std::string content = readOpenFile(fd.get(), maxBytes, error);
  // An empty file also gives "", so failure is told by error and not by the content.
  if (!error.empty()) throw ToolError(p + ": " + error);
  if (attrs != nullptr) *attrs = FileAttrs{st.st_uid, st.st_gid, st.st_mode & 07777};
  return content;
}

void DirFd::createFile(const std::string& name, const std::string& content,
                       const FileAttrs& attrs) const {
  writeFile(name, content, attrs, WriteMode::kNoClobber);
}

void DirFd::writeFile(const std::string& name, const std::string& content, const FileAttrs& attrs,
                      WriteMode mode) const {
  const std::string target = pathOf(name);
  // Only a regular file with one name is replaced; refused before anything is written.
  if (mode == WriteMode::kReplace) (void)replaceableFile(name);
  PendingFile file(*this);
  // Set before the content is written, so that no byte of it is ever in a file with another owner
  // or mode. If a step throws, the destructor of file discards the new file.
  file.setAttrs(attrs, target);
  file.write(content, target);
  file.commit(name, mode);
}

// Makes name a further hard link to fromName, sharing its owner, mode and content. content and
// attrs are used only when linking is impossible, so content should be what fromName holds.
void DirFd::placeLink(const DirFd& from, const std::string& fromName, const std::string& name,
                      const std::string& content, const FileAttrs& attrs, WriteMode mode) const {
  // Checks the type but not the link count, as a name placed by an earlier call normally has
  // several links.
  if (mode == WriteMode::kReplace) (void)hasRegularFile(name);
  const std::string tmpName = kTemporaryPrefix + randomSuffix();
  if (::linkat(from.get(), fromName.c_str(), fd_, tmpName.c_str(), 0) != 0) {
    // Another file system, one that does not allow the link, or an inode at its link limit: a
    // separate copy is written instead.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK) {
      writeFile(name, content, attrs, mode);
      return;
    }
    throw ToolError(pathOf(name) + ": cannot link " + from.pathOf(fromName) + ": " + lastError());
  }
  UnlinkGuard guard{fd_, tmpName};
  // publish needs a descriptor to flush the file and to give it attributes.
  const ScopedFd fd(::openat(fd_, tmpName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw ToolError(pathOf(name) + ": cannot open its new file: " + lastError());
  publish(*this, fd.get(), tmpName, name, mode, nullptr, false);
  guard.armed = false;
}

void DirFd::rename(const std::string& name, const DirFd& to, const std::string& toName) const {
  if (::renameat(fd_, name.c_str(), to.get(), toName.c_str()) != 0) {
    throw ToolError(to.pathOf(toName) + ": cannot move " + pathOf(name) +
                    " into place: " + lastError());
  }
  try {
    to.sync();
    if (to.get() != fd_) sync();
  } catch (const NotDurable& e) {
    throw NotDurable(pathOf(name) + ": moved to " + to.pathOf(toName) + ", but " + e.what(),
                     e.flushFailure());
  }
}

void DirFd::unlink(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) {
    if (errno == ENOENT) return;
    throw ToolError(pathOf(name) + ": cannot remove: " + lastError());
  }
  try {
    sync();
  } catch (const NotDurable& e) {
    throw NotDurable(pathOf(name) + ": removed, but " + e.what(), e.flushFailure());
  }
}

namespace {

// Removes dir's entry name and everything below it, flushing each directory emptied here;
// remembers the first failed flush in `unflushed` and goes on. Throws ToolError naming what
// cannot be removed.
void removeEntries(const DirFd& dir, const std::string& name,
                   std::optional<NotDurable>& unflushed) {
  const auto st = dir.statEntry(name);
  if (!st) return;
  if (S_ISDIR(st->st_mode)) {
    DirFd sub = dir.openDir(name);
    if (sub.valid()) {
      std::vector<std::string> names;
      int err = 0;
      if (!listEntries(sub.get(), names, err)) {
        throw ToolError(sub.path() + ": cannot list: " + errorText(err));
      }
      for (const std::string& n : names) removeEntries(sub, n, unflushed);
      if (!names.empty()) {
        try {
          sub.sync();
        } catch (const NotDurable& e) {
          if (!unflushed) unflushed = e;
        }
      }
    }
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw ToolError(dir.pathOf(name) + ": cannot remove: " + lastError());
    }
  } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    throw ToolError(dir.pathOf(name) + ": cannot remove: " + lastError());
  }
}

}  // namespace

void DirFd::removeTree(const std::string& name) const {
  if (!statEntry(name)) return;
  std::optional<NotDurable> unflushed;
  removeEntries(*this, name, unflushed);
  try {
    sync();
  } catch (const NotDurable& e) {
    if (!unflushed) unflushed = e;
  }
  if (unflushed) {
    throw NotDurable(pathOf(name) + ": removed, but " + unflushed->what(),
                     unflushed->flushFailure());
  }
}

namespace {

std::vector<std::string> temporaryNames(const DirFd& d) {
  std::vector<std::string> names;
  std::vector<std::string> found;
  int err = 0;
  // A directory that cannot be listed yields no names: cleaning up is no reason to fail the
  // caller's work.
  if (!listEntries(d.get(), names, err)) return found;
  for (std::string& n : names) {
    if (isTemporaryName(n)) found.push_back(std::move(n));
  }
  return found;
}

}  // namespace

int DirFd::removeStaleTemporaries() const {
  int removed = 0;
  for (const std::string& n : temporaryNames(*this)) {
    // Nothing but a regular file is opened: a device or FIFO under the name is left alone.
    const auto entry = statEntry(n);
    if (!entry || !S_ISREG(entry->st_mode)) continue;
    const ScopedFd fd(::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Checked again on the descriptor, because the name may have come to mean something else
    // between the stat and the open.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live PendingFile holds its file locked: only a killed run's temporary is free.
    if (lockDescriptor(fd.get(), false) != 0) continue;
    // Counted only when this call removed it, so the flush below is skipped if nothing changed.
    if (::unlinkat(fd_, n.c_str(), 0) == 0) ++removed;
  }
  if (removed > 0) sync();
  return removed;
}

bool DirFd::hasStaleTemporaries() const {
  // Goes by the names alone, without trying the locks, so the temporary of a run still at work
  // counts too.
  return !temporaryNames(*this).empty();
}

void DirFd::sync() const {
  const int err = syncDescriptor(fd_, true);
  if (err != 0) {
    const std::string failure =
        "its directory " + path_ + " could not be flushed to disk (" + errorText(err) + ")";
    throw NotDurable(failure + ": the change may not survive a power loss", failure);
  }
}

PendingFile::PendingFile(const DirFd& dir) : dir_(dir) {
  // An unnamed file is linked into place through /proc/self/fd, or AT_EMPTY_PATH, which needs
  // privilege: without either, a named temporary.
  const bool linkable = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
  if (linkable) fd_ = ::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (linkable && fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    throw ToolError(dir.path() + ": cannot create a temporary file: " + lastError());
  }
  for (int attempt = 0; fd_ < 0 && attempt < 8; ++attempt) {
    // No O_TMPFILE here: a named temporary, removed on failure and by a later run after a kill.
    tmpName_ = kTemporaryPrefix + randomSuffix();
    fd_ = ::openat(dir.get(), tmpName_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    const int err = errno;
    tmpName_.clear();
    throw ToolError(dir.path() + ": cannot create a temporary file: " + errorText(err));
  }
  (void)lockDescriptor(fd_, false);
  try {
    dropInheritedAcl(fd_, false, dir.path() + ": its new file");
  } catch (const ToolError&) {
    if (!tmpName_.empty()) (void)::unlinkat(dir.get(), tmpName_.c_str(), 0);
    (void)::close(fd_);
    throw;
  }
}

PendingFile::~PendingFile() {
  // Empty after a successful commit or when the file never had a name; an unnamed file disappears
  // with the close. Unlinking first keeps the lock until the name is gone.
  if (!tmpName_.empty()) (void)::unlinkat(dir_.get(), tmpName_.c_str(), 0);
  if (fd_ >= 0) (void)::close(fd_);
}

void PendingFile::write(std::string_view bytes, const std::string& label) const {
  writeFully(fd_, bytes.data(), bytes.size(), label);
}

void PendingFile::setAttrs(const FileAttrs& attrs, const std::string& label) const {
  setFdAttrs(fd_, attrs, label);
}

void PendingFile::commit(const std::string& name, WriteMode mode, const struct stat* expected) {
  try {
    // publish works on a copy of tmpName_, so the member is cleared here once the file is in
    // place. On other failures it stays set and the destructor removes the name; if publish
    // already did, that second unlink finds nothing.
    publish(dir_, fd_, tmpName_, name, mode, expected, true);
  } catch (const NotDurable&) {
    tmpName_.clear();  // in place: only the flush of its directory failed
    throw;
  }
  tmpName_.clear();
}

}  // namespace kestcipher
