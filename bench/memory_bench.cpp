// SPDX-License-Identifier: Apache-2.0
// Memory: peak heap held (through operator new, by the counting allocator) while one call
// encrypts 1 MiB of plaintext or decrypts 1 MiB of cipher text, above what was held before the
// call, next to the size of the call's result. The input is made before counting starts. Reported
// as counters; the timing of these runs is not used. Single-threaded; wipes nothing.
#include <KestCipher.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_env.h"
#include "counting_allocator.h"

namespace kest_bench {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

void report(benchmark::State& state, std::size_t peak, std::size_t result) {
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["result_bytes"] = static_cast<double>(result);
}

void Memory_EncryptWithKey128(benchmark::State& state) {
  const std::string input = bulkInput(kMiB);
  std::size_t peak = 0;
  std::size_t result = 0;
  for (auto _ : state) {
    char* text = nullptr;
    int len = static_cast<int>(input.size());
    armHeapCounter();
    const int rc = KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(kKey128),
                                                       input.data(), &text, len);
    peak = disarmHeapCounter();
    if (rc != 0) state.SkipWithError("encryption failed");
    result = static_cast<std::size_t>(len) + 1;
    KestAESCipher_i::freeText(text);
  }
  report(state, peak, result);
}

void Memory_DecryptWithKey128(benchmark::State& state) {
  const std::string input = bulkInput(kMiB / 2);
  char* text = nullptr;
  int textLen = static_cast<int>(input.size());
  KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(kKey128), input.data(), &text,
                                      textLen);
  std::size_t peak = 0;
  std::size_t result = 0;
  for (auto _ : state) {
    char* plain = nullptr;
    int len = textLen;
    armHeapCounter();
    const int rc = KestAESCipher_i::decryptWithKey_128(reinterpret_cast<const char*>(kKey128), text,
                                                       &plain, len);
    peak = disarmHeapCounter();
    if (rc != 0 || len != textLen / 2) state.SkipWithError("decryption failed");
    result = static_cast<std::size_t>(len) + 1;
    KestAESCipher_i::freeText(plain);
  }
  KestAESCipher_i::freeText(text);
  report(state, peak, result);
}

void Memory_Encrypt(benchmark::State& state) {
  const std::string input = bulkInput(kMiB);
  std::size_t peak = 0;
  std::size_t result = 0;
  for (auto _ : state) {
    armHeapCounter();
    std::string text = KestAESCipher::encrypt(input);
    peak = disarmHeapCounter();
    if (text.size() != 2 * input.size()) state.SkipWithError("encryption failed");
    result = text.capacity() + 1;
    benchmark::DoNotOptimize(text);
  }
  report(state, peak, result);
}

void Memory_Decrypt(benchmark::State& state) {
  const std::string input = bulkInput(kMiB / 2);
  const std::string text = KestAESCipher::encrypt(input);
  std::size_t peak = 0;
  std::size_t result = 0;
  for (auto _ : state) {
    armHeapCounter();
    std::string plain = KestAESCipher::decrypt(text);
    peak = disarmHeapCounter();
    if (plain != input) state.SkipWithError("decryption failed");
    result = plain.capacity() + 1;
    benchmark::DoNotOptimize(plain);
  }
  report(state, peak, result);
}

}  // namespace

BENCHMARK(Memory_EncryptWithKey128)->Iterations(3);
BENCHMARK(Memory_DecryptWithKey128)->Iterations(3);
BENCHMARK(Memory_Encrypt)->Iterations(3);
BENCHMARK(Memory_Decrypt)->Iterations(3);

}  // namespace kest_bench
