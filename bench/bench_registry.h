// SPDX-License-Identifier: Apache-2.0
// Benchmarks whose names or shape depend on the run (key size, core count), registered by
// main() after it has read its flags, before any benchmark runs. Wipes nothing.
#ifndef KEST_BENCH_REGISTRY_H
#define KEST_BENCH_REGISTRY_H

#include <benchmark/benchmark.h>

#include <cstddef>

namespace kest_bench {

// encryptWithRSAPubKey of the short secret, one call per iteration (rsa_bench.cpp); also the
// body of the thread benchmark.
void Ours_EncryptWithPubKey(benchmark::State& state);

// OpenSSL doing decryptWithRSAPrivateKey's steps directly: PKCS #8 decryption of the parsed PEM,
// key extraction and OAEP decryption of n bytes at in. Returns a new[] array of outLen bytes,
// or null on failure.
char* refPrivateDecrypt(const unsigned char* in, std::size_t n, int& outLen);

void registerRsaBenchmarks(unsigned bits);
void registerThreadBenchmarks(unsigned cores);

}  // namespace kest_bench

#endif  // KEST_BENCH_REGISTRY_H
