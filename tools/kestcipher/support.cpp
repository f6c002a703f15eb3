// Files for the kestcipher tool. Single-threaded. Wipes the file contents it reads when a read
// fails.
#include "support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kestcipher {

namespace {

void cleanse(std::string& s) {
  kest::wipeString(s);
  s.clear();
}

// Closes a descriptor at the end of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

void writeAll(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ToolError(path + ": cannot write: " + lastError());
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string lastError() {
  return std::strerror(errno);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void makeDirectories(const std::string& path) {
  std::string current;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t next = path.find('/', pos);
    const std::size_t end = next == std::string::npos ? path.size() : next;
    current = path.substr(0, end);
    pos = end + 1;
    if (current.empty()) continue;  // the leading '/'
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) throw ToolError(current + ": exists and is not a directory");
      continue;
    }
    if (errno != ENOENT) throw ToolError(current + ": " + lastError());
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throw ToolError(current + ": cannot create directory: " + lastError());
    }
    (void)::chmod(current.c_str(), 0700);
  }
}

std::string readFile(const std::string& path, std::size_t maxBytes, bool allowPipe) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw ToolError(path + ": cannot open: " + lastError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ToolError(path + ": " + lastError());
  const bool pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  if (!S_ISREG(st.st_mode) && !(allowPipe && pipe)) {
    throw ToolError(path + ": not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > maxBytes) {
    throw ToolError(path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  // The buffer is sized once (a pipe's content is not known ahead), so nothing read is left
  // behind in a released reallocation.
  std::string content(pipe ? maxBytes + 1 : static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      cleanse(content);
      throw ToolError(path + ": cannot read: " + lastError());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > maxBytes) {
    cleanse(content);
    throw ToolError(path + ": larger than " + std::to_string(maxBytes) + " bytes");
  }
  kest::wipe(content.data() + done, content.size() - done);
  content.resize(done);
  return content;
}

void writeFileAtomic(const std::string& path, const std::string& content, WriteMode mode) {
  const std::string dir = parentOf(path);
  std::string tmp = dir + "/.kestcipher-XXXXXX";
  Fd fd(::mkstemp(tmp.data()));
  if (fd.get() < 0) throw ToolError(dir + ": cannot create a temporary file: " + lastError());
  struct Unlink {
    std::string path;
    bool armed = true;
    ~Unlink() {
      if (armed) ::unlink(path.c_str());
    }
  } unlinkTmp{tmp};

  if (::fchmod(fd.get(), 0600) != 0) throw ToolError(tmp + ": cannot set mode: " + lastError());
  writeAll(fd.get(), content, tmp);
  if (::fsync(fd.get()) != 0) throw ToolError(tmp + ": cannot flush: " + lastError());
  if (::close(fd.release()) != 0) throw ToolError(tmp + ": cannot close: " + lastError());

  if (mode == WriteMode::kNoClobber) {
    // link() fails when the name exists, so a file that appeared meanwhile is not replaced.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST) throw ToolError(path + ": exists (use --force to replace it)");
      throw ToolError(path + ": cannot create: " + lastError());
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw ToolError(path + ": cannot replace: " + lastError());
  } else {
    unlinkTmp.armed = false;
  }
  syncDirectory(dir);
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

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw ToolError(to + ": cannot move " + from + " into place: " + lastError());
  }
  syncDirectory(parentOf(to));
}

}  // namespace kestcipher
