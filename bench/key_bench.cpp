// SPDX-License-Identifier: Apache-2.0
// Keys: the first dynamic-key use and the passphrase overloads, next to bare
// PBKDF2-HMAC-SHA256 with 2048 iterations (the derivation both of them contain).
//
// First use: setCryptoBoolean(false) before each timed encryptEx makes that call load the
// dynamic key again exactly as the first call of a process does (read crypto.cfg, decrypt the
// stored passphrase under the default key, derive). A forked child would add process creation
// to the clock, and would inherit the parent's loaded key anyway. Single-threaded; wipes
// nothing (test data only).
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include "bench_env.h"
#include "paired.h"

namespace kest_bench {
namespace {

void Keys_FirstDynamicUse(benchmark::State& state) {
  for (auto _ : state) {
    KestAESCipher::setCryptoBoolean(false);
    std::string text = KestAESCipher::encryptEx(kSecret);
    if (text.empty()) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
  }
}

void Keys_PassphraseEncrypt(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = KestAESCipher::encryptEx(kSecret, kPassphrase, 0);
    if (text.empty()) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
  }
}

void Keys_PassphraseDecrypt(benchmark::State& state) {
  const std::string text = KestAESCipher::encryptEx(kSecret, kPassphrase, 0);
  for (auto _ : state) {
    std::string back = KestAESCipher::decryptEx(text, kPassphrase, 0);
    if (back != kSecret) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(back);
  }
}

void Keys_RefPbkdf2(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char key[16];
    if (PKCS5_PBKDF2_HMAC(kPassphrase.data(), static_cast<int>(kPassphrase.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()),
                          static_cast<int>(kSalt.size()), kPbkdfIterations, EVP_sha256(), 16,
                          key) != 1) {
      state.SkipWithError("derivation failed");
    }
    benchmark::DoNotOptimize(key);
  }
}

// All four in turn, one call each: counters in nanoseconds per call of thread CPU time.
void Paired_Keys(benchmark::State& state) {
  const std::string text = KestAESCipher::encryptEx(kSecret, kPassphrase, 0);
  const Side sides[] = {
      [] {
        KestAESCipher::setCryptoBoolean(false);
        return !KestAESCipher::encryptEx(kSecret).empty();
      },
      [] { return !KestAESCipher::encryptEx(kSecret, kPassphrase, 0).empty(); },
      [&] { return KestAESCipher::decryptEx(text, kPassphrase, 0) == kSecret; },
      [] {
        unsigned char key[16];
        const bool ok = PKCS5_PBKDF2_HMAC(kPassphrase.data(), static_cast<int>(kPassphrase.size()),
                                          reinterpret_cast<const unsigned char*>(kSalt.data()),
                                          static_cast<int>(kSalt.size()), kPbkdfIterations,
                                          EVP_sha256(), 16, key) == 1;
        benchmark::DoNotOptimize(key);
        return ok;
      }};
  static const char* const names[] = {"FirstDynamicUse", "PassphraseEncrypt", "PassphraseDecrypt",
                                      "RefPbkdf2"};
  paired(state, names, sides, 1, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

}  // namespace

BENCHMARK(Paired_Keys)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
BENCHMARK(Keys_FirstDynamicUse)->Unit(benchmark::kMicrosecond);
BENCHMARK(Keys_PassphraseEncrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(Keys_PassphraseDecrypt)->Unit(benchmark::kMicrosecond);
BENCHMARK(Keys_RefPbkdf2)->Unit(benchmark::kMicrosecond);

}  // namespace kest_bench
