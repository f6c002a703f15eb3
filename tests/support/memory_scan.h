// SPDX-License-Identifier: Apache-2.0
// Searching this process's own memory for a secret without holding the secret in the clear.
//
// MaskedSecret keeps a secret only XORed with a mask: the plain bytes exist only where a test
// unmasks them into a buffer it hands to a call (and then wipes, or lets the library wipe).
// countInProcessMemory reads every writable mapping of /proc/self/maps through /proc/self/mem
// and counts the places that hold the plain bytes, comparing byte by byte through the mask, so
// the search itself leaves no copy for a later search to find. Only resident pages are read
// (mincore): a page never touched holds nothing; the test hosts run without swap. Mappings
// larger than 64 GiB (sanitizer shadow and allocator reservations) are not read.
//
// KEST_SCAN_VERBOSE=1 prints the mapping of every copy found to standard error.
//
// Not thread-safe: scan while no other thread of the test runs.
#ifndef KEST_TESTS_MEMORY_SCAN_H
#define KEST_TESTS_MEMORY_SCAN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kest_test {

class MaskedSecret {
 public:
  static constexpr unsigned char kMask = 0xA5;

  // n bytes that look random, fixed by seed (the same seed gives the same bytes).
  static MaskedSecret pattern(std::uint32_t seed, std::size_t n);
  // From hex digits (colons and white space ignored), masked digit pair by digit pair.
  static MaskedSecret fromHex(const std::string& hex);
  // Bytes that are already masked (made elsewhere, e.g. in a child process).
  static MaskedSecret fromMaskedBytes(std::vector<unsigned char> masked);

  std::size_t size() const { return masked_.size(); }
  // Writes the plain bytes to out[0..size() - 1].
  void unmaskInto(unsigned char* out) const;
  // n bytes from offset `from`, still masked.
  MaskedSecret slice(std::size_t from, std::size_t n) const;

  // The number of places in [data, data + n) that hold the plain bytes.
  long countIn(const unsigned char* data, std::size_t n) const;

 private:
  std::vector<unsigned char> masked_;
};

// The number of places in this process's writable memory that hold the plain bytes of secret.
// Fails the calling test (and returns -1) when /proc/self/mem cannot be read.
long countInProcessMemory(const MaskedSecret& secret);

// Forks a child that scans its own memory (inherited from this process, threads excepted) for
// secret; returns its count, or -1 when the child could not be made or did not exit normally.
long countInForkedChild(const MaskedSecret& secret);

// Sets n bytes at p to zero with stores the compiler keeps.
void wipeTestBuffer(void* p, std::size_t n);

}  // namespace kest_test

#endif  // KEST_TESTS_MEMORY_SCAN_H
