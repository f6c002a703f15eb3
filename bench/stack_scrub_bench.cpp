// SPDX-License-Identifier: Apache-2.0
// The stack scrub that follows each value of the tool and each private-key operation of the
// library (kest::scrubStack, kStackScrubBytes of zeros below the caller): its cost per call,
// to set against the work it follows (a private-key operation takes about a millisecond).
// Single-threaded; wipes only the benchmark's own stack.
#include <benchmark/benchmark.h>

#include "stack_scrub.h"

namespace kest_bench {
namespace {

void StackScrub_Call(benchmark::State& state) {
  for (auto _ : state) {
    kest::scrubStack();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kest::kStackScrubBytes));
}
BENCHMARK(StackScrub_Call);

}  // namespace
}  // namespace kest_bench
