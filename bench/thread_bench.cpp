// SPDX-License-Identifier: Apache-2.0
// Threads: calls of the 24-byte secret from 1, 2, 4, 8 threads and the machine's core count at
// once, next to OpenSSL doing the same work on the same number of threads in the same run.
//
// Every benchmark is paired: each thread runs a batch of our calls, then a batch of each
// reference's, and so on, timing each batch, so all sides meet the same load on a shared
// machine; the counters give each side's aggregate calls per second (the sum over threads of
// calls over the time spent in them: thread CPU time for the calls that take no exclusive
// lock, wall-clock time for the lock-bound ones):
//   encryptWithKey_128     ref: two AES-128-ECB blocks on a context kept per thread, the table
//                          hex codec and a new array; ref_rekey: the same with its context
//                          re-keyed and cleansed per call;
//   encrypt, encryptEx     these take the key-state write lock on every call, so their bound
//                          is ref_locked: the same block work under a lock of the library's
//                          type shared by all threads, taken as the call takes it (once for
//                          writing; twice for writing and once for reading); ref without it;
//                          ref_locked_rekey the same under the locks, re-keyed and cleansed
//                          per call, the bound of a library that re-keys per call;
//   encryptWithRSAPubKey   OAEP encryption with a new context on one loaded public key;
//   decryptWithRSAPrivateKey  PKCS #8 decryption, key extraction and OAEP decryption.
// The library calls are the thread-safe part; the benchmark state is per thread. Wipes
// nothing (test data only).
#include <KestCipher.h>
#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "bench_env.h"
#include "bench_registry.h"
#include "paired.h"

namespace kest_bench {
namespace {

constexpr std::size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

const EVP_CIPHER* aes128Ecb() {
  static const EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

bool keyContext(EVP_CIPHER_CTX* ctx) {
  return EVP_EncryptInit_ex(ctx, aes128Ecb(), nullptr, kKey128, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

// This thread's encryption contexts, made once per thread: [0] kept under one key, [1]
// re-keyed and cleansed per call.
EVP_CIPHER_CTX* threadContext(int which) {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx[2] = {
      std::unique_ptr<EVP_CIPHER_CTX, CtxFree>(EVP_CIPHER_CTX_new()),
      std::unique_ptr<EVP_CIPHER_CTX, CtxFree>(EVP_CIPHER_CTX_new())};
  return ctx[which].get();
}

// The cipher text form of kSecret as encryptWithKey_128 makes it, in a new array: whole
// blocks straight from the input, the last one zero-filled in a local copy that is wiped after,
// one EVP update per block, upper-case hex, the first character marked.
char* refEncryptSecret(EVP_CIPHER_CTX* ctx) {
  const std::size_t n = kSecret.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::unique_ptr<char[]> text(new char[blocks * 2 * kBlock + 1]);
  const auto* in = reinterpret_cast<const unsigned char*>(kSecret.data());
  unsigned char cipher[kBlock];
  int len = 0;
  for (std::size_t i = 0; i + 1 < blocks; ++i) {
    if (EVP_EncryptUpdate(ctx, cipher, &len, in + i * kBlock, static_cast<int>(kBlock)) != 1) {
      return nullptr;
    }
    hexEncode(cipher, kBlock, text.get() + i * 2 * kBlock);
  }
  unsigned char last[kBlock] = {};
  std::memcpy(last, in + (blocks - 1) * kBlock, n - (blocks - 1) * kBlock);
  const bool ok = EVP_EncryptUpdate(ctx, cipher, &len, last, static_cast<int>(kBlock)) == 1;
  OPENSSL_cleanse(last, sizeof last);
  if (!ok) return nullptr;
  hexEncode(cipher, kBlock, text.get() + (blocks - 1) * 2 * kBlock);
  text[blocks * 2 * kBlock] = '\0';
  text[0] = static_cast<char>(text[0] + 32);
  return text.release();
}

// Shared by all threads, as the key-state lock is.
ACE_RW_Thread_Mutex g_sharedLock;

// The reference sides' contexts on this thread (set up by setUpReference).
thread_local EVP_CIPHER_CTX* t_refContext = nullptr;
thread_local EVP_CIPHER_CTX* t_rekeyContext = nullptr;

// One call of each side; false on failure.
bool oursKey128() {
  char* text = nullptr;
  int len = static_cast<int>(kSecret.size());
  const bool ok = KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(kKey128),
                                                      kSecret.data(), &text, len) == 0;
  benchmark::DoNotOptimize(text);
  KestAESCipher_i::freeText(text);
  return ok;
}

bool refKey128(EVP_CIPHER_CTX* ctx, bool rekey) {
  if (rekey && !keyContext(ctx)) return false;
  char* text = refEncryptSecret(ctx);
  if (rekey) EVP_CIPHER_CTX_reset(ctx);
  benchmark::DoNotOptimize(text);
  const bool ok = text != nullptr;
  delete[] text;
  return ok;
}

bool oursEncrypt() {
  const std::string text = KestAESCipher::encrypt(kSecret);
  benchmark::DoNotOptimize(text.data());
  return !text.empty();
}

bool oursEncryptEx() {
  const std::string text = KestAESCipher::encryptEx(kSecret);
  benchmark::DoNotOptimize(text.data());
  return !text.empty();
}

// The reference's block work under the locks encrypt takes (the write lock once, released
// before the work) or encryptEx takes (the write lock twice, then the read lock for the key
// copy, all released before the work).
template <bool dynamic, bool rekey = false>
bool refUnderLocks() {
  {
    ACE_Write_Guard<ACE_RW_Thread_Mutex> setUp(g_sharedLock);
    if (!setUp.locked()) return false;
  }
  if (dynamic) {
    {
      ACE_Write_Guard<ACE_RW_Thread_Mutex> keyLoaded(g_sharedLock);
      if (!keyLoaded.locked()) return false;
    }
    ACE_Read_Guard<ACE_RW_Thread_Mutex> keyCopy(g_sharedLock);
    if (!keyCopy.locked()) return false;
  }
  return rekey ? refKey128(t_rekeyContext, true) : refKey128(t_refContext, false);
}

bool oursRsaPublic() {
  char* out = nullptr;
  int outLen = 0;
  const bool ok = KestRSACipher::encryptWithRSAPubKey(
                      kSecret.data(), static_cast<int>(kSecret.size()), &out, outLen) == 0;
  benchmark::DoNotOptimize(out);
  KestRSACipher::freeRSACipherText(out);
  return ok;
}

EVP_PKEY* publicKey() {
  static EVP_PKEY* const key = [] {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(env().rsaKey, &der);
    const unsigned char* p = der;
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, len);
    OPENSSL_free(der);
    return k;
  }();
  return key;
}

bool refRsaPublic() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey(), nullptr);
  unsigned char out[512];
  std::size_t outLen = sizeof out;
  const bool ok =
      ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1 &&
      EVP_PKEY_encrypt(ctx, out, &outLen, reinterpret_cast<const unsigned char*>(kSecret.data()),
                       kSecret.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  benchmark::DoNotOptimize(out);
  return ok;
}

bool oursRsaPrivate() {
  const Environment& e = env();
  char* out = nullptr;
  int outLen = 0;
  const bool ok = KestRSACipher::decryptWithRSAPrivateKey(
                      reinterpret_cast<const char*>(e.rsaCipherText.data()),
                      static_cast<int>(e.rsaCipherText.size()), &out, outLen) == 0;
  benchmark::DoNotOptimize(out);
  KestRSACipher::freeRSAPlainText(out);
  return ok;
}

bool refRsaPrivate() {
  const Environment& e = env();
  int outLen = 0;
  char* out = refPrivateDecrypt(e.rsaCipherText.data(), e.rsaCipherText.size(), outLen);
  benchmark::DoNotOptimize(out);
  const bool ok = out != nullptr;
  delete[] out;
  return ok;
}

bool refKey128Kept() {
  return refKey128(t_refContext, false);
}
bool refKey128Rekey() {
  return refKey128(t_rekeyContext, true);
}

// Points this thread's reference sides at its contexts, the kept one keyed afresh.
bool setUpReference() {
  t_refContext = threadContext(0);
  t_rekeyContext = threadContext(1);
  return t_refContext != nullptr && t_rekeyContext != nullptr && keyContext(t_refContext);
}

void Paired_EncryptWithKey128(benchmark::State& state) {
  if (!setUpReference()) {
    state.SkipWithError("context set-up failed");
    return;
  }
  static const char* const names[] = {"ours", "ref", "ref_rekey"};
  static const Side sides[] = {oursKey128, refKey128Kept, refKey128Rekey};
  paired(state, names, sides, 256, threadCpuSeconds);
}

void Paired_Encrypt(benchmark::State& state) {
  if (!setUpReference()) {
    state.SkipWithError("context set-up failed");
    return;
  }
  static const char* const names[] = {"ours", "ref_locked", "ref", "ref_locked_rekey"};
  static const Side sides[] = {oursEncrypt, refUnderLocks<false>, refKey128Kept,
                               refUnderLocks<false, true>};
  paired(state, names, sides, 64, wallSeconds);
}

void Paired_EncryptEx(benchmark::State& state) {
  if (!setUpReference()) {
    state.SkipWithError("context set-up failed");
    return;
  }
  static const char* const names[] = {"ours", "ref_locked", "ref", "ref_locked_rekey"};
  static const Side sides[] = {oursEncryptEx, refUnderLocks<true>, refKey128Kept,
                               refUnderLocks<true, true>};
  paired(state, names, sides, 64, wallSeconds);
}

void Paired_EncryptWithRSAPubKey(benchmark::State& state) {
  static const char* const names[] = {"ours", "ref"};
  static const Side sides[] = {oursRsaPublic, refRsaPublic};
  paired(state, names, sides, 4, threadCpuSeconds);
}

void Paired_DecryptWithRSAPrivateKey(benchmark::State& state) {
  static const char* const names[] = {"ours", "ref"};
  static const Side sides[] = {oursRsaPrivate, refRsaPrivate};
  paired(state, names, sides, 1, threadCpuSeconds);
}

}  // namespace

void registerThreadBenchmarks(unsigned cores) {
  std::set<int> counts = {1, 2, 4, 8};
  if (cores > 0) counts.insert(static_cast<int>(cores));
  for (auto [name, fn] :
       {std::pair{"Paired_Encrypt", Paired_Encrypt},
        std::pair{"Paired_EncryptEx", Paired_EncryptEx},
        std::pair{"Paired_EncryptWithKey128", Paired_EncryptWithKey128},
        std::pair{"Paired_EncryptWithRSAPubKey", Paired_EncryptWithRSAPubKey},
        std::pair{"Paired_DecryptWithRSAPrivateKey", Paired_DecryptWithRSAPrivateKey}}) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (int n : counts) b->Threads(n);
    b->UseRealTime()->MinTime(0.3);
  }
}

}  // namespace kest_bench
