// Benchmarks whose names or shape depend on the run (key size, core count), registered by
// main() after it has read its flags, before any benchmark runs. Wipes nothing.
#ifndef KEST_BENCH_REGISTRY_H
#define KEST_BENCH_REGISTRY_H

#include <benchmark/benchmark.h>

namespace kest_bench {

// One call per iteration (rsa_bench.cpp); also the bodies of the thread benchmarks.
// encryptWithRSAPubKey of the short secret:
void Ours_EncryptWithPubKey(benchmark::State& state);
// decryptWithRSAPrivateKey of the short secret's RSA cipher text, and OpenSSL doing the same
// steps directly (PKCS #8 decryption of the parsed PEM, key extraction, OAEP decryption):
void Ours_DecryptPrivate(benchmark::State& state);
void Ref_DecryptPrivate(benchmark::State& state);

void registerRsaBenchmarks(unsigned bits);
void registerThreadBenchmarks(unsigned cores);

}  // namespace kest_bench

#endif  // KEST_BENCH_REGISTRY_H
