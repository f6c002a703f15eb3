// SPDX-License-Identifier: Apache-2.0
// Where the kestcipher tool's results go, with every failure to write reported. Standard output
// text written through std::cout is flushed and checked by finishStandardOutput(); the value
// commands write through ValueOutput instead: write(2) from a wiped buffer, to standard output
// or, with --output FILE, to a temporary file beside FILE that replaces FILE only when every
// value succeeded (a failure never leaves a partial FILE).
//
// SIGPIPE is ignored by the tool (hardenProcess), so a closed pipe is the write error EPIPE,
// reported like any other. Single-threaded. Wipes: the buffered output of ValueOutput (on every
// flush and on destruction); nothing written through std::cout is buffered by the tool itself.
#ifndef KESTCIPHER_OUTPUT_H
#define KESTCIPHER_OUTPUT_H

#include "secret_data.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestcipher {

// Flushes std::cout (and the C stdout it writes through) and checks that everything written to
// standard output reached it: fsyncs standard output when it is a regular file and closes a
// duplicate of it, so that errors reported only then are seen too. Throws
// ToolError("standard output: cannot write: REASON") when a write or the flush failed
// (/dev/full, a full disk, a closed descriptor, a closed pipe), "standard output: cannot flush
// to disk: …" or "… cannot close: …" for the later steps. Call it once, as the last step of a
// command that prints with std::cout.
void finishStandardOutput();

// Writes the n bytes at p to fd, retrying short writes and EINTR. Throws
// ToolError(name + ": cannot write: REASON") on the first failing write; how much of the bytes
// reached fd is then unknown.
void writeFully(int fd, const char* p, std::size_t n, const std::string& name);

// The output of a value command. Results are appended to a wiped buffer and written with
// write(2) when flush() is called or the buffer is full; commit() ends the output.
class ValueOutput {
 public:
  // path "" is standard output. Otherwise opens a new temporary file beside path (O_CREAT |
  // O_EXCL | O_NOFOLLOW, mode 0600); throws ToolError naming path when it cannot.
  explicit ValueOutput(const std::string& path);
  // Without commit(): the temporary file is removed and path is untouched. The buffer is wiped.
  ~ValueOutput();
  ValueOutput(const ValueOutput&) = delete;
  ValueOutput& operator=(const ValueOutput&) = delete;

  // Appends bytes to the buffer (writing it out first when it is full). Throws ToolError naming
  // the output when a write fails.
  void append(std::string_view bytes);
  // Writes out what the buffer holds and wipes it. Throws ToolError naming the output.
  void flush();
  // Flushes; for standard output, settles it as finishStandardOutput() does; for a file, fsyncs it,
  // gives it the mode and owner of the file it replaces (0600 for a new one), renames it over path
  // and fsyncs the directory. Throws ToolError naming the output on any failure, and path is then
  // as it was.
  void commit();

  // "standard output" or the path given.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string path_;  // "" for standard output
  std::string tmp_;   // the temporary file, while it exists
  int fd_ = -1;
  kest::SecretData buffer_;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_OUTPUT_H
