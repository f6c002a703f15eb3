// SPDX-License-Identifier: Apache-2.0
// A counting global allocator for the memory benchmarks: while armed, it tracks the bytes the
// program (the library included) holds through operator new and the peak above the level at
// arming. Disarmed, it costs one relaxed load per call. Arming is for one thread at a time.
#ifndef KEST_BENCH_COUNTING_ALLOCATOR_H
#define KEST_BENCH_COUNTING_ALLOCATOR_H

#include <cstddef>

namespace kest_bench {

void armHeapCounter();
// Stops counting; returns the peak bytes held above the level at arming.
std::size_t disarmHeapCounter();

}  // namespace kest_bench

#endif  // KEST_BENCH_COUNTING_ALLOCATOR_H
