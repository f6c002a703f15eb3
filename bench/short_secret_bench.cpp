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
// The floor of a round trip, what no implementation of these calls avoids, is timed in the same
// paired run, each part a side of its own:
//   FloorBlocks: the four AES blocks (two each way) on kept schedules, one provider call each;
//   FloorLocksDefault / FloorLocksDynamic: the key-state lock acquisitions the calls must take
//     (default key: the write lock once per call; dynamic key: twice, and the read lock once),
//     on a lock of the library's type;
//   FloorResults / FloorResultArrays: one allocation per call for its result (a string of the
//     cipher text's and one of the plaintext's length; the arrays of the C interface);
//   FloorSchedules: a caller key's two transient schedules, built and wiped.
// Beside them, what the paths pay beyond the floor because it is asked of them: the cipher-text
// form (CostTextForm: two blocks rendered and marked, the acceptance test, two groups decoded,
// the zero fill removed), every vector register cleared when each call's block work ends
// (CostRegisterClears, twice), the default key built from its four words into a
// local copy and wiped (CostDefaultKeyCopies, twice), and, for the dynamic key, its local copy
// and a use of its kept schedule taken under the read lock, the copy wiped after (CostKeyCopies,
// twice).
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
#include <KestCryptoProvider.h>
#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aes/block_engine.h"
#include "bench_env.h"
#include "foundation/cipher_text.h"
#include "foundation/hex_codec.h"
#include "foundation/register_hygiene.h"
#include "paired.h"
#include "secret_wipe.h"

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

// --- the floor's parts ---

ACE_RW_Thread_Mutex g_floorLock;

// Kept schedules of kKey128, built once.
struct KeptSchedules {
  KestProvAesSchedule enc;
  KestProvAesSchedule dec;
  bool ok = symScheduleKey(KEST_PROV_AES_ENCRYPT, kKey128, 16, &enc) == 0 &&
            symScheduleKey(KEST_PROV_AES_DECRYPT, kKey128, 16, &dec) == 0;
};

const KeptSchedules& keptSchedules() {
  static const KeptSchedules kept{};
  return kept;
}

bool floorBlocks() {
  const KeptSchedules& k = keptSchedules();
  unsigned char data[32] = {1, 2, 3};
  unsigned char cipher[32];
  int n = 0;
  bool ok = k.ok;
  for (int b = 0; b < 2; ++b) {
    ok &= symEncryptScheduled(&k.enc, KEST_PROV_ALG_AES_ECB_TEXT, kKey128, 16, nullptr, 0,
                              data + 16 * b, 16, cipher + 16 * b, &n) == 0;
  }
  for (int b = 0; b < 2; ++b) {
    ok &= symDecryptScheduled(&k.dec, KEST_PROV_ALG_AES_ECB_TEXT, kKey128, 16, nullptr, 0,
                              cipher + 16 * b, 16, data + 16 * b, &n) == 0;
  }
  benchmark::DoNotOptimize(data);
  return ok;
}

bool floorWriteLock() {
  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(g_floorLock);
  benchmark::ClobberMemory();
  return guard.locked() != 0;
}

bool floorReadLock() {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_floorLock);
  benchmark::ClobberMemory();
  return guard.locked() != 0;
}

bool floorLocksDefault() {
  return floorWriteLock() && floorWriteLock();
}

bool floorLocksDynamic() {
  bool ok = true;
  for (int call = 0; call < 2; ++call)
    ok &= floorWriteLock() && floorWriteLock() && floorReadLock();
  return ok;
}

// The results of the two calls: 64 characters of cipher text, 24 bytes of plaintext.
bool floorResults() {
  std::string text(64, 'T');
  benchmark::DoNotOptimize(text.data());
  std::string back(kSecret.size(), 'P');
  benchmark::DoNotOptimize(back.data());
  return true;
}

bool floorResultArrays() {
  std::unique_ptr<char[]> text(new char[65]);
  benchmark::DoNotOptimize(text.get());
  std::unique_ptr<char[]> back(new char[kSecret.size() + 1]);
  benchmark::DoNotOptimize(back.get());
  return true;
}

bool floorSchedules() {
  KestProvAesSchedule schedule;
  const bool ok = symScheduleKey(KEST_PROV_AES_ENCRYPT, kKey128, 16, &schedule) == 0;
  benchmark::DoNotOptimize(schedule.opaque);
  kest::wipe(&schedule, sizeof schedule, 0);
  const bool ok2 = symScheduleKey(KEST_PROV_AES_DECRYPT, kKey128, 16, &schedule) == 0;
  benchmark::DoNotOptimize(schedule.opaque);
  kest::wipe(&schedule, sizeof schedule, 0);
  return ok && ok2;
}

// --- what the paths must pay beyond the floor, timed the same way ---

// The cipher-text form of a round trip: two blocks rendered as hex and the text marked; the
// text's acceptance test, its two groups decoded (the first unmarked) and the zero fill of the
// plaintext removed.
bool costTextForm() {
  // The last 8 bytes are the zero fill of a 24-byte plaintext.
  static const unsigned char blocks[32] = {0x3a, 0xd7, 0x7b, 0xb4, 0x0d, 0x7a, 0x36, 0x60,
                                           0xa8, 0x9e, 0xca, 0xf3, 0x24, 0x66, 0xef, 0x97,
                                           0x5c, 0x01, 0x9b, 0x42, 0xe8, 0x13, 0x77, 0xd0};
  // Decoded from a text made once: one just written would be read back before its stores
  // complete, which the library's calls never do.
  static const std::string written = [] {
    char t[64];
    kest::renderBlock(blocks, t);
    kest::renderBlock(blocks + 16, t + 32);
    kest::applyMarker(t);
    return std::string(t, sizeof t);
  }();
  thread_local std::string plain(32, '\0');
  char text[64];
  kest::renderBlock(blocks, text);
  kest::renderBlock(blocks + 16, text + 32);
  kest::applyMarker(text);
  benchmark::DoNotOptimize(text);
  if (!kest::isAcceptedCipherText(written[0], written.size())) return false;
  plain.resize(32);  // room the string already has
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  kest::decodeMarkedGroup(written.data(), out);
  kest::decodeGroups(written.data() + 32, 1, out + 16);
  kest::stripZeroFill(plain);
  benchmark::DoNotOptimize(plain.data());
  return plain.size() == 24;
}

// The default key as each call builds it, from four words stored apart into a zeroed local
// buffer, then wiped; once per call.
alignas(64) volatile const std::uint32_t g_word0 = 0x16157e2b;
alignas(64) volatile const std::uint32_t g_word1 = 0xa6d2ae28;
alignas(64) volatile const std::uint32_t g_word2 = 0x8815f7ab;
alignas(64) volatile const std::uint32_t g_word3 = 0x3c4fcf09;

bool costDefaultKeyCopies() {
  for (int call = 0; call < 2; ++call) {
    unsigned char key[16];
    std::memset(key, 0, sizeof key);
    const std::uint32_t words[4] = {g_word0, g_word1, g_word2, g_word3};
    for (int w = 0; w < 4; ++w) std::memcpy(key + 4 * w, &words[w], 4);
    benchmark::DoNotOptimize(key);
    kest::wipe(key, sizeof key, 0);
  }
  return true;
}

// Every vector register cleared when the block work of each of the two calls ends.
bool costRegisterClears() {
  for (int i = 0; i < 2; ++i) {
    kest::clearVectorRegisters();
    benchmark::ClobberMemory();
  }
  return true;
}

// The dynamic key copied under the read lock with a use of its kept schedule taken there (a
// count of its users, up on entry and down when the call ends), the copy wiped after; once per
// call.
bool costKeyCopies() {
  static const unsigned char kept[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                         0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  static std::atomic<std::uint32_t> users{0};
  bool ok = true;
  for (int call = 0; call < 2; ++call) {
    unsigned char copy[16];
    {
      ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_floorLock);
      ok &= guard.locked() != 0;
      std::memcpy(copy, kept, sizeof copy);
      users.fetch_add(1, std::memory_order_acq_rel);
    }
    benchmark::DoNotOptimize(copy);
    ok &= users.fetch_sub(1, std::memory_order_acq_rel) != 0;
    kest::wipe(copy, sizeof copy, 0);
  }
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
                                      "RefOpenSslGcmKeptContext",
                                      "FloorBlocks",
                                      "FloorLocksDefault",
                                      "FloorLocksDynamic",
                                      "FloorResults",
                                      "FloorResultArrays",
                                      "FloorSchedules",
                                      "CostTextForm",
                                      "CostDefaultKeyCopies",
                                      "CostRegisterClears",
                                      "CostKeyCopies"};
  static const Side sides[] = {defaultRoundTrip,
                               defaultVectorRoundTrip,
                               dynamicRoundTrip,
                               dynamicVectorRoundTrip,
                               callerKeyRoundTrip,
                               secretboxRoundTrip,
                               peers().gcmAvailable ? Side(sodiumGcmRoundTrip) : Side(),
                               openSslGcmRoundTrip,
                               floorBlocks,
                               floorLocksDefault,
                               floorLocksDynamic,
                               floorResults,
                               floorResultArrays,
                               floorSchedules,
                               costTextForm,
                               costDefaultKeyCopies,
                               costRegisterClears,
                               costKeyCopies};
  paired(state, names, sides, 512, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
}

// Longer values through the default key, 256 bytes and 4 KiB, beside libsodium AES-256-GCM with
// its precomputed state on the same plaintext: the per-block cost of the library's paths, where
// the locks of a call no longer weigh.
const std::string& longerValue(std::size_t n) {
  static const std::string v256 = [] {
    std::string v(256, '\0');
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>('a' + i % 26);
    return v;
  }();
  static const std::string v4096 = [] {
    std::string v(4096, '\0');
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>('A' + i % 26);
    return v;
  }();
  return n == 256 ? v256 : v4096;
}

bool defaultLongerRoundTrip(std::size_t n) {
  const std::string& value = longerValue(n);
  const std::string text = KestAESCipher::encrypt(value);
  const std::string back = KestAESCipher::decrypt(text);
  benchmark::DoNotOptimize(back.data());
  return back.size() == value.size();
}

bool sodiumGcmLongerRoundTrip(std::size_t n) {
  PeerState& p = peers();
  const std::string& value = longerValue(n);
  const unsigned char* nonce = p.ivs.next();
  thread_local std::vector<unsigned char> sealed(4096 + crypto_aead_aes256gcm_ABYTES);
  thread_local std::vector<unsigned char> back(4096);
  unsigned long long sealedLen = 0;
  unsigned long long backLen = 0;
  crypto_aead_aes256gcm_encrypt_afternm(sealed.data(), &sealedLen,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        value.size(), nullptr, 0, nullptr, nonce, &p.gcm);
  const bool ok =
      crypto_aead_aes256gcm_decrypt_afternm(back.data(), &backLen, nullptr, sealed.data(),
                                            sealedLen, nullptr, 0, nonce, &p.gcm) == 0 &&
      backLen == value.size();
  benchmark::DoNotOptimize(back.data());
  return ok;
}

void Paired_LongerValues(benchmark::State& state) {
  if (!peers().gcmAvailable) {
    state.SkipWithError("crypto_aead_aes256gcm is not available on this CPU");
    return;
  }
  static const char* const names[] = {"Default256", "RefSodiumAes256Gcm256", "Default4096",
                                      "RefSodiumAes256Gcm4096"};
  static const Side sides[] = {
      [] { return defaultLongerRoundTrip(256); }, [] { return sodiumGcmLongerRoundTrip(256); },
      [] { return defaultLongerRoundTrip(4096); }, [] { return sodiumGcmLongerRoundTrip(4096); }};
  paired(state, names, sides, 32, threadCpuSeconds, PairedFigure::kNanosecondsPerCall);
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
BENCHMARK(Paired_LongerValues)->MinTime(0.3);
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
