// SPDX-License-Identifier: Apache-2.0
// The shipped tool's test hooks: none act (see test_hooks.h).
#include "hooks/test_hooks.h"

namespace kestcipher {

void interruptionPoint(const char* /*name*/) {}

std::chrono::milliseconds progressDelay(std::chrono::milliseconds normal) {
  return normal;
}

std::chrono::milliseconds loadCheckDeadline(std::chrono::milliseconds normal) {
  return normal;
}

void loadCheckChildStarted(const std::string& /*root*/) {}

bool afterValue() {
  return true;
}

}  // namespace kestcipher
