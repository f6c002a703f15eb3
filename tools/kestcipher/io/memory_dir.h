// SPDX-License-Identifier: Apache-2.0
// A directory of the caller's own on a memory file system (tmpfs or ramfs, told by fstatfs), for
// plaintext that must never reach a disk: edit's view of a file and whatever its editor writes
// beside it, and check's copy of an installation's files for root's load of the library. The parent
// is the first of $XDG_RUNTIME_DIR, /dev/shm and /run/user/UID that is a directory reached without
// a symbolic link, on a memory file system, owned by the caller or root, and not writable by others
// unless sticky. The directory ("kestcipher-edit.PID.RANDOM", or "kestcipher-load." for check's
// copy), mode 0700, is made with mkdirat (which refuses any name already there, a planted link or
// FIFO included) and held with flock for as long as it lives, so that a later run tells a leftover
// of a killed run (lock free) from one in use.
//
// Not thread-safe (one owner). Wipes: every regular file in the directory is overwritten with
// zero bytes before it is removed (wipe(), the destructor, removeLeftovers).
#ifndef KESTCIPHER_MEMORY_DIR_H
#define KESTCIPHER_MEMORY_DIR_H

#include <string>
#include <string_view>
#include <vector>

namespace kestcipher {

// What a directory holds: edit's plaintext view ("kestcipher-edit.PID.RANDOM"), or check's copy
// of an installation's files for the library to load ("kestcipher-load.PID.RANDOM").
enum class MemoryUse { kEditView, kLoadCopy };

class MemoryDir {
 public:
  // Makes the directory for use in the first usable parent, first removing the leftovers of
  // killed runs of the same use (memoryDirLeftovers). Throws ToolError naming each parent tried
  // and why it was refused when none is usable.
  static MemoryDir create(MemoryUse use = MemoryUse::kEditView);

  MemoryDir(MemoryDir&& other) noexcept;
  MemoryDir& operator=(MemoryDir&&) = delete;
  MemoryDir(const MemoryDir&) = delete;
  MemoryDir& operator=(const MemoryDir&) = delete;
  ~MemoryDir();  // wipe()

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }  // the directory, O_CLOEXEC (for fchdir in a child)

  // Creates the directory name (mode 0700; its parent, a directory made here, must exist).
  // Throws ToolError.
  void makeDir(const std::string& name) const;
  // Creates name (mode 0600, O_EXCL, not through a link) holding bytes. Throws ToolError.
  void writeFile(const std::string& name, std::string_view bytes) const;
  // The bytes of name, a regular file of the caller's reached without a link, or throws
  // ToolError. out's old buffer is wiped when it grows.
  void readFile(const std::string& name, std::string& out) const;

  // Overwrites every regular file below the directory with zeros, removes every entry and the
  // directory itself. Idempotent; never throws. Returns false when something could not be
  // removed.
  bool wipe() noexcept;

 private:
  MemoryDir(int parent, int fd, std::string path, std::string name)
      : parent_(parent), fd_(fd), path_(std::move(path)), name_(std::move(name)) {}
  int parent_ = -1;
  int fd_ = -1;
  std::string path_;
  std::string name_;
};

// The directories of killed edit runs of this user in the parents MemoryDir uses (their lock
// free). With remove, each is wiped and removed as MemoryDir::wipe does; the paths returned are
// those found (removed or not).
std::vector<std::string> memoryDirLeftovers(bool remove, MemoryUse use = MemoryUse::kEditView);

}  // namespace kestcipher

#endif  // KESTCIPHER_MEMORY_DIR_H
