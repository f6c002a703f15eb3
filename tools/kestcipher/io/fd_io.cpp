// SPDX-License-Identifier: Apache-2.0
// Descriptor primitives of the kestcipher tool (see fd_io.h).
#include "io/fd_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/tool_error.h"
#include "secret_wipe.h"

namespace kestcipher {

namespace {

// Wraps reading, writing, listing, fsync and flock for a descriptor that the caller opened and
// goes on owning. A read, write, fsync or flock interrupted by a signal is repeated. Failures are
// reported in three ways: readOpenFile fills an error string, writeFully throws ToolError, and the
// other functions hand back an errno. DirCloser releases the directory stream of listEntries on
// whichever path it returns.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string readOpenFile(int fd, std::size_t maxBytes, std::string& error) {
  error.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read: " + lastError();
    return "";
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return "";
  }
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    error = "larger than " + std::to_string(maxBytes) + " bytes";
    return "";
  }
  // One buffer of the size fstat gives plus one byte, so growth past it (a file written
  // meanwhile) is seen and nothing read is left in a released reallocation.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read: " + lastError();
      kest::wipe(text.data(), text.size());
      return "";
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // For a 5-byte file the buffer holds 6: a full buffer means a sixth byte arrived, so the file
  // grew. A file that shrank ends the loop early and is returned at its shorter length.
  if (done == text.size()) {
    error = "changed while being read";
    kest::wipe(text.data(), text.size());
    return "";
  }
  kest::wipe(text.data() + done, text.size() - done);
  text.resize(done);
  return text;
}

void writeFully(int fd, const char* p, std::size_t n, const std::string& name) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EPIPE && fd == STDOUT_FILENO) throw OutputClosed();
    if (w < 0 && errno == EPIPE) throw ToolError(name + " closed early (broken pipe)");
    if (w < 0) throw ToolError(name + ": cannot write: " + lastError());
    if (w == 0) throw ToolError(name + ": cannot write: no progress");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

bool listEntries(int fd, std::vector<std::string>& names, int& err) {
  names.clear();
  // A fresh open of the directory itself ("." from its descriptor: no name is resolved), which
  // also lists one held only as a path (O_PATH), and fails as the directory's mode says.
  const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    err = errno;
    return false;
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
  if (!dir) {
    err = errno;
    ::close(listFd);
    return false;
  }
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
    errno = 0;
  }
  if (errno != 0) {
    err = errno;
    return false;
  }
  return true;
}

int syncDescriptor(int fd, bool directory) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (directory && errno == EINVAL) return 0;
    return errno;
  }
  return 0;
}

int lockDescriptor(int fd, bool wait) {
  while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    // With wait false, a lock held elsewhere comes back as EWOULDBLOCK.
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace kestcipher
