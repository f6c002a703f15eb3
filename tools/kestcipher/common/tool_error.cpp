// SPDX-License-Identifier: Apache-2.0
// The text of errno for the tool's messages (see tool_error.h).
#include "common/tool_error.h"

#include <cerrno>
#include <cstring>

namespace kestcipher {

std::string lastError() {
  return std::strerror(errno);
}

std::string errorText(int err) {
  return std::strerror(err);
}

}  // namespace kestcipher
