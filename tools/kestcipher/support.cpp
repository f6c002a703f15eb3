// SPDX-License-Identifier: Apache-2.0
// Refusal messages, existence checks and directory locks for the kestcipher tool (see
// support.h). Single-threaded. Wipes nothing: it handles no secret.
#include "support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestcipher {

std::string lastError() {
  return std::strerror(errno);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

DirectoryLock::DirectoryLock(const std::string& dir, const std::string& busy) {
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const bool held = errno == EWOULDBLOCK;
    const std::string reason = held ? busy : "cannot lock: " + lastError();
    ::close(fd_);
    fd_ = -1;
    throw ToolError(dir + ": " + reason);
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestcipher
