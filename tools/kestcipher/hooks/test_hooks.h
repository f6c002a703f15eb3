// SPDX-License-Identifier: Apache-2.0
// Hooks that only the test build of the tool (kestcipher_interruptible) acts on: a named
// interruption point where the process ends at once, as a crash would, and the delay before a
// bulk run shows progress. The shipped tool links hooks/shipped_hooks.cpp, in which both do
// nothing; tests link hooks/interruptible_hooks.cpp, which reads KESTCIPHER_INTERRUPT_AT and
// KESTCIPHER_PROGRESS_AFTER_MS. Every other unit of the tool is the same in both binaries.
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

}  // namespace kestcipher

#endif  // KESTCIPHER_TEST_HOOKS_H
