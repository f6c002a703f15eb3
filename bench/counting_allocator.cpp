// SPDX-License-Identifier: Apache-2.0
// Replaces the global allocation functions with malloc/free plus, while armed, a running
// count of held bytes (malloc_usable_size) and its peak. Thread-safe (atomics). Wipes
// nothing: freed blocks go to free() as they are.
#include "counting_allocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Routes the replaced operators through allocate and release, which share these three atomics.
// g_held is the net change since arming, so freeing an older block can take it below zero; g_peak
// starts at zero and only rises until the next arming.
std::atomic<bool> g_armed{false};
std::atomic<long long> g_held{0};
std::atomic<long long> g_peak{0};

void* allocate(std::size_t size) {
  // malloc(0) may return null, which operator new would report as out of memory, so at least one
  // byte is requested.
  void* p = std::malloc(size ? size : 1);
  if (p != nullptr && g_armed.load(std::memory_order_relaxed)) {
    // fetch_add returns the old count, so the block is added again: 100 held plus 24 gives 124.
    const long long held = g_held.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                           static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this or a higher value is stored.
    while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
    }
  }
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (g_armed.load(std::memory_order_relaxed)) {
    // The size has to be read before free.
    g_held.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  }
  std::free(p);
}

}  // namespace

namespace kest_bench {

void armHeapCounter() {
  g_held.store(0);
  g_peak.store(0);
  // Armed last, so counting starts from zeroed counters.
  g_armed.store(true);
}

std::size_t disarmHeapCounter() {
  g_armed.store(false);
  const long long peak = g_peak.load();
  return peak > 0 ? static_cast<std::size_t>(peak) : 0;
}

}  // namespace kest_bench

void* operator new(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release(p);
}
