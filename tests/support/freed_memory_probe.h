// Replaces the global operator delete in a test binary so that every heap block is inspected
// just before it is freed. A test arms a needle (a plaintext or password) and then asks how
// many freed blocks still held it. Link freed_memory_probe.cpp into the test binary to use it.
#ifndef KEST_TESTS_FREED_MEMORY_PROBE_H
#define KEST_TESTS_FREED_MEMORY_PROBE_H

#include <string>

namespace kest_test {

// Starts watching for needle (at least 8 bytes) and zeroes the hit count.
void armFreedMemoryProbe(const std::string& needle);
// Stops watching; returns how many freed blocks held the needle since it was armed.
long disarmFreedMemoryProbe();

}  // namespace kest_test

#endif  // KEST_TESTS_FREED_MEMORY_PROBE_H
