// SPDX-License-Identifier: Apache-2.0
// Replaces the global operator delete in a test binary so that every heap block is inspected
// just before it is freed. A test arms a needle (a plaintext or password) and then asks how
// many freed blocks still held it, and how many held the library's fill byte 0xCC over at
// least the needle's length (a secret overwritten as it should be, not merely gone). Link
// freed_memory_probe.cpp into the test binary to use it.
#ifndef KEST_TESTS_FREED_MEMORY_PROBE_H
#define KEST_TESTS_FREED_MEMORY_PROBE_H

#include <string>

namespace kest_test {

// Starts watching for needle (at least 8 bytes) and zeroes the hit count.
void armFreedMemoryProbe(const std::string& needle);
// Stops watching; returns how many freed blocks held the needle since it was armed.
long disarmFreedMemoryProbe();
// How many blocks freed while the probe was last armed held a run of 0xCC at least as long as
// its needle.
long freedBlocksFilledWithWipeByte();

}  // namespace kest_test

#endif  // KEST_TESTS_FREED_MEMORY_PROBE_H
