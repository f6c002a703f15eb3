// SPDX-License-Identifier: Apache-2.0
// ScopedFd: owns a file descriptor and closes it at the end of its scope, on every path.
// Single-threaded use: one owner per descriptor. Wipes nothing.
#ifndef KESTCIPHER_SCOPED_FD_H
#define KESTCIPHER_SCOPED_FD_H

#include <unistd.h>

namespace kestcipher {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  // The descriptor, or a negative value when none is held.
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who closes it; the ScopedFd holds none afterwards.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_SCOPED_FD_H
