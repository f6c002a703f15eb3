// SPDX-License-Identifier: Apache-2.0
// The test build's hooks (see test_hooks.h): the environment names the point to stop at or to
// signal at, and the progress delay. Never installed.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "hooks/test_hooks.h"

namespace kestcipher {

namespace {

// The signal the test build is told to receive at `point` (KESTCIPHER_SIGNAL_AT names the
// point, KESTCIPHER_SIGNAL the signal's number), or 0.
int signalAt(const std::string& point) {
  const char* at = std::getenv("KESTCIPHER_SIGNAL_AT");
  const char* number = std::getenv("KESTCIPHER_SIGNAL");
  if (at == nullptr || number == nullptr || point != at) return 0;
  return static_cast<int>(std::strtol(number, nullptr, 10));
}

}  // namespace

void interruptionPoint(const char* name) {
  const char* at = std::getenv("KESTCIPHER_INTERRUPT_AT");
  if (at != nullptr && std::strcmp(at, name) == 0) {
    std::cerr << "kestcipher: interrupted at " << name << " (test build)\n";
    std::_Exit(75);
  }
  if (const int signal = signalAt(name)) (void)::kill(::getpid(), signal);
}

std::chrono::milliseconds progressDelay(std::chrono::milliseconds normal) {
  if (const char* ms = std::getenv("KESTCIPHER_PROGRESS_AFTER_MS")) {
    return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  return normal;
}

std::chrono::milliseconds loadCheckDeadline(std::chrono::milliseconds normal) {
  if (const char* ms = std::getenv("KESTCIPHER_LOAD_CHECK_DEADLINE_MS")) {
    return std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
  return normal;
}

void loadCheckChildStarted(const std::string& root) {
  // The parent waits for this child's report, so the signal reaches it during the check. (A
  // child that runs as another user than the tool cannot signal it: used for the checks that
  // run as the caller.)
  if (const int signal = signalAt("load-check " + root)) {
    (void)::kill(::getpid(), signal);
    (void)::kill(::getppid(), signal);
  }
  if (const char* ms = std::getenv("KESTCIPHER_LOAD_CHECK_PAUSE_MS")) {
    const long n = std::strtol(ms, nullptr, 10);
    struct timespec t {
      n / 1000, (n % 1000) * 1000000
    };
    while (::nanosleep(&t, &t) != 0) {
    }
  }
}

namespace {

// Leaves a marker all through the 16 KiB of stack below the caller's frame, where a value's
// work ran.
__attribute__((noinline)) void plantStackMarker() {
  static const char kMarker[] = "kestcipher stack marker 3b9f";
  volatile char area[16 * 1024];
  for (std::size_t at = 0; at + sizeof kMarker <= sizeof area; at += 256) {
    for (std::size_t i = 0; i + 1 < sizeof kMarker; ++i) area[at + i] = kMarker[i];
  }
}

}  // namespace

bool afterValue() {
  if (std::getenv("KESTCIPHER_STACK_MARKER") != nullptr) plantStackMarker();
  return std::getenv("KESTCIPHER_NO_STACK_SCRUB") == nullptr;
}

}  // namespace kestcipher
