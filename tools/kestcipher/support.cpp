// Files, secrets and hex for the kestcipher tool. Single-threaded. Wipes every secret buffer
// it reads before release. The terminal's echo, turned off for a passphrase, is turned back on
// also when a signal ends the process.
#include "support.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace kestcipher {

namespace {

void cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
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

// The terminal whose echo EchoOff turned off, for the signal handler that turns it back on.
volatile sig_atomic_t g_quietFd = -1;
termios g_savedTermios{};

void restoreEchoAndReraise(int sig) {
  if (g_quietFd >= 0) (void)::tcsetattr(g_quietFd, TCSANOW, &g_savedTermios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Turns the terminal's echo off for its lifetime. A signal that ends the process meanwhile
// (Ctrl-C, a hang-up, kill) turns it back on first, so the shell is not left without echo.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (::tcgetattr(fd, &g_savedTermios) != 0) return;
    fd_ = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreEchoAndReraise;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      // A signal the process was started ignoring stays ignored.
      ::sigaction(kSignals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
    }
    g_quietFd = fd;
    termios quiet = g_savedTermios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    (void)::tcsetattr(fd_, TCSAFLUSH, &g_savedTermios);
    g_quietFd = -1;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int fd_ = -1;
  std::array<struct sigaction, 4> previous_{};
};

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

// The first line of text, without "\n" or "\r\n".
std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

void Secret::assign(std::string value) {
  wipe();
  value_ = std::move(value);
  cleanse(value);
}

void Secret::wipe() {
  cleanse(value_);
}

WipeOnExit::~WipeOnExit() {
  cleanse(s_);
}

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
  OPENSSL_cleanse(content.data() + done, content.size() - done);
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

Secret readSecretFile(const std::string& path, const std::string& what) {
  std::string content = readFile(path, 64 * 1024, true);
  Secret line(firstLine(content));
  cleanse(content);
  if (line.empty()) throw ToolError(path + ": the " + what + " is empty");
  return line;
}

Secret readSecretStdin(const std::string& what) {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Secret secret(std::move(line));
  cleanse(line);
  if (secret.empty()) throw ToolError("standard input: the " + what + " is empty");
  return secret;
}

Secret readSecretTerminal(const std::string& prompt, const std::string& what,
                          const std::string& fileOption) {
  Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (tty.get() < 0) {
    throw ToolError("no terminal to read the " + what + " from; give it with " + fileOption);
  }
  std::string line;
  line.reserve(1024);  // a passphrase of usual length is read without reallocation
  {
    const EchoOff quiet(tty.get());
    (void)::write(tty.get(), prompt.data(), prompt.size());
    char c = 0;
    while (true) {
      const ssize_t n = ::read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    c = 0;
  }
  (void)::write(tty.get(), "\n", 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Secret secret(std::move(line));
  cleanse(line);
  if (secret.empty()) throw ToolError("terminal: the " + what + " is empty");
  return secret;
}

Secret randomHexSecret(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    throw ToolError("the random generator failed");
  }
  Secret s(toHex(bytes.data(), n));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return s;
}

std::string toHex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  return s;
}

bool fromHex(const std::string& hex, std::vector<char>& out) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]);
    const int lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace kestcipher
