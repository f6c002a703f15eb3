// SPDX-License-Identifier: Apache-2.0
// Process settings (see hardening.h).
#include "cli/hardening.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace kestcipher {

bool hardenProcess() {
  const rlimit noCore{0, 0};
  bool ok = ::setrlimit(RLIMIT_CORE, &noCore) == 0;
  ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ok;
  (void)::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) then fails the write with EFBIG, which rolls back like any
  // failed write, instead of killing the tool with its staging tree left behind.
  (void)::signal(SIGXFSZ, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The opposite direction of the descriptor's use: every read or write on it fails.
    const int opened = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY));
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return ok;
}

}  // namespace kestcipher
