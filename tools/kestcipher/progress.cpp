// SPDX-License-Identifier: Apache-2.0
// Progress on a terminal (see progress.h).
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

namespace kestcipher {

namespace {

constexpr std::chrono::milliseconds kRedraw{250};

}  // namespace

Progress::Progress() {
  enabled_ = ::isatty(STDERR_FILENO) == 1;
  start_ = last_ = std::chrono::steady_clock::now();
#ifdef KESTCIPHER_INTERRUPTION_POINTS
  // Test build: the tests set how long a run lasts before progress shows.
  if (const char* ms = std::getenv("KESTCIPHER_PROGRESS_AFTER_MS")) {
    after_ = std::chrono::milliseconds(std::strtol(ms, nullptr, 10));
  }
#endif
}

Progress::~Progress() {
  if (drawn_) std::ignore = ::write(STDERR_FILENO, "\n", 1);
}

void Progress::maybeDraw() {
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < after_ || (drawn_ && now - last_ < kRedraw)) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char line[96];
  const int n = std::snprintf(line, sizeof line, "\rkestcipher: %zu values, %.0f/s ", count_,
                              seconds > 0 ? static_cast<double>(count_) / seconds : 0.0);
  // A failed write to a terminal only loses a progress line.
  if (n > 0) std::ignore = ::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
  drawn_ = true;
}

}  // namespace kestcipher
