// SPDX-License-Identifier: Apache-2.0
// Progress of a bulk run on standard error: once a run has lasted a few seconds, and only when
// standard error is a terminal, one line rewritten in place with the number of values done and
// the rate; nothing at all otherwise (a log, a pipe, a file).
//
// Single-threaded. Wipes nothing: it holds only counts.
#ifndef KESTCIPHER_PROGRESS_H
#define KESTCIPHER_PROGRESS_H

#include <chrono>
#include <cstddef>

namespace kestcipher {

class Progress {
 public:
  // quiet: never draws (-q).
  explicit Progress(bool quiet = false);
  // Ends the line it drew, if any.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more value done; redraws the line at most a few times a second.
  void tick() {
    ++count_;
    if (enabled_ && (count_ & 0xff) == 0) maybeDraw();
  }

 private:
  void maybeDraw();

  bool enabled_ = false;
  bool drawn_ = false;
  std::size_t count_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::milliseconds after_{3000};
};

}  // namespace kestcipher

#endif  // KESTCIPHER_PROGRESS_H
