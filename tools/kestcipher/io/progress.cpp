// SPDX-License-Identifier: Apache-2.0
// Progress on a terminal (see progress.h).
#include "io/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "hooks/test_hooks.h"

namespace kestcipher {

namespace {

constexpr std::chrono::milliseconds kRedraw{250};

}  // namespace

Progress::Progress(bool quiet) {
  enabled_ = !quiet && ::isatty(STDERR_FILENO) == 1;
  start_ = last_ = std::chrono::steady_clock::now();
  after_ = progressDelay(after_);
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
