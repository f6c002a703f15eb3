// Threads: calls of the 24-byte secret from 1, 2, 4, 8 threads and the machine's core count at
// once, as aggregate throughput (items per second of wall-clock time over all threads), each
// next to OpenSSL doing the same work on the same number of threads in the same run:
//   encryptWithKey_128     two AES-128-ECB blocks on a context kept per thread, the table hex
//                          codec and a new array (RefEcb); the same with the context re-keyed
//                          and cleansed per call (RefEcbRekey);
//   encrypt, encryptEx     RefEcb under a lock of the library's type shared by all threads,
//                          taken as the call takes the key-state lock: once for writing
//                          (RefEcbDefaultLocks), twice for writing and once for reading
//                          (RefEcbDynamicLocks); these are the bound the prescribed locking sets;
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

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "bench_env.h"
#include "bench_registry.h"

namespace kest_bench {
namespace {

constexpr std::size_t kBlock = 16;

void Threads_Encrypt(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = KestAESCipher::encrypt(kSecret);
    if (text.empty()) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void Threads_EncryptEx(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = KestAESCipher::encryptEx(kSecret);
    if (text.empty()) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void Threads_EncryptWithKey128(benchmark::State& state) {
  const char* key = reinterpret_cast<const char*>(kKey128);
  for (auto _ : state) {
    char* text = nullptr;
    int len = static_cast<int>(kSecret.size());
    if (KestAESCipher_i::encryptWithKey_128(key, kSecret.data(), &text, len) != 0) {
      state.SkipWithError("encryption failed");
    }
    benchmark::DoNotOptimize(text);
    KestAESCipher_i::freeText(text);
  }
  state.SetItemsProcessed(state.iterations());
}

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

// This thread's encryption context, made once per thread.
EVP_CIPHER_CTX* threadContext() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// The cipher text form of kSecret as encryptWithKey_128 makes it, in a new array: the
// zero-filled blocks one EVP update each, upper-case hex, the first character marked.
char* refEncryptSecret(EVP_CIPHER_CTX* ctx) {
  const std::size_t n = kSecret.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::unique_ptr<char[]> text(new char[blocks * 2 * kBlock + 1]);
  for (std::size_t i = 0; i < blocks; ++i) {
    unsigned char block[kBlock] = {};
    const std::size_t take = n - i * kBlock < kBlock ? n - i * kBlock : kBlock;
    std::memcpy(block, kSecret.data() + i * kBlock, take);
    int len = 0;
    if (EVP_EncryptUpdate(ctx, block, &len, block, static_cast<int>(kBlock)) != 1) return nullptr;
    hexEncode(block, kBlock, text.get() + i * 2 * kBlock);
  }
  text[blocks * 2 * kBlock] = '\0';
  text[0] = static_cast<char>(text[0] + 32);
  return text.release();
}

// Shared by all threads, as the key-state lock is.
ACE_RW_Thread_Mutex g_sharedLock;

enum class Locks { kNone, kDefaultCall, kDynamicCall };

template <Locks locks, bool rekey>
void refEncryptCalls(benchmark::State& state) {
  // Keyed afresh: a re-keying run before on this thread leaves its context reset.
  EVP_CIPHER_CTX* ctx = threadContext();
  if (ctx == nullptr || !keyContext(ctx)) {
    state.SkipWithError("context set-up failed");
    return;
  }
  for (auto _ : state) {
    if (locks != Locks::kNone) {
      ACE_Write_Guard<ACE_RW_Thread_Mutex> setUp(g_sharedLock);
      benchmark::ClobberMemory();
    }
    if (locks == Locks::kDynamicCall) {
      {
        ACE_Write_Guard<ACE_RW_Thread_Mutex> keyLoaded(g_sharedLock);
        benchmark::ClobberMemory();
      }
      ACE_Read_Guard<ACE_RW_Thread_Mutex> keyCopy(g_sharedLock);
      benchmark::ClobberMemory();
    }
    if (rekey && !keyContext(ctx)) state.SkipWithError("re-key failed");
    char* text = refEncryptSecret(ctx);
    if (rekey) EVP_CIPHER_CTX_reset(ctx);
    if (text == nullptr) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(text);
    delete[] text;
  }
  state.SetItemsProcessed(state.iterations());
}

void Threads_RefEcb(benchmark::State& state) {
  refEncryptCalls<Locks::kNone, false>(state);
}

void Threads_RefEcbRekey(benchmark::State& state) {
  refEncryptCalls<Locks::kNone, true>(state);
}

void Threads_RefEcbDefaultLocks(benchmark::State& state) {
  refEncryptCalls<Locks::kDefaultCall, false>(state);
}

void Threads_RefEcbDynamicLocks(benchmark::State& state) {
  refEncryptCalls<Locks::kDynamicCall, false>(state);
}

void Threads_EncryptWithRSAPubKey(benchmark::State& state) {
  Ours_EncryptWithPubKey(state);
  state.SetItemsProcessed(state.iterations());
}

// The same OAEP encryption done directly with OpenSSL (a new context per call on one loaded
// public key).
void Threads_RefOpenSslOaepEncrypt(benchmark::State& state) {
  static EVP_PKEY* const key = [] {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(env().rsaKey, &der);
    const unsigned char* p = der;
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, len);
    OPENSSL_free(der);
    return k;
  }();
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    unsigned char out[512];
    std::size_t outLen = sizeof out;
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) != 1 ||
        EVP_PKEY_encrypt(ctx, out, &outLen, reinterpret_cast<const unsigned char*>(kSecret.data()),
                         kSecret.size()) != 1) {
      state.SkipWithError("encryption failed");
    }
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}

void Threads_DecryptWithRSAPrivateKey(benchmark::State& state) {
  Ours_DecryptPrivate(state);
  state.SetItemsProcessed(state.iterations());
}

void Threads_RefOpenSslPrivateDecrypt(benchmark::State& state) {
  Ref_DecryptPrivate(state);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

void registerThreadBenchmarks(unsigned cores) {
  std::set<int> counts = {1, 2, 4, 8};
  if (cores > 0) counts.insert(static_cast<int>(cores));
  for (auto [name, fn] :
       {std::pair{"Threads_Encrypt", Threads_Encrypt},
        std::pair{"Threads_EncryptEx", Threads_EncryptEx},
        std::pair{"Threads_EncryptWithKey128", Threads_EncryptWithKey128},
        std::pair{"Threads_RefEcb", Threads_RefEcb},
        std::pair{"Threads_RefEcbRekey", Threads_RefEcbRekey},
        std::pair{"Threads_RefEcbDefaultLocks", Threads_RefEcbDefaultLocks},
        std::pair{"Threads_RefEcbDynamicLocks", Threads_RefEcbDynamicLocks},
        std::pair{"Threads_EncryptWithRSAPubKey", Threads_EncryptWithRSAPubKey},
        std::pair{"Threads_RefOpenSslOaepEncrypt", Threads_RefOpenSslOaepEncrypt},
        std::pair{"Threads_DecryptWithRSAPrivateKey", Threads_DecryptWithRSAPrivateKey},
        std::pair{"Threads_RefOpenSslPrivateDecrypt", Threads_RefOpenSslPrivateDecrypt}}) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    for (int n : counts) b->Threads(n);
    b->UseRealTime()->MinTime(0.2);
  }
}

}  // namespace kest_bench
