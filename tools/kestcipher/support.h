// Support for the kestcipher tool: refusals, file writes that replace a file only by rename,
// directory creation, locks. Secrets (secret.h, secret_input.h) and hex (hex.h) have files of
// their own; they are included here for the files that still reach them through this header.
//
// Single-threaded use (the tool runs one command per process). Wipes: the file contents it
// reads, when a read fails.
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
// Creates path and its missing parents with mode 0700. Existing components are left alone;
// one that is not a directory is refused.
void makeDirectories(const std::string& path);
// The whole file, refusing anything that is not a readable regular file (or, with allowPipe, a
// pipe) of at most maxBytes.
std::string readFile(const std::string& path, std::size_t maxBytes = 1 << 20,
                     bool allowPipe = false);

enum class WriteMode { kNoClobber, kReplace };
// Writes content to a new 0600 file next to path, flushes it to disk and moves it into place:
// kNoClobber refuses when path exists; kReplace renames over it. The directory is flushed too.
void writeFileAtomic(const std::string& path, const std::string& content, WriteMode mode);
// Removes a directory tree; errors are ignored.
void removeTree(const std::string& path);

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
// Moves a file or directory by rename and flushes the directory holding the destination.
void renamePath(const std::string& from, const std::string& to);

}  // namespace kestcipher

#endif  // KESTCIPHER_SUPPORT_H
