// SPDX-License-Identifier: Apache-2.0
// Paired timing: several sides (ours and the references) run in turn in one benchmark, a batch
// of calls each, every batch timed, so that all sides meet the same load on a shared machine
// at a fine grain. Each side's figure is a counter: calls per second (summed over threads, the
// aggregate throughput) or nanoseconds per call. Thread-safe as far as the sides are; each
// benchmark thread keeps its own totals. Wipes nothing.
#ifndef KEST_BENCH_PAIRED_H
#define KEST_BENCH_PAIRED_H

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace kest_bench {

// Seconds of this thread's CPU time: a core taken away by another process counts for no side.
inline double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Seconds of wall-clock time: for calls whose cost is waiting for a lock.
inline double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class PairedFigure { kCallsPerSecond, kNanosecondsPerCall };

using Side = std::function<bool()>;

// Runs sides[0..kSides) in turn, batch calls each per iteration, timed with clock; stops the
// benchmark with an error when a call returns false. Side s reports counter names[s]; an empty
// side is left out. In nanoseconds per call, side s also reports names[s] + "_best": its
// fastest batch, the cost of its own code when other processes disturbed it least.
template <std::size_t kSides>
void paired(benchmark::State& state, const char* const (&names)[kSides],
            const Side (&sides)[kSides], int batch, double (*clock)(),
            PairedFigure figure = PairedFigure::kCallsPerSecond) {
  double seconds[kSides] = {};
  double best[kSides] = {};
  for (auto _ : state) {
    for (std::size_t s = 0; s < kSides; ++s) {
      if (!sides[s]) continue;
      const double start = clock();
      for (int i = 0; i < batch; ++i) {
        if (!sides[s]()) state.SkipWithError(names[s]);
      }
      const double spent = clock() - start;
      seconds[s] += spent;
      if (best[s] == 0 || spent < best[s]) best[s] = spent;
    }
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  for (std::size_t s = 0; s < kSides; ++s) {
    if (!sides[s] || seconds[s] <= 0) continue;
    state.counters[names[s]] = benchmark::Counter(
        figure == PairedFigure::kCallsPerSecond ? calls / seconds[s] : seconds[s] * 1e9 / calls,
        figure == PairedFigure::kCallsPerSecond ? benchmark::Counter::kDefaults
                                                : benchmark::Counter::kAvgThreads);
    if (figure == PairedFigure::kNanosecondsPerCall) {
      state.counters[std::string(names[s]) + "_best"] =
          benchmark::Counter(best[s] * 1e9 / batch, benchmark::Counter::kAvgThreads);
    }
  }
}

}  // namespace kest_bench

#endif  // KEST_BENCH_PAIRED_H
