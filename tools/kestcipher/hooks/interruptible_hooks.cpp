// SPDX-License-Identifier: Apache-2.0
// The test build's hooks (see test_hooks.h): the environment names the point to stop at and the
// progress delay. Never installed.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "hooks/test_hooks.h"

namespace kestcipher {

void interruptionPoint(const char* name) {
  const char* at = std::getenv("KESTCIPHER_INTERRUPT_AT");
  if (at != nullptr && std::strcmp(at, name) == 0) {
    std::cerr << "kestcipher: interrupted at " << name << " (test build)\n";
    std::_Exit(75);
  }
}

std::chrono::milliseconds progressDelay(std::chrono::milliseconds normal) {
  if (const char* ms = std::getenv("KESTCIPHER_PROGRESS_AFTER_MS")) {
    return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  return normal;
}

}  // namespace kestcipher
