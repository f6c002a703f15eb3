// SPDX-License-Identifier: Apache-2.0
// Hooks that only the test build of the tool (kestcipher_interruptible) acts on: a named
// interruption point where the process ends at once, as a crash would, the delay before a
// bulk run shows progress, and a marker left on the stack after each batch of values. The shipped
// tool links hooks/shipped_hooks.cpp, in which both do nothing; tests link
// hooks/interruptible_hooks.cpp, which reads KESTCIPHER_INTERRUPT_AT and
// KESTCIPHER_PROGRESS_AFTER_MS, KESTCIPHER_STACK_MARKER and KESTCIPHER_NO_STACK_SCRUB. Every other
// unit of the tool is the same in both binaries.
//
// Thread-safe (reads the environment). Wipes nothing.
#ifndef KESTCIPHER_TEST_HOOKS_H
#define KESTCIPHER_TEST_HOOKS_H

#include <chrono>

namespace kestcipher {

// Ends the process with status 75 when the test build is told to stop at `name`.
void interruptionPoint(const char* name);

// How long a bulk run lasts before progress shows: `normal`, or what the test build is told.
std::chrono::milliseconds progressDelay(std::chrono::milliseconds normal);

// Called once a batch of values is done; returns whether the stack their work used is to be
// scrubbed (always, in the shipped tool). The test build first plants a marker all through
// that stack when KESTCIPHER_STACK_MARKER is set, and skips the scrub when
// KESTCIPHER_NO_STACK_SCRUB is, so that a test can show that the scrub is what removes it.
bool afterValue();

}  // namespace kestcipher

#endif  // KESTCIPHER_TEST_HOOKS_H
