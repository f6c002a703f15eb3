// SPDX-License-Identifier: Apache-2.0
// ToolError, the one way a kestcipher command refuses or fails: one line naming the file or
// argument and what is wrong, caught by main and printed after "kestcipher: ". Never holds a
// secret. Also lastError() and errorText(), the text of an errno for those lines.
//
// Thread-safe (lastError reads the calling thread's errno). Wipes nothing.
#ifndef KESTCIPHER_TOOL_ERROR_H
#define KESTCIPHER_TOOL_ERROR_H

#include <stdexcept>
#include <string>

namespace kestcipher {

class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// Standard output's reader went away (EPIPE: `kestcipher ... | head -1`). The tool ends without a
// word, with the status of a process the pipe's signal ends (kExitClosedPipe), as other tools do.
class OutputClosed : public ToolError {
 public:
  OutputClosed() : ToolError("standard output closed early (broken pipe)") {}
};

// strerror(errno), for messages.
std::string lastError();
// strerror(err), for an errno saved before other calls could change it.
std::string errorText(int err);

}  // namespace kestcipher

#endif  // KESTCIPHER_TOOL_ERROR_H
