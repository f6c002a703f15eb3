// SPDX-License-Identifier: Apache-2.0
// DirectoryLock: an exclusive flock(2) on a directory, held for the life of the object (and
// released when the process ends, however it ends), so that two runs of a command that replaces
// files below the directory never interleave.
//
// Single-threaded use: one owner. Wipes nothing.
#ifndef KESTCIPHER_DIRECTORY_LOCK_H
#define KESTCIPHER_DIRECTORY_LOCK_H

#include <string>

#include "io/safe_files.h"

namespace kestcipher {

class DirectoryLock {
 public:
  // Locks the directory dir holds open (a fresh descriptor of it, so the lock is the same
  // directory the caller walks, never one a name leads to later). Throws ToolError "DIR: busy"
  // when another process holds the lock; an invalid dir, or one that cannot be opened for
  // reading, is not locked, and the caller reports what is wrong with it.
  DirectoryLock(const DirFd& dir, const std::string& busy);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_DIRECTORY_LOCK_H
