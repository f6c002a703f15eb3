// SPDX-License-Identifier: Apache-2.0
// Support for the kestcipher tool: refusals, existence checks, directory locks (file writes are
// descriptor-based, in safe_files.h). Secrets (secret.h, secret_input.h) and hex (hex.h) have files
// of their own; they are included here for the files that still reach them through this header.
//
// Single-threaded use (the tool runs one command per process). Wipes nothing: it handles no
// secret.
#ifndef KESTCIPHER_SUPPORT_H
#define KESTCIPHER_SUPPORT_H

#include <stdexcept>
#include <string>
#include <vector>

#include "hex.h"
#include "secret.h"
#include "secret_input.h"

namespace kestcipher {

// A refusal or failure: one line naming the file or argument and what is wrong. Never holds a
// secret.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// "strerror" of errno for messages.
std::string lastError();

// True when path exists (without following a final symbolic link).
bool pathExists(const std::string& path);

// How a write treats an existing file: kNoClobber refuses it, kReplace renames over it.
enum class WriteMode { kNoClobber, kReplace };

// An exclusive flock(2) on a directory, held for the life of the object (and released when the
// process ends, however it ends). Refuses with "dir: busy" when another process holds it; a
// directory that cannot be opened is not locked, and the caller reports what is wrong with it.
class DirectoryLock {
 public:
  DirectoryLock(const std::string& dir, const std::string& busy);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_SUPPORT_H
