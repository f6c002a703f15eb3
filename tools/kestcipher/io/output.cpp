// SPDX-License-Identifier: Apache-2.0
// Checked output (see output.h).
#include "io/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "common/tool_error.h"
#include "io/named_path.h"

namespace kestcipher {

namespace {

// Results are written out once this much is buffered.
constexpr std::size_t kBufferLimit = std::size_t{64} * 1024;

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

// Some errors of a write show only when the file is flushed to disk or closed (a network file
// system reports at close): a regular file is fsynced, and a duplicate of the descriptor is
// closed, which reports them without giving up the descriptor.
void settle(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int err = syncDescriptor(fd, false);
    if (err != 0) throw ToolError(name + ": cannot flush to disk: " + errorText(err));
  }
  const int copy = ::dup(fd);
  if (copy >= 0 && ::close(copy) != 0) throw ToolError(name + ": cannot close: " + lastError());
}

}  // namespace

namespace {

// Whether standard output is a pipe or socket whose reader has gone: a stream that failed on
// an earlier write no longer has that write's errno.
bool readerGone() {
  struct pollfd p {
    STDOUT_FILENO, POLLOUT, 0
  };
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

}  // namespace

void finishStandardOutput() {
  errno = 0;
  std::cout.flush();
  bool failed = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) failed = true;
  if (failed) {
    const int err = errno;
    if (err == EPIPE || (err == 0 && readerGone())) throw OutputClosed();
    throw ToolError("standard output: cannot write" + (err != 0 ? ": " + errorText(err) : ""));
  }
  settle(STDOUT_FILENO, "standard output");
}

ValueOutput::ValueOutput(const std::string& path, bool foreignOwnerOk, bool plaintext)
    : name_(path.empty() || path == "-" ? "standard output" : path),
      base_(path == "-" ? "" : baseOf(path)),
      foreignOwnerOk_(foreignOwnerOk),
      plaintext_(plaintext) {
  buffer_.reserve(kBufferLimit);
  if (base_.empty()) {
    if (!path.empty() && path != "-") throw ToolError(path + ": not a file name");
    fd_ = STDOUT_FILENO;
    return;
  }
  if (base_ == "." || base_ == "..") throw ToolError(path + ": not a file name");
  // Its directory by the rule for named paths; the file itself is checked as it is replaced.
  dir_ = openNamedDir(directoryOf(path)).dir;
  if (!dir_.valid()) throw ToolError(path + ": its directory does not exist");
  (void)checkedTarget();                // refused before any work is done
  (void)dir_.removeStaleTemporaries();  // what a run killed between link and rename left
  file_ = std::make_unique<PendingFile>(dir_);
  fd_ = file_->fd();
}

ValueOutput::~ValueOutput() = default;

std::optional<struct stat> ValueOutput::checkedTarget() const {
  const std::optional<struct stat> st = dir_.statEntry(base_);
  if (st) checkNamedEntry(dir_, name_, *st);
  if (st && !S_ISREG(st->st_mode)) {
    throw ToolError(name_ + ": not a regular file (--output replaces files)");
  }
  (void)dir_.replaceableFile(base_);  // one name only
  if (st && st->st_uid != ::geteuid() && !foreignOwnerOk_) {
    throw ToolError(name_ + ": owned by user " + std::to_string(st->st_uid) +
                    ", who could read what is written (refused: remove it, or give "
                    "--output-owner-ok to keep its owner)");
  }
  if (st && plaintext_ && !foreignOwnerOk_) {
    const std::string readers = otherReaders(dir_, base_);
    if (!readers.empty()) {
      throw ToolError(name_ + ": " + readers +
                      " may read it, and its replacement would keep that (refused: plaintext "
                      "replaces only a file no one but you may read; remove it, or give "
                      "--output-owner-ok to keep its readers)");
    }
  }
  return st;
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
  if (!file_) {
    settle(fd_, name_);
    return;
  }
  const std::optional<struct stat> st = checkedTarget();
  // The file replaced keeps its owner, group and mode (and, through commit, its ACL).
  file_->setAttrs(st ? FileAttrs{st->st_uid, st->st_gid, static_cast<mode_t>(st->st_mode & 07777)}
                     : processAttrs(0600),
                  name_);
  file_->commit(base_, WriteMode::kReplace);
  file_.reset();
}

}  // namespace kestcipher
