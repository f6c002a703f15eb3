// SPDX-License-Identifier: Apache-2.0
// Secrets coming into the tool: a passphrase from a file, standard input or the terminal (echo
// off), a random one, and the values of standard input line by line. Everything is read with
// read(2) into kest::SecretData, so no stream buffer of the C or C++ library ever holds a
// secret, and no buffer is reused with the tail of a longer earlier line in it.
//
// Single-threaded. Wipes: every buffer it reads into, before release and before each reuse. The
// terminal's echo, turned off for a passphrase, is turned back on also when a signal ends the
// process.
#ifndef KESTCIPHER_SECRET_INPUT_H
#define KESTCIPHER_SECRET_INPUT_H

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "common/secret.h"
#include "secret_data.h"

namespace kestcipher {

// Where a passphrase comes from, as the command line gave it: a file ("-" is standard input), a
// descriptor, or standard input; none set means the terminal (or a generated one, for the
// commands that can make one). The options' names are kept beside their values, for messages.
struct SecretInput {
  std::string file;        // e.g. --passphrase-file, --from-passphrase-file
  bool fromStdin = false;  // --passphrase-stdin (init, rekey)
  int fd = -1;             // e.g. --passphrase-fd; -1: none
  std::string fileOption;  // the names of the options that give file and fd
  std::string fdOption;
  // The name of the option given, the descriptor's first; "" when neither file nor fd is.
  std::string givenOption() const {
    return fd >= 0 ? fdOption : file.empty() ? std::string() : fileOption;
  }
};

// The first line of a regular file or a pipe (without "\n" or "\r\n"), of at most 64 KiB. Throws
// ToolError naming path when it cannot be opened or read, is something else, or the line is
// empty ("the WHAT is empty").
Secret readSecretFile(const std::string& path, const std::string& what);
// The secret a file option names: "-" is the first line of standard input (readSecretStdin),
// anything else a file (readSecretFile). Refusals name the option; the path is shown only when
// it exists, so a secret typed in place of a path is never echoed ("--passphrase-file: cannot
// open the file given: No such file or directory").
Secret readSecretOption(const std::string& value, const std::string& option,
                        const std::string& what);
// Opens FILE, the values a command reads instead of standard input: read-only, never as a
// controlling terminal. Returns the descriptor (the caller closes it), or throws ToolError:
// "FILE: cannot open the file given: REASON (...)" when nothing of that name exists (the word
// may be a value typed in its place, so it is not repeated), shownName + ": cannot open:
// REASON", or shownName + ": not a file of values" for a directory.
int openValuesFile(const std::string& path, const std::string& shownName);
// The first line of open descriptor fd (a pipe, a file, a terminal with echo off), read one
// byte at a time so that nothing after it is taken. Throws ToolError naming option and the
// descriptor when it is not open or cannot be read, or the line is empty.
Secret readSecretFd(int fd, const std::string& option, const std::string& what);
// The first line of standard input, read one byte at a time so that nothing after it is taken;
// with echo off when standard input is a terminal.
// Throws ToolError("standard input: ...") when it cannot be read or the line is empty.
Secret readSecretStdin(const std::string& what);
// A new secret typed at the terminal that is standard input: asked twice with echo off, the
// prompts on standard error, and compared. Throws ToolError when the two differ (nothing is
// kept), cannot be read, or the line is empty.
Secret readNewSecretTyped(const std::string& what);
// Reads a line from the terminal with echo off, after printing prompt on the terminal. Without
// a terminal, the refusal names fileOption as the way to give the secret instead.
Secret readSecretTerminal(const std::string& prompt, const std::string& what,
                          const std::string& fileOption);
// The same for a new secret (one that values are encrypted under): asked twice on the terminal,
// the second after "The same WHAT again: ", and compared. Throws ToolError when the two differ
// (nothing is kept).
Secret readNewSecretTerminal(const std::string& prompt, const std::string& what,
                             const std::string& fileOption);
// n bytes from the OpenSSL CSPRNG as 2n lower-case hex digits. Throws ToolError when the
// generator fails.
Secret randomHexSecret(std::size_t n);

// Turns a terminal's echo off for its lifetime (nothing when fd is not a terminal). A signal
// that ends the process meanwhile (Ctrl-C, a hang-up, kill) turns it back on first, so the
// shell is not left without echo.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static constexpr std::array<int, 4> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  int fd_ = -1;
  std::array<struct sigaction, 4> previous_{};
};

// For values typed at a terminal: when active and standard input is one, prints prompt on the
// terminal and keeps echo off while the object lives, so typed plaintexts are not shown.
// Nothing when standard input is a file or a pipe, or the values come from elsewhere.
class QuietStdin {
 public:
  QuietStdin(bool active, const std::string& prompt);
  ~QuietStdin();
  QuietStdin(const QuietStdin&) = delete;
  QuietStdin& operator=(const QuietStdin&) = delete;

 private:
  std::unique_ptr<EchoOff> echo_;
};

// The lines of a descriptor, read with read(2) into a buffer of fixed capacity; each line's
// bytes are wiped from it as soon as they are handed over.
class InputLines {
 public:
  explicit InputLines(int fd, std::string name);
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // Wipes line and fills it with the next line without its "\n"; a last line without "\n"
  // counts. Returns false at the end of input (line is then empty). Throws
  // ToolError(name + ": cannot read: REASON"), and for a line longer than 16 MiB; line is then
  // empty.
  bool next(kest::SecretData& line);
  // The same, appending the line to lines (what lines held stays).
  bool appendNext(kest::SecretData& lines);
  // True when the bytes read but not yet returned hold a whole line, so that next() returns it
  // without reading.
  bool holdsLine() {
    if (pos_ == len_) return false;
    nl_ = static_cast<const char*>(std::memchr(buffer_.data() + pos_, '\n', len_ - pos_));
    nlAt_ = pos_;
    return nl_ != nullptr;
  }

 private:
  bool refill();

  int fd_;
  std::string name_;
  kest::SecretData buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool end_ = false;
  const char* nl_ = nullptr;  // the first "\n" at or after nlAt_ that holdsLine found
  std::size_t nlAt_ = 0;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_SECRET_INPUT_H
