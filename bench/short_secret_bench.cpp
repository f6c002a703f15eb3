// SPDX-License-Identifier: Apache-2.0
// Short secrets: a round trip (encryption then decryption) of the 24-byte password by each of
// the library's keyed paths, next to the peers a careful developer would pick for the same job:
//   libsodium crypto_secretbox_easy / open_easy (XSalsa20-Poly1305);
//   libsodium crypto_aead_aes256gcm with a precomputed state (beforenm once, afternm per
//   message), when the CPU has the instructions it needs;
//   OpenSSL AES-128-GCM on two contexts kept across messages, only the IV set per message;
//   OpenSSL AES-128-GCM one-shot with a fresh context per call (shown for information).
// Each peer uses a fresh nonce per message as its construction prescribes, in its fastest safe
// form: secretbox a random 24-byte nonce (randombytes_buf, as libsodium documents it); the GCM
// peers a 12-byte IV of a random field fixed per key and a 64-bit message counter (the
// deterministic construction of NIST SP 800-38D, 8.2.1), so that no peer pays a system call
// per message that a careful user would avoid. The cost of a random nonce per message is
// timed on its own (Nonce_*).
//
// Paired_ShortSecret runs all of them in turn, 64 round trips each, on the thread's CPU clock,
// so that the ratios of the targets compare sides that met the same load at a fine grain; the
// separate benchmarks give the same figures for the detail and the probes.
//
// Two probes tell whether a path re-keys the provider's context on every call or keeps it:
//   ShortSecret_Key128TwoKeys alternates two caller keys; against ShortSecret_Key128 it costs
//   one re-key per call more only if the library keeps a context under the last key;
//   ShortSecret_*ThenKey128 runs a path's round trip and a caller-key round trip in turn, so a
//   path that keeps its context has it re-keyed by the other one.
// Single-threaded; wipes nothing (test data only). A failed round trip stops the benchmark
// with an error.
#include <KestCipher.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_env.h"
#include "paired.h"

namespace kest_bench {
namespace {

// A second caller key, for the re-key probe.
const unsigned char kOtherKey128[16] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe,
                                        0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81};

bool defaultRoundTrip() {
  const std::string text = KestAESCipher::encrypt(kSecret);
  const std::string back = KestAESCipher::decrypt(text);
  benchmark::DoNotOptimize(back.data());
  return back.size() == kSecret.size();
}

bool dynamicRoundTrip() {
  const std::string text = KestAESCipher::encryptEx(kSecret);
  const std::string back = KestAESCipher::decryptEx(text);
  benchmark::DoNotOptimize(back.data());
  return back.size() == kSecret.size();
}

bool key128RoundTrip(const unsigned char* key128) {
  const char* key = reinterpret_cast<const char*>(key128);
  char* text = nullptr;
  int len = static_cast<int>(kSecret.size());
  char* back = nullptr;
  const bool ok = KestAESCipher_i::encryptWithKey_128(key, kSecret.data(), &text, len) == 0 &&
                  KestAESCipher_i::decryptWithKey_128(key, text, &back, len) == 0 &&
                  len == static_cast<int>(kSecret.size());
  benchmark::DoNotOptimize(back);
  KestAESCipher_i::freeText(text);
  KestAESCipher_i::freeText(back);
  return ok;
}

void ShortSecret_Default(benchmark::State& state) {
  for (auto _ : state) {
    if (!defaultRoundTrip()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_DefaultVector(benchmark::State& state) {
  std::vector<char> vector;
  for (auto _ : state) {
    KestAESCipher::encrypt(kSecret, vector);
    const std::string back = KestAESCipher::decrypt(vector);
    if (back.size() != kSecret.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_Dynamic(benchmark::State& state) {
  for (auto _ : state) {
    if (!dynamicRoundTrip()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_DynamicVector(benchmark::State& state) {
  std::vector<char> vector;
  for (auto _ : state) {
    KestAESCipher::encryptEx(kSecret, vector);
    const std::string back = KestAESCipher::decryptEx(vector);
    if (back.size() != kSecret.size()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_Key128(benchmark::State& state) {
  for (auto _ : state) {
    if (!key128RoundTrip(kKey128)) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Probe: successive round trips under two different caller keys.
void ShortSecret_Key128TwoKeys(benchmark::State& state) {
  bool other = false;
  for (auto _ : state) {
    if (!key128RoundTrip(other ? kOtherKey128 : kKey128)) state.SkipWithError("round trip failed");
    other = !other;
  }
  state.SetItemsProcessed(state.iterations());
}

// Probes: a path's round trip, then a caller-key round trip, per iteration.
void ShortSecret_DefaultThenKey128(benchmark::State& state) {
  for (auto _ : state) {
    if (!defaultRoundTrip() || !key128RoundTrip(kKey128)) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_DynamicThenKey128(benchmark::State& state) {
  for (auto _ : state) {
    if (!dynamicRoundTrip() || !key128RoundTrip(kKey128)) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void ShortSecret_RefSodiumSecretbox(benchmark::State& state) {
  unsigned char key[crypto_secretbox_KEYBYTES];
  crypto_secretbox_keygen(key);
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  const std::size_t mlen = kSecret.size();
  for (auto _ : state) {
    unsigned char nonce[crypto_secretbox_NONCEBYTES];
    unsigned char boxed[crypto_secretbox_MACBYTES + 24];
    unsigned char back[24];
    randombytes_buf(nonce, sizeof nonce);
    crypto_secretbox_easy(boxed, m, mlen, nonce, key);
    if (crypto_secretbox_open_easy(back, boxed, crypto_secretbox_MACBYTES + mlen, nonce, key) !=
        0) {
      state.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

// A 12-byte GCM IV per message: 4 random bytes drawn once, then a counter.
class IvSequence {
 public:
  IvSequence() { randombytes_buf(iv_, 4); }
  const unsigned char* next() {
    ++counter_;
    std::memcpy(iv_ + 4, &counter_, sizeof counter_);
    return iv_;
  }

 private:
  unsigned char iv_[12] = {};
  std::uint64_t counter_ = 0;
};

// AES-256-GCM with the key schedule and GHASH table computed once (beforenm).
void ShortSecret_RefSodiumAes256GcmPrecomputed(benchmark::State& state) {
  if (crypto_aead_aes256gcm_is_available() == 0) {
    state.SkipWithError("crypto_aead_aes256gcm is not available on this CPU");
    return;
  }
  unsigned char key[crypto_aead_aes256gcm_KEYBYTES];
  crypto_aead_aes256gcm_keygen(key);
  crypto_aead_aes256gcm_state precomputed;
  crypto_aead_aes256gcm_beforenm(&precomputed, key);
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  const unsigned long long mlen = kSecret.size();
  static_assert(crypto_aead_aes256gcm_NPUBBYTES == 12, "12-byte IV");
  IvSequence ivs;
  for (auto _ : state) {
    const unsigned char* nonce = ivs.next();
    unsigned char sealed[24 + crypto_aead_aes256gcm_ABYTES];
    unsigned long long sealedLen = 0;
    unsigned char back[24];
    unsigned long long backLen = 0;
    crypto_aead_aes256gcm_encrypt_afternm(sealed, &sealedLen, m, mlen, nullptr, 0, nullptr, nonce,
                                          &precomputed);
    if (crypto_aead_aes256gcm_decrypt_afternm(back, &backLen, nullptr, sealed, sealedLen, nullptr,
                                              0, nonce, &precomputed) != 0 ||
        backLen != mlen) {
      state.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-GCM on one encryption and one decryption context, each keyed once; per message only
// the next IV is set.
void ShortSecret_RefOpenSslGcmKeptContext(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc(EVP_CIPHER_CTX_new());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> dec(EVP_CIPHER_CTX_new());
  if (!enc || !dec ||
      EVP_EncryptInit_ex(enc.get(), EVP_aes_128_gcm(), nullptr, kKey128, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec.get(), EVP_aes_128_gcm(), nullptr, kKey128, nullptr) != 1) {
    state.SkipWithError("context set-up failed");
    return;
  }
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  const int mlen = static_cast<int>(kSecret.size());
  IvSequence ivs;
  for (auto _ : state) {
    const unsigned char* iv = ivs.next();
    unsigned char sealed[24];
    unsigned char tag[16];
    unsigned char back[24 + 16];
    int len = 0;
    int fin = 0;
    const bool ok = EVP_EncryptInit_ex(enc.get(), nullptr, nullptr, nullptr, iv) == 1 &&
                    EVP_EncryptUpdate(enc.get(), sealed, &len, m, mlen) == 1 &&
                    EVP_EncryptFinal_ex(enc.get(), sealed + len, &fin) == 1 &&
                    EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1 &&
                    EVP_DecryptInit_ex(dec.get(), nullptr, nullptr, nullptr, iv) == 1 &&
                    EVP_DecryptUpdate(dec.get(), back, &len, sealed, mlen) == 1 &&
                    EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                    EVP_DecryptFinal_ex(dec.get(), back + len, &fin) == 1;
    if (!ok) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

// One-shot AES-128-GCM: a new context per call, 12-byte random IV, 16-byte tag.
bool gcmEncrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in, int n,
                unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  int fin = 0;
  const bool ok = ctx != nullptr &&
                  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
                  EVP_EncryptUpdate(ctx, out, &len, in, n) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool gcmDecrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in, int n,
                unsigned char* tag, unsigned char* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  int fin = 0;
  const bool ok = ctx != nullptr &&
                  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv) == 1 &&
                  EVP_DecryptUpdate(ctx, out, &len, in, n) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

void ShortSecret_RefOpenSslGcmOneShot(benchmark::State& state) {
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  const int mlen = static_cast<int>(kSecret.size());
  for (auto _ : state) {
    unsigned char iv[12];
    unsigned char sealed[24];
    unsigned char tag[16];
    unsigned char back[24 + 16];
    if (RAND_bytes(iv, sizeof iv) != 1 || !gcmEncrypt(kKey128, iv, m, mlen, sealed, tag) ||
        !gcmDecrypt(kKey128, iv, sealed, mlen, tag, back)) {
      state.SkipWithError("round trip failed");
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

// A random nonce per message, as the peers could draw it instead.
void Nonce_SodiumRandom24(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char nonce[24];
    randombytes_buf(nonce, sizeof nonce);
    benchmark::DoNotOptimize(nonce);
  }
}

void Nonce_OpenSslRandom12(benchmark::State& state) {
  for (auto _ : state) {
    unsigned char iv[12];
    if (RAND_bytes(iv, sizeof iv) != 1) state.SkipWithError("RAND_bytes failed");
    benchmark::DoNotOptimize(iv);
  }
}

// The peers' state for the paired run, made once.
struct PeerState {
  unsigned char boxKey[crypto_secretbox_KEYBYTES];
  bool gcmAvailable = crypto_aead_aes256gcm_is_available() != 0;
  crypto_aead_aes256gcm_state gcm;
  IvSequence ivs;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> dec{EVP_CIPHER_CTX_new()};
  bool contexts =
      enc && dec &&
      EVP_EncryptInit_ex(enc.get(), EVP_aes_128_gcm(), nullptr, kKey128, nullptr) == 1 &&
      EVP_DecryptInit_ex(dec.get(), EVP_aes_128_gcm(), nullptr, kKey128, nullptr) == 1;
  PeerState() {
    crypto_secretbox_keygen(boxKey);
    unsigned char key[crypto_aead_aes256gcm_KEYBYTES];
    crypto_aead_aes256gcm_keygen(key);
    if (gcmAvailable) crypto_aead_aes256gcm_beforenm(&gcm, key);
  }
};

PeerState& peers() {
  static PeerState state;
  return state;
}

bool defaultVectorRoundTrip() {
  std::vector<char> vector;
  KestAESCipher::encrypt(kSecret, vector);
  const std::string back = KestAESCipher::decrypt(vector);
  benchmark::DoNotOptimize(back.data());
  return back.size() == kSecret.size();
}

bool dynamicVectorRoundTrip() {
  std::vector<char> vector;
  KestAESCipher::encryptEx(kSecret, vector);
  const std::string back = KestAESCipher::decryptEx(vector);
  benchmark::DoNotOptimize(back.data());
  return back.size() == kSecret.size();
}

bool callerKeyRoundTrip() {
  return key128RoundTrip(kKey128);
}

bool secretboxRoundTrip() {
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  unsigned char boxed[crypto_secretbox_MACBYTES + 24];
  unsigned char back[24];
  randombytes_buf(nonce, sizeof nonce);
  crypto_secretbox_easy(boxed, m, kSecret.size(), nonce, peers().boxKey);
  const bool ok =
      crypto_secretbox_open_easy(back, boxed, crypto_secretbox_MACBYTES + kSecret.size(), nonce,
                                 peers().boxKey) == 0;
  benchmark::DoNotOptimize(back);
  return ok;
}

bool sodiumGcmRoundTrip() {
  PeerState& p = peers();
  const unsigned char* nonce = p.ivs.next();
  unsigned char sealed[24 + crypto_aead_aes256gcm_ABYTES];
  unsigned long long sealedLen = 0;
  unsigned char back[24];
  unsigned long long backLen = 0;
  crypto_aead_aes256gcm_encrypt_afternm(sealed, &sealedLen,
                                        reinterpret_cast<const unsigned char*>(kSecret.data()),
                                        kSecret.size(), nullptr, 0, nullptr, nonce, &p.gcm);
  const bool ok = crypto_aead_aes256gcm_decrypt_afternm(back, &backLen, nullptr, sealed, sealedLen,
                                                        nullptr, 0, nonce, &p.gcm) == 0 &&
                  backLen == kSecret.size();
  benchmark::DoNotOptimize(back);
  return ok;
}

bool openSslGcmRoundTrip() {
  PeerState& p = peers();
  const unsigned char* iv = p.ivs.next();
  const auto* m = reinterpret_cast<const unsigned char*>(kSecret.data());
  const int mlen = static_cast<int>(kSecret.size());
  unsigned char sealed[24];
  unsigned char tag[16];
  unsigned char back[24 + 16];
  int len = 0;
  int fin = 0;
  const bool ok = EVP_EncryptInit_ex(p.enc.get(), nullptr, nullptr, nullptr, iv) == 1 &&
                  EVP_EncryptUpdate(p.enc.get(), sealed, &len, m, mlen) == 1 &&
                  EVP_EncryptFinal_ex(p.enc.get(), sealed + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(p.enc.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1 &&
                  EVP_DecryptInit_ex(p.dec.get(), nullptr, nullptr, nullptr, iv) == 1 &&
                  EVP_DecryptUpdate(p.dec.get(), back, &len, sealed, mlen) == 1 &&
                  EVP_CIPHER_CTX_ctrl(p.dec.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                  EVP_DecryptFinal_ex(p.dec.get(), back + len, &fin) == 1;
  benchmark::DoNotOptimize(back);
  return ok;
}

// Every path and peer in turn; counters in nanoseconds per round trip of thread CPU time. The
// libsodium AES-256-GCM side is left out (no counter) where the CPU lacks its instructions.
void Paired_ShortSecret(benchmark::State& state) {
  if (!peers().contexts) {
    state.SkipWithError("context set-up failed");
    return;
  }
  static const char* const names[] = {"Default",
                                      "DefaultVector",
                                      "Dynamic",
                                      "DynamicVector",
                                      "Key128",
                                      "RefSodiumSecretbox",
                                      "RefSodiumAes256GcmPrecomputed",
                                      "RefOpenSslGcmKeptContext"};
  static const Side sides[] = {defaultRoundTrip,
                               defaultVectorRoundTrip,
                               dynamicRoundTrip,
                               dynamicVectorRoundTrip,
                               callerKeyRoundTrip,
                               secretboxRoundTrip,
                               peers().gcmAvailable ? Side(sodiumGcmRoundTrip) : Side(),
                               openSslGcmRoundTrip};
  paired(state, names, sides, 512, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

// The probes in turn, 256 round trips (or pairs of them) each, on the thread's CPU clock.
bool twoKeysRoundTrip() {
  thread_local bool other = false;
  other = !other;
  return key128RoundTrip(other ? kOtherKey128 : kKey128);
}

void Paired_Probes(benchmark::State& state) {
  static const char* const names[] = {"Key128",  "Key128TwoKeys",    "Default", "DefaultThenKey128",
                                      "Dynamic", "DynamicThenKey128"};
  static const Side sides[] = {
      callerKeyRoundTrip, twoKeysRoundTrip,
      defaultRoundTrip,   [] { return defaultRoundTrip() && callerKeyRoundTrip(); },
      dynamicRoundTrip,   [] { return dynamicRoundTrip() && callerKeyRoundTrip(); }};
  paired(state, names, sides, 256, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

}  // namespace

BENCHMARK(Paired_ShortSecret)->MinTime(0.3);
BENCHMARK(Paired_Probes)->MinTime(0.3);
BENCHMARK(ShortSecret_Default);
BENCHMARK(ShortSecret_DefaultVector);
BENCHMARK(ShortSecret_Dynamic);
BENCHMARK(ShortSecret_DynamicVector);
BENCHMARK(ShortSecret_Key128);
BENCHMARK(ShortSecret_Key128TwoKeys);
BENCHMARK(ShortSecret_DefaultThenKey128);
BENCHMARK(ShortSecret_DynamicThenKey128);
BENCHMARK(ShortSecret_RefSodiumSecretbox);
BENCHMARK(ShortSecret_RefSodiumAes256GcmPrecomputed);
BENCHMARK(ShortSecret_RefOpenSslGcmKeptContext);
BENCHMARK(ShortSecret_RefOpenSslGcmOneShot);
BENCHMARK(Nonce_SodiumRandom24);
BENCHMARK(Nonce_OpenSslRandom12);

}  // namespace kest_bench
