// SPDX-License-Identifier: Apache-2.0
// The rule for named paths (see named_path.h). The walk keeps a stack of directory descriptors,
// so that ".." in a link's target goes back to the directory the walk came from, and resolves a
// link itself (readlinkat), so that the kernel never follows one through a directory the walk
// has not judged. A link that procfs makes (/dev/stdin, /dev/fd/N, a process substitution) names
// no path: it is opened by the kernel, only where the walk trusts its directory.
#include "io/named_path.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>
#include <tuple>
#include <vector>

#include "common/printable.h"
#include "common/tool_error.h"
#include "io/entry_access.h"
#include "io/fd_io.h"

namespace kestcipher {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own walk

std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An entry too large for this buffer makes the lookup fail, and like an unknown user it is then
  // shown by number, such as "user 1000".
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return "user " + std::string(found->pw_name);
  }
  return "user " + std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return "group " + std::string(found->gr_name);
  }
  return "group " + std::to_string(gid);
}

// The rule for who counts as no one else: root and the effective user, not the real one. The walk,
// the entry checks and otherWriters all rest on it.
bool trustedUid(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// The components of path made absolute from the working directory, "." and ".." resolved by
// name.
std::deque<std::string> componentsOf(const std::string& path) {
  // ".." simply drops the component before it, without looking at the disk: "/a/b/../c" becomes a,
  // c even when b is a link or does not exist. Only a ".." that comes from a link's target is
  // resolved by walk, against the directories it has opened.
  std::deque<std::string> parts;
  std::string full = path;
  // An empty path counts as relative and yields the working directory.
  if (full.empty() || full[0] != '/') {
    std::vector<char> cwd(4096);
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
      if (errno != ERANGE) throw ToolError(path + ": the working directory: " + lastError());
      cwd.resize(cwd.size() * 2);
    }
    full = std::string(cwd.data()) + "/" + path;
  }
  std::size_t i = 0;
  while (i < full.size()) {
    const std::size_t slash = full.find('/', i);
    const std::size_t end = slash == std::string::npos ? full.size() : slash;
    const std::string part = full.substr(i, end - i);
    if (part == "..") {
      // At the top ".." has nothing to drop, so "/../x" yields x.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = end + 1;
  }
  return parts;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

int openDirectoryAt(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A directory may allow search but not reading, such as another user's with mode 0711. O_RDONLY
  // then fails with EACCES, while an O_PATH descriptor still serves as the base for fstatat and
  // openat, though it cannot be listed.
  if (fd >= 0 || errno != EACCES) return fd;
  return ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool onProcfs(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// A sticky directory lets no one else rename or remove an entry owned by root or the caller.
bool stickyGuards(const NamedDir& d) {
  struct stat st {};
  // The sticky bit counts only when d itself is the directory others can write to. When where
  // names a directory further up, someone can replace what lies below it, and the bit on d says
  // nothing about that.
  return d.where == d.dir.path() && ::fstat(d.dir.get(), &st) == 0 && (st.st_mode & S_ISVTX) != 0 &&
         trustedUid(st.st_uid);
}

// Who besides root and the caller could have changed the entry with status st in d.
std::string entryWriter(const NamedDir& d, const struct stat& st) {
  // In root's /tmp with mode 1777, a link owned by root or the caller gives "", while one owned by
  // another user gives "everyone".
  if (d.writer.empty() || (trustedUid(st.st_uid) && stickyGuards(d))) return "";
  return d.writer;
}

std::string plantedBy(const NamedDir& d) {
  return "in " + d.where + ", which " + d.writer + " can change";
}

// The walk. With lastIsEntry, the last component is not opened: its directory and lstat are
// returned in entry. Without, every component must be a directory.
NamedDir walk(const std::string& path, bool lastIsEntry, NamedEntry* entry) {
  std::deque<std::string> todo = componentsOf(path);
  if (lastIsEntry && todo.empty()) throw ToolError(path + ": not a file name");
  // One open directory for each level from "/" to where the walk stands. The first is the root and
  // is never popped. A level's writer, when set, names who could change it or something above it,
  // and where names the directory that lets them.
  std::vector<NamedDir> stack;
  {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw ToolError("/: cannot open the directory: " + lastError());
    NamedDir rootDir{DirFd(fd, "/"), "", ""};
    rootDir.writer = otherWriters(rootDir.dir);
    if (!rootDir.writer.empty()) rootDir.where = "/";
    stack.push_back(std::move(rootDir));
  }
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.front();
    todo.pop_front();
    // "." and ".." can only come from a link's target here, as componentsOf has removed those of
    // the path itself.
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    NamedDir& parent = stack.back();
    const std::string here = joined(parent.dir.path(), name);
    const bool last = todo.empty();
    struct stat st {};
    if (::fstatat(parent.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) throw ToolError(here + ": " + lastError());
      // A missing last component still yields its directory, so that a caller can create the entry
      // there. When an earlier one is missing, the directory stays invalid: for "a/b/c" without a,
      // the entry has the name c, the whole path as shown and no status.
      if (lastIsEntry) {
        const std::string lastName = last ? name : todo.back();
        *entry = NamedEntry{last ? std::move(parent) : NamedDir{}, lastName, last ? here : path,
                            std::nullopt};
        return {};
      }
      // The invalid descriptor tells that the directory is missing; writer and where still
      // describe the nearest one that exists.
      return {DirFd(), parent.writer, parent.where};
    }
    if (S_ISLNK(st.st_mode)) {
      // Judged before the target is read, and for a link at any place in the path, not only the
      // last.
      if (!entryWriter(parent, st).empty()) {
        throw LinkRefused(here + ": a symbolic link " + plantedBy(parent) +
                          " (refused: a link is followed only where no one but root and you "
                          "can change it)");
      }
      // Returned unresolved for the kernel to open. /dev/stdin usually gets here in steps: its
      // target /proc/self/fd/0 is spliced in, self is a link but not the last component, so its
      // text (the process number) is walked, and 0 in the fd directory ends here.
      if (lastIsEntry && last && onProcfs(parent.dir.get())) {
        *entry = NamedEntry{std::move(parent), name, here, st};
        return {};
      }
      // Forty links are followed and the next one throws, which also ends a circle of links
      // pointing at each other.
      if (++links > kMaxLinks) throw ToolError(path + ": " + errorText(ELOOP));
      std::vector<char> target(4096);
      const ssize_t n =
          ::readlinkat(parent.dir.get(), name.c_str(), target.data(), target.size() - 1);
      if (n < 0) throw ToolError(here + ": " + lastError());
      const std::string to(target.data(), static_cast<std::size_t>(n));
      // An absolute target starts again from the root. This destroys the element parent refers to,
      // so parent must not be used after this line.
      if (!to.empty() && to[0] == '/') stack.resize(1);
      std::deque<std::string> spliced;
      // Splits the target and puts it in front of what is left to walk: a link to "../v2//lib"
      // with x still to come leaves .., v2, lib, x. Empty parts are dropped, and ".." is kept for
      // the loop to resolve.
      std::size_t i = 0;
      while (i <= to.size()) {
        const std::size_t slash = to.find('/', i);
        const std::size_t end = slash == std::string::npos ? to.size() : slash;
        if (end > i) spliced.push_back(to.substr(i, end - i));
        i = end + 1;
      }
      // A link to a directory named as the last component stays a directory to walk into.
      todo.insert(todo.begin(), spliced.begin(), spliced.end());
      // A target of "/" as the last component leaves nothing that could be an entry in a
      // directory.
      if (todo.empty() && lastIsEntry) throw ToolError(here + ": not a file name");
      continue;
    }
    if (lastIsEntry && last) {
      *entry = NamedEntry{std::move(parent), name, here, st};
      return {};
    }
    if (!S_ISDIR(st.st_mode)) throw ToolError(here + ": not a directory");
    // Opened without following links, so an entry that has turned into a link since fstatat makes
    // the open fail.
    const int fd = openDirectoryAt(parent.dir.get(), name.c_str());
    if (fd < 0) {
      if (errno == ENOENT) return {DirFd(), parent.writer, parent.where};
      throw ToolError(here + ": cannot open the directory: " + lastError());
    }
    // Distrust is passed down: another user's directory in a shared /tmp keeps "everyone" and
    // "/tmp" from its parent. One owned by the caller there starts clear, because the sticky bit
    // protects it, and is then judged by its own permissions.
    const std::string writer = entryWriter(parent, st);
    NamedDir next{DirFd(fd, here), writer, writer.empty() ? "" : parent.where};
    if (next.writer.empty()) {
      next.writer = otherWriters(next.dir);
      if (!next.writer.empty()) next.where = here;
    }
    stack.push_back(std::move(next));
  }
  // Reached when the components run out without an entry, for example when the last component is a
  // link to "..".
  if (lastIsEntry) throw ToolError(path + ": not a file name");
  return std::move(stack.back());
}

}  // namespace

std::string otherWriters(const DirFd& d) {
  const std::optional<EntryAccess> a = accessOf(d);
  // A directory that cannot be examined counts as one that others can change, so callers take the
  // strict path.
  if (!a) return "someone (it cannot be examined)";
  const mode_t mask = a->hasMask ? a->mask : 07;
  // The owner comes before any permission bit, since an owner can change the mode at will.
  if (!trustedUid(a->st.st_uid)) return userName(a->st.st_uid);
  if ((a->st.st_mode & S_IWOTH) != 0) return "everyone";
  // The ACL mask limits the group and the named entries: permissions 07 under mask 05 leave no
  // write bit, as 07 & 05 & 02 is 0. The caller's own group counts as others, so a directory with
  // mode 0775 names its group.
  if ((a->groupPerms & mask & 02) != 0) return groupName(a->st.st_gid);
  for (const EntryAccess::Named& n : a->named) {
    if ((n.perms & mask & 02) == 0) continue;
    // Only named users can be passed over here. A named group may have other members, whoever the
    // caller is.
    if (n.user && trustedUid(n.id)) continue;
    return (n.user ? userName(n.id) : groupName(n.id)) + " (by its ACL)";
  }
  return "";
}

std::string otherReaders(const DirFd& dir, const std::string& name) {
  const std::optional<EntryAccess> a = accessAt(dir, name);
  // An empty result therefore also covers an entry whose access could not be had, and does not by
  // itself show that no one else can read it.
  if (!a) return "";
  const mode_t mask = a->hasMask ? a->mask : 07;
  // Stricter than otherWriters: root as the owner is named too, unless the caller is root.
  if (a->st.st_uid != ::geteuid()) return userName(a->st.st_uid);
  if ((a->st.st_mode & S_IROTH) != 0) return "everyone";
  if ((a->groupPerms & mask & 04) != 0) {
    char m[8];
    (void)std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(a->st.st_mode & 07777));
    return groupName(a->st.st_gid) + " (mode " + m + ")";
  }
  for (const EntryAccess::Named& n : a->named) {
    if ((n.perms & mask & 04) == 0 || (n.user && n.id == ::geteuid())) continue;
    return (n.user ? userName(n.id) : groupName(n.id)) + " (by its ACL)";
  }
  return "";
}

NamedDir openNamedDir(const std::string& path) {
  return walk(path, false, nullptr);
}

NamedEntry namedEntry(const std::string& path) {
  NamedEntry e;
  (void)walk(path, true, &e);
  // walk may hand back such a name from a missing directory, where it takes the last component
  // left without walking it, and a link's target may have ended in "..".
  if (e.name.empty() || e.name == "." || e.name == "..")
    throw ToolError(path + ": not a file name");
  return e;
}

void NamedEntry::check() const {
  // An entry that does not exist has no status and passes.
  if (st) checkNamedEntry(parent.dir, shown, *st);
}

void checkNamedEntry(const DirFd& dir, const std::string& shown, const struct stat& found) {
  const struct stat* st = &found;
  const std::string own = otherWriters(dir);
  // When only root and the caller can change dir, the entry is accepted whatever its type, owner
  // or number of links. The tests below apply only in a directory that others can write to.
  if (own.empty()) return;
  struct stat dirSt {};
  if (trustedUid(st->st_uid) && ::fstat(dir.get(), &dirSt) == 0 && (dirSt.st_mode & S_ISVTX) != 0 &&
      trustedUid(dirSt.st_uid)) {
    return;  // a sticky directory: no one else can have put or replaced it
  }
  const std::string why = " in " + dir.path() + ", which " + own + " can change";
  if (S_ISLNK(st->st_mode)) {
    throw LinkRefused(shown + ": a symbolic link" + why +
                      " (refused: a link is followed only where no one but root and you can "
                      "change it)");
  }
  if (!S_ISREG(st->st_mode)) {
    throw ToolError(shown + ": not a regular file" + why +
                    " (refused: there only a regular file is read or replaced)");
  }
  if (st->st_nlink != 1) {
    throw ToolError(shown + ": has " + std::to_string(st->st_nlink) + " names" + why +
                    " (refused: a second hard link there may be another file's)");
  }
  const std::optional<EntryAccess> a = accessOf(dir);
  // If the access cannot be had, 0 stands in for the owner. Root is accepted anyway, so no further
  // owner is let through.
  const uid_t dirOwner = a ? a->st.st_uid : 0;
  // In a directory of uid 1001, a file of uid 1001 passes, while one put there by uid 1002 is
  // refused.
  if (!trustedUid(st->st_uid) && st->st_uid != dirOwner) {
    throw ToolError(shown + ": owned by " + userName(st->st_uid) + why +
                    " (refused: there a file must be root's, yours or the directory owner's)");
  }
}

// Returns a descriptor that the caller must close. Only a missing file gives -1, with errno set to
// ENOENT; every other failure throws.
int openNamedFile(const std::string& path) {
  const NamedEntry e = namedEntry(path);
  if (!e.st) {
    errno = ENOENT;
    return -1;
  }
  e.check();
  // True when others could replace the entry or write in its directory. The open then uses
  // O_NONBLOCK, so that a FIFO swapped in after check() cannot make it hang.
  const bool foreign = !entryWriter(e.parent, *e.st).empty() || !otherWriters(e.parent.dir).empty();
  const bool kernelLink = S_ISLNK(e.st->st_mode);  // a procfs link in a trusted directory
  int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (kernelLink ? 0 : O_NOFOLLOW);
  if (foreign) flags |= O_NONBLOCK;
  const int fd = ::openat(e.parent.dir.get(), e.name.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) throw LinkRefused(e.shown + ": became a symbolic link while it was opened");
    throw ToolError(e.shown + ": cannot open: " + errorText(err));
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0 ||
      (!kernelLink && (now.st_dev != e.st->st_dev || now.st_ino != e.st->st_ino))) {
    (void)::close(fd);
    throw ToolError(e.shown + ": was replaced while it was opened (refused)");
  }
  if (foreign) {
    // Only O_NONBLOCK is taken off again, so that later reads wait as usual; the other flags stay
    // as they are.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

namespace {
// In seconds, shared by the whole process. With 0, lockNamedFile gives up after its first failed
// try.
unsigned g_lockWait = 30;
}  // namespace

void setNamedLockWait(unsigned seconds) {
  g_lockWait = seconds;
}

unsigned namedLockWait() {
  return g_lockWait;
}

int lockNamedFile(int fd, const std::string& shown) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so that setting the system time neither shortens nor lengthens the wait.
  const Clock::time_point start = Clock::now();
  bool said = false;
  while (true) {
    const int err = lockDescriptor(fd, false);
    // Any result other than the lock being busy, success or a real error, goes straight back to
    // the caller.
    if (err != EWOULDBLOCK && err != EAGAIN) return err;
    const auto waited = Clock::now() - start;
    if (waited >= std::chrono::seconds(g_lockWait)) return ETIMEDOUT;
    // Said once, after a full second, so a short wait stays silent. The time limit is tested
    // first, so a limit of 1 second ends the wait without this message.
    if (!said && waited >= std::chrono::seconds(1)) {
      const std::string line = "kestcipher: " + printableName(shown) +
                               ": waiting for the lock another process holds on it (giving up "
                               "after " +
                               std::to_string(g_lockWait) + " s; --lock-wait)\n";
      std::ignore = ::write(STDERR_FILENO, line.data(), line.size());
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kestcipher
