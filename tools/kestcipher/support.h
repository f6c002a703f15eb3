// Support for the kestcipher tool: refusals, wiped strings, file writes that replace a file
// only by rename, directory creation, reading secrets from a file or the terminal, random
// secrets.
//
// Single-threaded use (the tool runs one command per process). Wipes: every Secret, and the
// buffers that read secrets from files or the terminal, before release.
#ifndef KESTCIPHER_SUPPORT_H
#define KESTCIPHER_SUPPORT_H

#include <stdexcept>
#include <string>
#include <vector>

namespace kestcipher {

// A refusal or failure: one line naming the file or argument and what is wrong. Never holds a
// secret.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// A std::string that is wiped when it goes out of scope or is reassigned through assign().
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  ~Secret() { wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept;

  void assign(std::string value);
  void wipe();
  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// Wipes the string it guards at the end of the scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit();
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

// "strerror" of errno for messages.
std::string lastError();

// True when path exists (without following a final symbolic link).
bool pathExists(const std::string& path);
// Creates path and its missing parents with mode 0700. Existing components are left alone;
// one that is not a directory is refused.
void makeDirectories(const std::string& path);
// The whole file, refusing anything that is not a readable regular file (or, with allowPipe, a
// pipe) of at most maxBytes.
std::string readFile(const std::string& path, std::size_t maxBytes = 1 << 20,
                     bool allowPipe = false);

enum class WriteMode { kNoClobber, kReplace };
// Writes content to a new 0600 file next to path, flushes it to disk and moves it into place:
// kNoClobber refuses when path exists; kReplace renames over it. The directory is flushed too.
void writeFileAtomic(const std::string& path, const std::string& content, WriteMode mode);
// Removes a directory tree; errors are ignored.
void removeTree(const std::string& path);

// An exclusive flock(2) on a directory, held for the life of the object (and released when the
// process ends, however it ends). Refuses with "dir: busy" when another process holds it; a
// directory that cannot be opened is not locked, and the caller reports what is wrong with it.
class DirectoryLock {
 public:
  DirectoryLock(const std::string& dir, const std::string& busy);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};
// Moves a file or directory by rename and flushes the directory holding the destination.
void renamePath(const std::string& from, const std::string& to);

// The first line of a file or a pipe (without its line ending); refused when empty.
Secret readSecretFile(const std::string& path, const std::string& what);
// The first line of standard input; refused when empty.
Secret readSecretStdin(const std::string& what);
// Reads a line from the terminal with echo off, after printing prompt on the terminal. Without
// a terminal, the refusal names fileOption as the way to give the secret instead.
Secret readSecretTerminal(const std::string& prompt, const std::string& what,
                          const std::string& fileOption);

// n bytes from the OpenSSL CSPRNG as 2n lower-case hex digits.
Secret randomHexSecret(std::size_t n);

// Lower-case hex and back (the "vector-hex" form). fromHex returns false on odd length or a
// character that is not a hex digit.
std::string toHex(const unsigned char* data, std::size_t n);
bool fromHex(const std::string& hex, std::vector<char>& out);

}  // namespace kestcipher

#endif  // KESTCIPHER_SUPPORT_H
