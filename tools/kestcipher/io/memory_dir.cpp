// SPDX-License-Identifier: Apache-2.0
// The private directory on a memory file system (see memory_dir.h).
#include "io/memory_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/scoped_fd.h"
#include "common/tool_error.h"
#include "io/fd_io.h"
#include "string_wipe_guard.h"

namespace kestcipher {

namespace {

// Neither prefix begins the other, and that has to stay so: memoryDirLeftovers picks names by
// prefix alone before it tries their locks, so a sweep for one use never lists or removes a
// directory made for the other.
const char* prefixOf(MemoryUse use) {
  return use == MemoryUse::kEditView ? "kestcipher-edit." : "kestcipher-load.";
}

// A failed fstatfs counts as not in memory, so judge passes over a parent whose file system cannot
// be told.
bool onMemory(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

// Owns fd until release() hands it on; every other way out of a caller's loop, a throw included,
// closes it in the destructor. A parent is usable only when both strings are empty: an open fd
// alone does not say so, since judge leaves it open after a refusal too.
struct Parent {
  Parent() = default;
  Parent(const Parent&) = delete;
  Parent& operator=(const Parent&) = delete;
  ~Parent() {
    if (fd >= 0) (void)::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
  std::string path;
  int fd = -1;
  // In create a refusal ends the search with a throw, while a skipped parent only moves it to the
  // next candidate. memoryDirLeftovers passes over both.
  std::string refused;  // why it may not hold the directory (it is unsafe), or ""
  std::string skipped;  // why it is passed over (missing, not in memory), or ""
};

// Opens a candidate parent and judges it.
void judge(const std::string& path, Parent& p) {
  p.path = path;
  // The checks further down use this descriptor, not the path, so they judge the very directory in
  // which the new one will be made, even if the path is changed meanwhile.
  p.fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (p.fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      p.skipped = "does not exist";
    } else if (err == ELOOP) {
      p.refused = "a symbolic link (not followed: someone may have planted it)";
    } else if (err == ENOTDIR) {
      // O_DIRECTORY is judged before O_NOFOLLOW: a link to a directory fails so too.
      struct stat st {};
      const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      p.refused =
          link ? "a symbolic link (not followed: someone may have planted it)" : "not a directory";
    } else {
      p.skipped = "cannot open: " + errorText(err);
    }
    return;
  }
  struct stat st {};
  if (::fstat(p.fd, &st) != 0) {
    p.skipped = "cannot read: " + lastError();
    return;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    // The sticky bit makes the difference for a shared parent: root's /dev/shm with mode 1777
    // passes, and the same directory with mode 0777 is refused.
    p.refused = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    p.refused = "writable by other users and not sticky";
  } else if (!onMemory(p.fd)) {
    p.skipped = "not on a memory file system (tmpfs or ramfs)";
  }
}

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is ignored, as if the variable were not set.
  if (xdg != nullptr && xdg[0] == '/') out.emplace_back(xdg);
  out.emplace_back("/dev/shm");
  out.push_back("/run/user/" + std::to_string(::geteuid()));
  return out;
}

// Overwrites with zeros and removes everything in dir (an open directory), depth first.
bool emptyDir(int dir) noexcept {
  // closedir closes the descriptor that fdopendir took over, so the listing works on a duplicate
  // and dir stays open for the calls below and for the caller. The lock on dir survives too,
  // because a flock lasts until the last duplicate is closed.
  const int listFd = ::dup(dir);
  if (listFd < 0) return false;
  DIR* d = ::fdopendir(listFd);
  if (d == nullptr) {
    (void)::close(listFd);
    return false;
  }
  // The names are collected before anything is removed, since readdir does not promise what it
  // returns for entries that change during the listing.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  (void)::closedir(d);
  bool ok = true;
  // A failure on one entry clears ok but does not end the loop, so the remaining entries are still
  // overwritten and removed.
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const ScopedFd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The call stands to the left of && ok so that it runs even after an earlier failure; the
      // other way round, a false ok would skip it.
      if (sub.get() >= 0) ok = emptyDir(sub.get()) && ok;
      ok = ::unlinkat(dir, n.c_str(), AT_REMOVEDIR) == 0 && ok;
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      // The entry may have changed since fstatat, so its type is checked again on the open
      // descriptor. O_NONBLOCK keeps the open from hanging if a FIFO has taken the name.
      const ScopedFd f(
          ::openat(dir, n.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat now {};
      if (f.get() >= 0 && ::fstat(f.get(), &now) == 0 && S_ISREG(now.st_mode)) {
        static const char zeros[4096] = {};
        off_t at = 0;
        // Overwrites in place in blocks of at most 4096 bytes: a file of 10000 bytes takes writes
        // of 4096, 4096 and 1808. A short write continues from where it ended.
        while (at < now.st_size) {
          const auto n2 = static_cast<std::size_t>(
              std::min<off_t>(now.st_size - at, static_cast<off_t>(sizeof zeros)));
          const ssize_t w = ::pwrite(f.get(), zeros, n2, at);
          if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            ok = false;
            break;
          }
          at += w;
        }
      }
    }
    // Links, FIFOs and sockets come straight here. unlinkat removes a link itself and leaves its
    // target alone.
    ok = ::unlinkat(dir, n.c_str(), 0) == 0 && ok;
  }
  return ok;
}

}  // namespace

MemoryDir MemoryDir::create(MemoryUse use) {
  (void)memoryDirLeftovers(true, use);
  std::string why;
  // The first usable candidate is returned from inside the loop, and a refused one throws at once.
  // The end of the loop is therefore reached only when every candidate was skipped, and why then
  // holds a reason for each.
  for (const std::string& path : candidates()) {
    Parent p;
    judge(path, p);
    if (!p.refused.empty()) {
      throw ToolError(path + ": " + p.refused +
                      "; refused as the place of a plaintext view (set XDG_RUNTIME_DIR to a "
                      "directory of yours on a memory file system)");
    }
    if (!p.skipped.empty()) {
      why += (why.empty() ? "" : "; ") + path + ": " + p.skipped;
      continue;
    }
    unsigned char random[8] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      throw ToolError("no random name for the view's directory: " + lastError());
    }
    // Eight bytes give 16 digits and a final NUL. Each snprintf writes two digits and a NUL that
    // the next one overwrites: 0x0a, 0xff become "0aff".
    char hex[17] = {};
    for (std::size_t i = 0; i < sizeof random; ++i) {
      (void)std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
    }
    std::string name = prefixOf(use);
    name += std::to_string(::getpid());
    name += '.';
    name += hex;
    std::string where = path;
    where += '/';
    where += name;
    if (::mkdirat(p.fd, name.c_str(), 0700) != 0) {
      throw ToolError(where + ": cannot make the view's directory: " + lastError());
    }
    ScopedFd fd(::openat(p.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The mode is read back because the umask applies to mkdirat: a umask of 0277 would leave
    // 0500, which fails here. The lock is tried last and without waiting, on the descriptor the
    // MemoryDir will keep, so it is held as long as that object holds the directory.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      const std::string err = lastError();
      if (fd.get() >= 0) (void)emptyDir(fd.get());
      (void)::unlinkat(p.fd, name.c_str(), AT_REMOVEDIR);
      where += ": the view's directory is not the caller's own, mode 0700 (";
      where += err;
      where += ')';
      throw ToolError(where);
    }
    // Both descriptors change owner only here, once nothing more can be refused; until then a
    // throw leaves them to their guards.
    return MemoryDir(p.release(), fd.release(), where, name);
  }
  throw ToolError("no memory file system to hold the plaintext view (" + why +
                  "); set XDG_RUNTIME_DIR to a directory of yours on tmpfs");
}

MemoryDir::MemoryDir(MemoryDir&& other) noexcept
    : parent_(other.parent_),
      fd_(other.fd_),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)) {
  // With fd_ at -1, wipe() in the moved-from object's destructor returns at once. Without this it
  // would empty and remove the directory that the new object is using.
  other.parent_ = -1;
  other.fd_ = -1;
}

MemoryDir::~MemoryDir() {
  (void)wipe();
}

void MemoryDir::makeDir(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0700) != 0) {
    throw ToolError(path_ + "/" + name + ": cannot create: " + lastError());
  }
}

void MemoryDir::writeFile(const std::string& name, std::string_view bytes) const {
  const ScopedFd f(::openat(fd_, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (f.get() < 0) throw ToolError(path_ + "/" + name + ": cannot create: " + lastError());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(f.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // The partly written file stays under its name, and a second writeFile of that name fails on
    // O_EXCL. wipe() overwrites and removes it with the rest.
    if (w <= 0) throw ToolError(path_ + "/" + name + ": cannot write: " + lastError());
    done += static_cast<std::size_t>(w);
  }
}

void MemoryDir::readFile(const std::string& name, std::string& out) const {
  // O_NONBLOCK lets the open return when name is a FIFO, which the type check below then refuses;
  // otherwise it would wait for a writer.
  const ScopedFd f(
      ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (f.get() < 0 || ::fstat(f.get(), &st) != 0) {
    throw ToolError(path_ + "/" + name + ": cannot read: " + lastError());
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    throw ToolError(path_ + "/" + name + ": not a regular file of yours");
  }
  std::string error;
  std::string text = readOpenFile(f.get(), 64U << 20, error);
  // The old contents of out are wiped before the swap, and the buffer that text receives from it
  // is wiped again after. The error is tested last, so out has been replaced even when this
  // throws, and a caller cannot count on its former value.
  kest::wipeString(out);
  out.swap(text);
  kest::wipeString(text);
  if (!error.empty()) throw ToolError(path_ + "/" + name + ": " + error);
}

bool MemoryDir::wipe() noexcept {
  if (fd_ < 0) return true;
  // The contents must go first, as AT_REMOVEDIR removes only an empty directory. parent_ is closed
  // last because the removal goes through it, and fd_ at -1 makes a second call return true
  // without doing anything.
  bool ok = emptyDir(fd_);
  (void)::close(fd_);
  fd_ = -1;
  ok = ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0 && ok;
  (void)::close(parent_);
  parent_ = -1;
  return ok;
}

std::vector<std::string> memoryDirLeftovers(bool remove, MemoryUse use) {
  const char* prefix = prefixOf(use);
  std::vector<std::string> found;
  for (const std::string& path : candidates()) {
    Parent p;
    judge(path, p);
    if (p.fd < 0 || !p.refused.empty() || !p.skipped.empty()) continue;
    const int listFd = ::dup(p.fd);
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr) {
      if (listFd >= 0) (void)::close(listFd);
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, prefix, std::strlen(prefix)) == 0) names.emplace_back(e->d_name);
    }
    (void)::closedir(d);
    for (const std::string& n : names) {
      // Only a directory of this user's, reached without a link, whose lock no run holds.
      const ScopedFd fd(::openat(p.fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
      // A lock gained here is held until fd closes at the end of this round, so two sweeps running
      // at once do not empty the same directory.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
      found.push_back(path);
      found.back() += '/';
      found.back() += n;
      if (remove) {
        (void)emptyDir(fd.get());
        (void)::unlinkat(p.fd, n.c_str(), AT_REMOVEDIR);
      }
    }
  }
  return found;
}

}  // namespace kestcipher
