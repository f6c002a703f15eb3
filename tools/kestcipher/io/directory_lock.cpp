// SPDX-License-Identifier: Apache-2.0
// Directory locks of the kestcipher tool (see directory_lock.h). The descriptor is opened
// O_CLOEXEC so that no program the tool runs inherits the lock.
#include "io/directory_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/tool_error.h"
#include "io/fd_io.h"

namespace kestcipher {

DirectoryLock::DirectoryLock(const DirFd& dir, const std::string& busy) {
  if (!dir.valid()) return;
  fd_ = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  const int err = lockDescriptor(fd_, false);
  if (err != 0) {
    const bool held = err == EWOULDBLOCK;
    const std::string reason = held ? busy : "cannot lock: " + errorText(err);
    ::close(fd_);
    fd_ = -1;
    throw ToolError(dir.path() + ": " + reason);
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestcipher
