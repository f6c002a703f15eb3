// SPDX-License-Identifier: Apache-2.0
// kest::scrubStack: overwrites, with zeros, the stack a finished piece of work used below the
// caller's frame. What a call leaves below the frame it returned to is not reached by any
// wipe of its own buffers: the vector registers the dynamic linker's lazy-binding trampoline
// saves there (right after a wide copy they hold the bytes just copied), and whatever the
// callees (OpenSSL, the standard library) spilled or left in buffers of their own. The next
// call overwrites only as deep as it goes, so an idle thread (and a core of it) keeps the rest.
//
// Bounded: kStackScrubBytes below the caller's frame, a little more than the work it follows (a
// value of the tool, a private-key operation of the library) has just used itself, so a thread
// with room for the work has room for the scrub. Costs one memset of that size (bench/
// measures it).
//
// Stateless; thread-safe (each call touches only its own thread's stack).
#ifndef KEST_SECRET_STACK_SCRUB_H
#define KEST_SECRET_STACK_SCRUB_H

#include <cstddef>

#include "secret_wipe.h"

namespace kest {

// The bytes scrubStack overwrites: above the deepest a private-key operation reaches below its
// caller (about 17 KiB with OpenSSL 3.0 on x86-64, a value of the tool less).
constexpr std::size_t kStackScrubBytes = std::size_t{20} * 1024;

// Overwrites kStackScrubBytes of the stack just below the caller's frame with zeros. Never
// inlined, so its array lies below the caller's frame and not in it; the stores go through
// kest::wipe, which the compiler may not drop.
__attribute__((noinline)) inline void scrubStack() {
  unsigned char area[kStackScrubBytes];
  wipe(area, sizeof area, 0);
}

// Calls scrubStack when it goes, whichever way the scope ends (a loop's iteration over values).
class StackScrubOnExit {
 public:
  StackScrubOnExit() = default;
  ~StackScrubOnExit() { scrubStack(); }
  StackScrubOnExit(const StackScrubOnExit&) = delete;
  StackScrubOnExit& operator=(const StackScrubOnExit&) = delete;
};

}  // namespace kest

#endif  // KEST_SECRET_STACK_SCRUB_H
