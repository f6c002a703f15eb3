// SPDX-License-Identifier: Apache-2.0
// Checked output (see output.h).
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "support.h"

namespace kestcipher {

namespace {

// Results are written out once this much is buffered.
constexpr std::size_t kBufferLimit = std::size_t{64} * 1024;

std::string errorText(int err) {
  return std::strerror(err);
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat of path: 0 when it does not exist, else its mode; throws when it exists and is not a
// regular file (a link, a directory, a device: --output replaces files only).
mode_t existingFileMode(const std::string& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    throw ToolError(path + ": " + lastError());
  }
  if (!S_ISREG(st.st_mode))
    throw ToolError(path + ": not a regular file (--output replaces files)");
  return st.st_mode;
}

// Some errors of a write show only when the file is flushed to disk or closed (a network file
// system reports at close): a regular file is fsynced, and a duplicate of the descriptor is
// closed, which reports them without giving up the descriptor.
void settle(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd) != 0) {
    throw ToolError(name + ": cannot flush to disk: " + lastError());
  }
  const int copy = ::dup(fd);
  if (copy >= 0 && ::close(copy) != 0) throw ToolError(name + ": cannot close: " + lastError());
}

}  // namespace

void finishStandardOutput() {
  errno = 0;
  std::cout.flush();
  bool failed = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) failed = true;
  if (failed) {
    const int err = errno;
    throw ToolError("standard output: cannot write" + (err != 0 ? ": " + errorText(err) : ""));
  }
  settle(STDOUT_FILENO, "standard output");
}

void writeFully(int fd, const char* p, std::size_t n, const std::string& name) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw ToolError(name + ": cannot write: " + lastError());
    if (w == 0) throw ToolError(name + ": cannot write: no progress");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

ValueOutput::ValueOutput(const std::string& path)
    : name_(path.empty() ? "standard output" : path), path_(path) {
  buffer_.reserve(kBufferLimit);
  if (path_.empty()) {
    fd_ = STDOUT_FILENO;
    return;
  }
  struct stat st {};
  (void)existingFileMode(path_, st);  // refuse a link or a directory before any work is done
  const std::string dir = directoryOf(path_);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  for (unsigned attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    const std::string tmp = dir + "/." + baseOf(path_) + ".kestcipher-" +
                            std::to_string(::getpid()) + "-" +
                            std::to_string((now.tv_nsec + attempt) % 1000000);
    fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      tmp_ = tmp;
    } else if (errno != EEXIST) {
      throw ToolError(path_ + ": cannot create a temporary file in " + dir + ": " + lastError());
    }
  }
  if (fd_ < 0) throw ToolError(path_ + ": cannot create a temporary file in " + dir);
  if (::fchmod(fd_, 0600) != 0) throw ToolError(path_ + ": cannot set the mode: " + lastError());
}

ValueOutput::~ValueOutput() {
  if (!tmp_.empty()) {
    ::close(fd_);
    ::unlink(tmp_.c_str());
  }
}

void ValueOutput::append(std::string_view bytes) {
  if (!buffer_.empty() && buffer_.size() + bytes.size() > kBufferLimit) flush();
  buffer_.append(bytes);
}

void ValueOutput::flush() {
  if (buffer_.empty()) return;
  writeFully(fd_, buffer_.data(), buffer_.size(), name_);
  buffer_.resize(0);
}

void ValueOutput::commit() {
  flush();
  if (path_.empty()) {
    settle(fd_, name_);
    return;
  }
  if (::fsync(fd_) != 0) throw ToolError(name_ + ": cannot flush to disk: " + lastError());
  struct stat st {};
  if (existingFileMode(path_, st) != 0) {
    // The file replaced keeps its mode, owner and group.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd_, st.st_uid, st.st_gid) != 0) {
      throw ToolError(name_ + ": cannot keep its owner and group: " + lastError());
    }
    if (::fchmod(fd_, st.st_mode & 07777) != 0) {
      throw ToolError(name_ + ": cannot keep its mode: " + lastError());
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw ToolError(name_ + ": cannot close: " + lastError());
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    throw ToolError(name_ + ": cannot move the new file into place: " + lastError());
  }
  tmp_.clear();
  const int dirFd = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    const int rc = ::fsync(dirFd);
    const int err = errno;
    ::close(dirFd);
    if (rc != 0) throw ToolError(name_ + ": cannot flush its directory: " + errorText(err));
  }
}

}  // namespace kestcipher
