// SPDX-License-Identifier: Apache-2.0
// This file replaces the global allocation functions with malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "support/freed_memory_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Plain storage, so that arming allocates nothing.
char g_needle[256];
// Zero means disarmed, and inspect then returns at once. The counters and this length are atomic
// because any thread may free a block while the probe is armed.
std::atomic<std::size_t> g_needleLen{0};
std::atomic<long> g_hits{0};
std::atomic<long> g_filled{0};
constexpr unsigned char kWipeByte = 0xCC;

// A byte other than 0xCC resets the count, so only adjacent bytes add up: with n = 3, CC CC 00 CC
// CC CC returns true at index 5.
bool holdsRunOf(const unsigned char* p, std::size_t size, std::size_t n) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    run = p[i] == kWipeByte ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

void inspect(void* p, std::size_t size) {
  const std::size_t n = g_needleLen.load();
  if (p == nullptr || n == 0 || size < n) return;
  // A block adds at most one hit, however many copies of the needle it holds.
  if (memmem(p, size, g_needle, n) != nullptr) g_hits.fetch_add(1);
  if (holdsRunOf(static_cast<const unsigned char*>(p), size, n)) g_filled.fetch_add(1);
}

}  // namespace

namespace kest_test {

void armFreedMemoryProbe(const std::string& needle) {
  // Only the first 256 bytes of a longer needle are kept and searched for.
  const std::size_t n = needle.size() < sizeof g_needle ? needle.size() : sizeof g_needle;
  std::memcpy(g_needle, needle.data(), n);
  g_hits.store(0);
  g_filled.store(0);
  // Stored last, so the needle and the zeroed counters are in place before inspect acts on the new
  // length.
  g_needleLen.store(n);
}

long disarmFreedMemoryProbe() {
  g_needleLen.store(0);
  return g_hits.load();
}

long freedBlocksFilledWithWipeByte() {
  return g_filled.load();
}

}  // namespace kest_test

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  // The usable size can exceed the requested size, so slack bytes are searched too. This has to
  // happen before free, while the block may still be read.
  if (p != nullptr) inspect(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  operator delete(p);
}
