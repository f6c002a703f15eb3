// Benchmarks whose names or shape depend on the run (key size, core count), registered by
// main() after it has read its flags, before any benchmark runs. Wipes nothing.
#ifndef KEST_BENCH_REGISTRY_H
#define KEST_BENCH_REGISTRY_H

namespace kest_bench {

void registerRsaBenchmarks(unsigned bits);
void registerThreadBenchmarks(unsigned cores);

}  // namespace kest_bench

#endif  // KEST_BENCH_REGISTRY_H
