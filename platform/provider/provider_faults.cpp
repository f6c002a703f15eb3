// SPDX-License-Identifier: Apache-2.0
// Counters and armed faults of the test build of the provider. Thread-safe (atomics).
#include <atomic>

#include "KestProviderFaults.h"

namespace {
std::atomic<long> g_calls[KEST_OP_COUNT];
std::atomic<long> g_failAt[KEST_OP_COUNT];  // call number that fails; 0 = none
}  // namespace

void kestProvFailNthCall(KestProvOp op, int n) {
  g_failAt[op].store(n > 0 ? g_calls[op].load() + n : 0);
}

long kestProvCallCount(KestProvOp op) {
  return g_calls[op].load();
}

void kestProvResetFaults() {
  for (int i = 0; i < KEST_OP_COUNT; ++i) {
    g_calls[i].store(0);
    g_failAt[i].store(0);
  }
}

bool kestProvShouldFail(KestProvOp op) {
  const long call = g_calls[op].fetch_add(1) + 1;
  long expected = call;
  return g_failAt[op].compare_exchange_strong(expected, 0);
}
