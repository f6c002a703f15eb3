// SPDX-License-Identifier: Apache-2.0
// Where the kestcipher tool's results go, with every failure to write reported. Standard output
// text written through std::cout is flushed and checked by finishStandardOutput(); the value
// commands write through ValueOutput instead: write(2) from a wiped buffer, to standard output
// or, with --output FILE, to a PendingFile (safe_files.h) in FILE's directory that replaces
// FILE only when every value succeeded (a failure or a kill never leaves a partial FILE or a
// temporary file). --output - is standard output. FILE's directory is reached by the rule for
// named paths (named_path.h). An existing FILE owned by another user, and for plaintext one that
// anyone but the caller may read, is refused unless --output-owner-ok is given: the replacement
// keeps its owner, group, mode and ACL, so whoever renamed a file they may read to FILE's name
// would read the plaintext.
//
// SIGPIPE is ignored by the tool (hardenProcess), so a closed pipe is the write error EPIPE,
// reported as "standard output closed early (broken pipe)". Single-threaded. Wipes: the buffered
// output of ValueOutput (on every flush and on destruction); nothing written through std::cout is
// buffered by the tool itself.
#ifndef KESTCIPHER_OUTPUT_H
#define KESTCIPHER_OUTPUT_H

#include "secret_data.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/fd_io.h"
#include "io/safe_files.h"

namespace kestcipher {

// Flushes std::cout (and the C stdout it writes through) and checks that everything written to
// standard output reached it: fsyncs standard output when it is a regular file and closes a
// duplicate of it, so that errors reported only then are seen too. Throws
// ToolError("standard output: cannot write: REASON") when a write or the flush failed
// (/dev/full, a full disk, a closed descriptor), "standard output closed early (broken pipe)"
// for a reader that stopped, "standard output: cannot flush to disk: …" or "… cannot close: …"
// for the later steps. Call it once, as the last step of a command that prints with std::cout.
void finishStandardOutput();

// Where --output sends a value command's results.
struct OutputTarget {
  std::string path;             // --output; "" and "-" are standard output
  bool foreignOwnerOk = false;  // --output-owner-ok
  bool plaintext = false;       // decrypt: a replaced FILE must let no one but the caller read it
};

// The output of a value command. Results are appended to a wiped buffer and written with
// write(2) when flush() is called or the buffer is full; commit() ends the output.
class ValueOutput {
 public:
  // path "" or "-" is standard output. Otherwise refuses (ToolError naming path) a path that is
  // not a regular file with one name, or that another user owns (unless foreignOwnerOk),
  // removes the named temporaries a killed run left in its directory (removeStaleTemporaries)
  // and opens a PendingFile there.
  // With plaintext, an existing FILE that lets anyone but the caller read it (group or other
  // read bits, an ACL entry) is refused too unless foreignOwnerOk: the replacement keeps them.
  explicit ValueOutput(const std::string& path, bool foreignOwnerOk = false,
                       bool plaintext = false);
  explicit ValueOutput(const OutputTarget& target)
      : ValueOutput(target.path, target.foreignOwnerOk, target.plaintext) {}
  // Without commit(): the new file is gone and path is untouched. The buffer is wiped.
  ~ValueOutput();
  ValueOutput(const ValueOutput&) = delete;
  ValueOutput& operator=(const ValueOutput&) = delete;

  // Appends bytes to the buffer (writing it out first when it is full). Throws ToolError naming
  // the output when a write fails.
  void append(std::string_view bytes);
  // Writes out what the buffer holds and wipes it. Throws ToolError naming the output.
  void flush();
  // Flushes; for standard output, settles it as finishStandardOutput() does; for a file, gives
  // it the owner, group, mode, ACL and extended attributes of the file it replaces (the caller's,
  // 0600, for a new one) and commits it (PendingFile::commit). Throws ToolError naming the
  // output on any failure, and path is then as it was; NotDurable when only the flush of the
  // directory failed (the file is in place).
  void commit();

  // "standard output" or the path given.
  const std::string& name() const { return name_; }

 private:
  // The existing target after the checks above; nullopt when there is none.
  std::optional<struct stat> checkedTarget() const;

  std::string name_;
  std::string base_;  // the file's name in dir_; "" for standard output
  bool foreignOwnerOk_ = false;
  bool plaintext_ = false;
  DirFd dir_;
  std::unique_ptr<PendingFile> file_;
  int fd_ = -1;
  kest::SecretData buffer_;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_OUTPUT_H
