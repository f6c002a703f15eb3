// SPDX-License-Identifier: Apache-2.0
// Hooks that only the test build of the tool (kestcipher_interruptible) acts on: a named
// interruption point where the process ends at once, as a crash would, or receives a signal and
// goes on, the delay before a bulk run shows progress, the load check's deadline, a pause and a
// signal at its child's start, and a marker left on the stack after each batch of values. The
// shipped tool links hooks/shipped_hooks.cpp, in which they do nothing; tests link
// hooks/interruptible_hooks.cpp, which reads KESTCIPHER_INTERRUPT_AT, KESTCIPHER_SIGNAL_AT with
// KESTCIPHER_SIGNAL, KESTCIPHER_PROGRESS_AFTER_MS, KESTCIPHER_LOAD_CHECK_DEADLINE_MS,
// KESTCIPHER_LOAD_CHECK_PAUSE_MS, KESTCIPHER_STACK_MARKER and KESTCIPHER_NO_STACK_SCRUB. Every
// other unit of the tool is the same in both binaries.
//
// Thread-safe (reads the environment). Wipes nothing.
#ifndef KESTCIPHER_TEST_HOOKS_H
#define KESTCIPHER_TEST_HOOKS_H

#include <chrono>
#include <string>

namespace kestcipher {

// Ends the process with status 75 when the test build is told to stop at `name`; sends the
// process the signal it is told to (KESTCIPHER_SIGNAL) when told to at `name`, and returns.
void interruptionPoint(const char* name);

// How long a bulk run lasts before progress shows: `normal`, or what the test build is told.
std::chrono::milliseconds progressDelay(std::chrono::milliseconds normal);

// How long the load check waits for its child: `normal`, or what the test build is told.
std::chrono::milliseconds loadCheckDeadline(std::chrono::milliseconds normal);

// Called in the load check's child of the tree at root once it has taken on its identity: the
// test build sleeps there when told to, so that a test can find the child and stop it as its
// user could. Told to signal at "load-check ROOT", it first sends the signal to the child and to
// the tool that waits for it, as a terminal's Ctrl-C reaches both, while the check runs.
void loadCheckChildStarted(const std::string& root);

// Called once a batch of values is done; returns whether the stack their work used is to be
// scrubbed (always, in the shipped tool). The test build first plants a marker all through
// that stack when KESTCIPHER_STACK_MARKER is set, and skips the scrub when
// KESTCIPHER_NO_STACK_SCRUB is, so that a test can show that the scrub is what removes it.
bool afterValue();

}  // namespace kestcipher

#endif  // KESTCIPHER_TEST_HOOKS_H
