// SPDX-License-Identifier: Apache-2.0
// DirectoryLock: an exclusive flock(2) on a directory, held for the life of the object (and
// released when the process ends, however it ends), so that two runs of a command that replaces
// files below the directory never interleave.
//
// Single-threaded use: one owner. Wipes nothing.
#ifndef KESTCIPHER_DIRECTORY_LOCK_H
#define KESTCIPHER_DIRECTORY_LOCK_H

#include <string>

namespace kestcipher {

class DirectoryLock {
 public:
  // Locks dir. Throws ToolError "dir: busy" when another process holds the lock; a directory
  // that cannot be opened is not locked, and the caller reports what is wrong with it.
  DirectoryLock(const std::string& dir, const std::string& busy);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_DIRECTORY_LOCK_H
