// SPDX-License-Identifier: Apache-2.0
// Reading secrets and value lines (see secret_input.h).
#include "io/secret_input.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>
#include <tuple>

#include "common/hex.h"
#include "common/scoped_fd.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "io/named_path.h"
#include "io/safe_files.h"

namespace kestcipher {

namespace {

// Bounds both one secret line and the whole size of a regular secret file: 64 * 1024 = 65536
// bytes.
constexpr std::size_t kSecretFileLimit = std::size_t{64} * 1024;
constexpr std::size_t kLineChunk = std::size_t{64} * 1024;
// The longest value line read (a plaintext or a cipher value): far above any value kept in a
// configuration file, and a stop for a device or a file with no line end.
constexpr std::size_t kValueLineLimit = std::size_t{16} << 20;

// The terminal whose echo EchoOff turned off, for the signal handler that turns it back on.
volatile sig_atomic_t g_quietFd = -1;
// Global because a signal handler gets only the signal number. There is one slot, so only one
// EchoOff may be active at a time: a second would save the already quiet settings over the
// originals.
termios g_savedTermios{};

// Puts the terminal back, then lets the signal take its default effect. The signal is blocked
// while its handler runs, so the raised one is delivered on return and the process still ends as
// killed by it. A g_quietFd of -1 means there is nothing to restore.
void restoreEchoAndReraise(int sig) {
  if (g_quietFd >= 0) (void)::tcsetattr(g_quietFd, TCSANOW, &g_savedTermios);
  (void)::signal(sig, SIG_DFL);
  (void)::raise(sig);
}

// Reads fd one byte at a time up to the first "\n" (or the end, or limit bytes) into line,
// without the "\n" and without a "\r" before it. Returns false when a read fails (errno set).
bool readLineBytewise(int fd, kest::SecretData& line, std::size_t limit) {
  char c = 0;
  // One byte per read, so nothing past the line end is taken from the descriptor: what follows the
  // secret on a pipe or standard input is left for the next reader.
  while (line.size() < limit) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  kest::wipe(&c, sizeof c);
  // "abc\r\n" gives "abc", and a line of only "\r\n" becomes empty, which callers then refuse.
  if (!line.empty() && line.back() == '\r') line.resize(line.size() - 1);
  return true;
}

Secret nonEmpty(const kest::SecretData& line, const std::string& where, const std::string& what) {
  if (line.empty()) throw ToolError(where + ": the " + what + " is empty");
  return Secret(line);
}

}  // namespace

// Only the first line is the secret; the rest of the file is ignored, though it counts towards the
// size limit.
Secret readSecretFile(const std::string& path, const std::string& what) {
  const ScopedFd fd(openNamedFile(path));
  if (fd.get() < 0) throw ToolError(path + ": cannot open: " + lastError());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ToolError(path + ": " + lastError());
  // Pipes and sockets are let in so that a secret can be handed over without being stored in a
  // file. Directories and devices are refused. The check is made on the open descriptor, so it
  // holds for the very file that is read.
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) {
    throw ToolError(path + ": not a regular file");
  }
  // st_size tells the content's length only for a regular file; a pipe or socket is bounded by the
  // read limit instead.
  if (S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) > kSecretFileLimit) {
    throw ToolError(path + ": larger than " + std::to_string(kSecretFileLimit) + " bytes");
  }
  kest::SecretData line;
  line.reserve(1024);
  if (!readLineBytewise(fd.get(), line, kSecretFileLimit)) {
    throw ToolError(path + ": cannot read: " + lastError());
  }
  return nonEmpty(line, path, what);
}

EchoOff::EchoOff(int fd) {
  if (::tcgetattr(fd, &g_savedTermios) != 0) return;
  // Set only once the settings are saved, as the destructor takes a non-negative fd_ to mean there
  // is something to restore.
  fd_ = fd;
  struct sigaction sa {};
  sa.sa_handler = restoreEchoAndReraise;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // A signal the process was started ignoring stays ignored.
    ::sigaction(kSignals[i], nullptr, &previous_[i]);
    if (previous_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &sa, nullptr);
  }
  // Set after the settings are saved and the handlers installed: a signal arriving earlier finds
  // -1 and leaves the terminal alone, which is still unchanged at that point.
  g_quietFd = fd;
  termios quiet = g_savedTermios;
  // Only ECHO is cleared, so line editing and the interrupt key keep working. TCSAFLUSH also
  // discards input typed before this point and not yet read.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
}

EchoOff::~EchoOff() {
  if (fd_ < 0) return;
  (void)::tcsetattr(fd_, TCSAFLUSH, &g_savedTermios);
  // Cleared after the terminal is restored and before the old handlers return, so a signal at any
  // step here still leaves echo on.
  g_quietFd = -1;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

QuietStdin::QuietStdin(bool active, const std::string& prompt) {
  if (!active || ::isatty(STDIN_FILENO) != 1) return;
  // Echo goes off before the prompt shows, so nothing typed after the prompt is ever shown.
  echo_ = std::make_unique<EchoOff>(STDIN_FILENO);
  // The prompt goes to the terminal itself, so redirected output never contains it. When the
  // terminal cannot be opened, echo stays off and no prompt is shown.
  const ScopedFd tty(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (tty.get() >= 0) std::ignore = ::write(tty.get(), prompt.data(), prompt.size());
}

QuietStdin::~QuietStdin() {
  if (!echo_) return;
  // Echo is restored first; the line feed then stands in for the Enter key that was not shown, so
  // later output starts on its own line.
  echo_.reset();
  const ScopedFd tty(::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (tty.get() >= 0) std::ignore = ::write(tty.get(), "\n", 1);
}

Secret readSecretOption(const std::string& value, const std::string& option,
                        const std::string& what) {
  if (value == "-") return readSecretStdin(what);
  // Nothing of that name: the word may be the secret typed in place of a path, never shown.
  bool exists = false;
  try {
    exists = namedEntry(value).st.has_value();
  } catch (const ToolError& e) {
    throw ToolError(option + " " + e.what());
  }
  if (!exists) throw ToolError(option + ": cannot open the file given: " + errorText(ENOENT));
  try {
    return readSecretFile(value, what);
  } catch (const ToolError& e) {
    throw ToolError(option + " " + e.what());
  }
}

int openValuesFile(const std::string& path, const std::string& shownName) {
  ScopedFd fd(openNamedFile(path));
  if (fd.get() < 0) {
    const std::string reason = lastError();
    // The message says "FILE" and not shownName, since a name that does not exist may be a value
    // typed in the wrong place.
    if (errno == ENOENT) {
      throw ToolError("FILE: cannot open the file given: " + reason +
                      " (values are read from FILE or standard input, never from the command "
                      "line)");
    }
    throw ToolError(shownName + ": cannot open: " + reason);
  }
  struct stat st {};
  // Wider than readSecretFile(): devices are accepted too, and only directories are refused.
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    throw ToolError(shownName + ": not a file of values");
  }
  // From here the caller owns the descriptor; on every throw above, ScopedFd closes it.
  return fd.release();
}

Secret readSecretFd(int fd, const std::string& option, const std::string& what) {
  const std::string where = option + " " + std::to_string(fd);
  // Reports a wrong number before anything is read. The descriptor is not closed here, whether the
  // read succeeds or fails.
  if (::fcntl(fd, F_GETFD) < 0) throw ToolError(where + ": not an open descriptor");
  std::unique_ptr<EchoOff> quiet;
  if (::isatty(fd) == 1) quiet = std::make_unique<EchoOff>(fd);
  kest::SecretData line;
  line.reserve(1024);
  if (!readLineBytewise(fd, line, kSecretFileLimit)) {
    throw ToolError(where + ": cannot read: " + lastError());
  }
  return nonEmpty(line, where, what);
}

Secret readNewSecretTyped(const std::string& what) {
  kest::SecretData first;
  kest::SecretData second;
  first.reserve(1024);
  second.reserve(1024);
  for (kest::SecretData* line : {&first, &second}) {
    const std::string prompt =
        line == &first ? "New " + what + ": " : "The same " + what + " again: ";
    bool ok = false;
    {
      // Scoped to one prompt, so echo is back before any error is thrown. Turning it off again for
      // the second prompt drops anything typed ahead, so the repeat has to be typed after its
      // prompt.
      const EchoOff quiet(STDIN_FILENO);
      std::ignore = ::write(STDERR_FILENO, prompt.data(), prompt.size());
      ok = readLineBytewise(STDIN_FILENO, *line, kSecretFileLimit);
    }
    std::ignore = ::write(STDERR_FILENO, "\n", 1);
    if (!ok) throw ToolError("terminal: cannot read: " + lastError());
    if (line->empty()) throw ToolError("terminal: the " + what + " is empty");
  }
  if (first.view() != second.view()) {
    throw ToolError("terminal: the two " + what + "s typed differ; nothing was changed");
  }
  return Secret(first);
}

Secret readSecretStdin(const std::string& what) {
  // A passphrase typed at a terminal is not shown.
  std::unique_ptr<EchoOff> quiet;
  if (::isatty(STDIN_FILENO) == 1) quiet = std::make_unique<EchoOff>(STDIN_FILENO);
  kest::SecretData line;
  line.reserve(1024);
  if (!readLineBytewise(STDIN_FILENO, line, kSecretFileLimit)) {
    throw ToolError("standard input: cannot read: " + lastError());
  }
  return nonEmpty(line, "standard input", what);
}

namespace {

// One line read from the open terminal tty with echo off, after prompt.
void readTerminalLine(int tty, const std::string& prompt, const std::string& what,
                      kest::SecretData& line) {
  line.reserve(1024);
  bool ok = false;
  {
    const EchoOff quiet(tty);
    std::ignore = ::write(tty, prompt.data(), prompt.size());
    ok = readLineBytewise(tty, line, kSecretFileLimit);
  }
  std::ignore = ::write(tty, "\n", 1);
  if (!ok) throw ToolError("terminal: cannot read: " + lastError());
  if (line.empty()) throw ToolError("terminal: the " + what + " is empty");
}

// The controlling terminal, opened for reading and writing (the caller closes it).
int openTerminal(const std::string& what, const std::string& fileOption) {
  // Opened by name rather than through standard input, which may be redirected and carry the data
  // to work on.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) {
    throw ToolError("no terminal to read the " + what + " from; give it with " + fileOption);
  }
  return tty;
}

}  // namespace

Secret readSecretTerminal(const std::string& prompt, const std::string& what,
                          const std::string& fileOption) {
  const ScopedFd tty(openTerminal(what, fileOption));
  kest::SecretData line;
  readTerminalLine(tty.get(), prompt, what, line);
  return Secret(line);
}

Secret readNewSecretTerminal(const std::string& prompt, const std::string& what,
                             const std::string& fileOption) {
  const ScopedFd tty(openTerminal(what, fileOption));
  kest::SecretData first;
  kest::SecretData second;
  readTerminalLine(tty.get(), prompt, what, first);
  readTerminalLine(tty.get(), "The same " + what + " again: ", what, second);
  if (first.view() != second.view()) {
    throw ToolError("terminal: the two " + what + "s typed differ; nothing was encrypted");
  }
  return Secret(first);
}

// n counts random bytes, not characters: with two hex digits a byte, n = 16 gives 32 characters. n
// must fit in an int for RAND_bytes, which reports success only by returning 1.
Secret randomHexSecret(std::size_t n) {
  kest::SecretData bytes;
  bytes.resize(n);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    throw ToolError("the random generator failed");
  }
  return Secret(toHex(reinterpret_cast<const unsigned char*>(bytes.data()), n));
}

InputLines::InputLines(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  buffer_.resize(kLineChunk);
}

// Called only when the buffer is used up, as it overwrites it. nl_ is dropped because it points
// into the old bytes. Once a read returns 0, end_ stays set and the descriptor is not read again,
// so a terminal needs only one end-of-file key.
bool InputLines::refill() {
  pos_ = len_ = 0;
  nl_ = nullptr;
  if (end_) return false;
  while (true) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ToolError(name_ + ": cannot read: " + lastError());
    if (n == 0) {
      end_ = true;
      return false;
    }
    len_ = static_cast<std::size_t>(n);
    return true;
  }
}

// Replaces line's content. An empty line returns true; false means the end of the input. A "\r"
// before the "\n" is kept, unlike in readLineBytewise().
bool InputLines::next(kest::SecretData& line) {
  line.resize(0);
  return appendNext(line);
}

// Adds the next line, without its "\n", after what lines already holds, joining pieces when it
// spans several reads. For input "ab\ncd", the calls add "ab" (true), then "cd" (true, since any
// is set when the end is met), then nothing (false).
bool InputLines::appendNext(kest::SecretData& lines) {
  const std::size_t before = lines.size();
  bool any = false;
  try {
    while (true) {
      if (pos_ == len_ && !refill()) return any;
      any = true;
      const char* start = buffer_.data() + pos_;
      // A line end already found is reused only if that search began at the current pos_;
      // otherwise the rest of the buffer is searched.
      const auto* nl = nl_ != nullptr && nlAt_ == pos_
                           ? nl_
                           : static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      nl_ = nullptr;
      // The bytes handed over are wiped at once: the buffer holds only what is still to come.
      const std::size_t taken = nl != nullptr ? static_cast<std::size_t>(nl - start) : len_ - pos_;
      // Counts this line only, not what lines held before, and is checked before the piece is
      // appended. Exactly 16777216 bytes pass; one more is refused.
      if (lines.size() - before + taken > kValueLineLimit) {
        throw ToolError(name_ + ": a line longer than " + std::to_string(kValueLineLimit >> 20) +
                        " MiB (refused: no value is that long)");
      }
      lines.append(start, taken);
      // The "\n" is consumed but not handed over: for "ab\ncd", taken is 2, consumed is 3 and pos_
      // moves to the "c".
      const std::size_t consumed = nl != nullptr ? taken + 1 : taken;
      kest::wipe(buffer_.data() + pos_, consumed);
      pos_ += consumed;
      if (nl != nullptr) return true;
    }
  } catch (...) {
    // The caller's earlier lines survive a failure without a partial line after them. Pieces
    // already taken from the buffer are wiped, so the failed line cannot be read again.
    lines.resize(before);
    throw;
  }
}

}  // namespace kestcipher
