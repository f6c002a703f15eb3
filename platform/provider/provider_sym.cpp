// SPDX-License-Identifier: Apache-2.0
// symEncrypt / symDecrypt / symForgetKeys: AES-ECB on one 16-byte block.
//
// Each thread keeps one OpenSSL context per direction, set up for the key of the current run
// of blocks, so a run under one key costs one EVP update call per block and no allocation; the
// block is transformed straight into the caller's buffer. When a run ends (symForgetKeys) the
// context is set up again under an all-zero key, which overwrites its key schedule in place,
// and the key copy is cleared, so no key outlives the call that used it in this thread's state.
// A key change clears the whole key copy first (a shorter key leaves no tail of a longer one);
// a change of key length makes OpenSSL cleanse and free the old schedule. A thread that ends
// frees its contexts (EVP_CIPHER_CTX_free cleanses them). Set-ups, the end of a run and the
// freeing pass the fork gate (provider_fork.h); a block under the key already set up does not.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "KestCryptoProvider.h"
#include "provider_fork.h"
#include "provider_hooks.h"
#include "secret_wipe.h"

namespace {

constexpr int kBlock = 16;

// The three ciphers, each fetched by the first set-up under its key length and then kept for
// as long as libcrypto lives. A fetch that fails (memory pressure inside OpenSSL) is not
// remembered: the next set-up fetches again, so one failure does not disable AES. Two threads
// may fetch at once; the one that loses the exchange releases its copy.
std::atomic<EVP_CIPHER*> g_ciphers[3];

const EVP_CIPHER* cipherForKeyLength(int keyLen) {
  static const char* const kNames[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
  if (keyLen != 16 && keyLen != 24 && keyLen != 32) return nullptr;
  const int index = keyLen / 8 - 2;
  EVP_CIPHER* cipher = g_ciphers[index].load(std::memory_order_acquire);
  if (cipher != nullptr) return cipher;
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_CIPHER_FETCH)) return nullptr;
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, kNames[index], nullptr);
  if (fetched == nullptr) return nullptr;
  if (!g_ciphers[index].compare_exchange_strong(cipher, fetched, std::memory_order_acq_rel)) {
    EVP_CIPHER_free(fetched);
    return cipher;
  }
  return fetched;
}

// Equality of two keys of keyLen (16, 24 or 32) bytes. CRYPTO_memcmp compares in general
// registers, in constant time: the C library's vector compare would leave the key in registers
// that compiled code never uses (xmm16-31 of AVX-512), for the next lazily bound call of any
// library to save on the stack.
inline bool sameKey(const unsigned char* a, const unsigned char* b, int keyLen) {
  return (keyLen == 16 || keyLen == 24 || keyLen == 32) &&
         CRYPTO_memcmp(a, b, static_cast<size_t>(keyLen)) == 0;
}

// Copies a key of keyLen (16, 24 or 32) bytes eight bytes at a time through a general register.
// The C library's memcpy would load it into vector registers compiled code never uses (ymm16-31
// of its AVX-512 forms, two whole copies of a 32-byte key), where it would stay until the next
// lazily bound call of any library saved them on the stack.
inline void copyKey(unsigned char* to, const unsigned char* from, int keyLen) {
  for (int i = 0; i < keyLen; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, sizeof word);
    __asm__("" : "+r"(word));  // one general register per word: no vector or library copy
    std::memcpy(to + i, &word, sizeof word);
  }
}

// One direction's context, the cipher it was made for and the key of the current run (keyLen 0:
// none; the schedule then holds no caller's key). Plain data with constant initialisation, so a
// thread's pair needs no initialisation guard on every block.
struct DirectionContext {
  EVP_CIPHER_CTX* ctx;
  const EVP_CIPHER* cipher;
  unsigned char key[32];
  int keyLen;
};

thread_local DirectionContext t_contexts[2];  // [0] decryption, [1] encryption; zero per thread

// Frees this thread's contexts (EVP_CIPHER_CTX_free cleanses the schedules) and cleanses the
// key copies when the thread ends. Constructed by the thread's first context.
struct ThreadCleanup {
  ThreadCleanup() = default;
  ThreadCleanup(const ThreadCleanup&) = delete;
  ThreadCleanup& operator=(const ThreadCleanup&) = delete;
  ~ThreadCleanup() {
    const kest_prov::OpenSslCall call;
    for (DirectionContext& d : t_contexts) {
      EVP_CIPHER_CTX_free(d.ctx);
      d.ctx = nullptr;
      d.cipher = nullptr;
      kest::wipe(d.key, sizeof d.key, 0);
      d.keyLen = 0;
    }
  }
};

// Turns padding off in a context just made for a cipher. Only decryption needs it (with padding a
// decrypting update holds back its last block); encryption of whole blocks never pads without a
// final call. The parameter goes straight to the cipher: EVP_CIPHER_CTX_set_padding would also
// mark the context so that every later key set-up sets it again, a third of a set-up's cost.
bool turnPaddingOff(EVP_CIPHER_CTX* ctx, int enc) {
  if (enc != 0) return true;
  unsigned int padding = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                               OSSL_PARAM_construct_end()};
  return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
}

// Frees d's context (OpenSSL cleanses its schedule) after a set-up that failed part way.
void dropContext(DirectionContext& d) {
  EVP_CIPHER_CTX_free(d.ctx);
  d.ctx = nullptr;
  d.cipher = nullptr;
}

// The context of d set up for key (16, 24 or 32 bytes), or null when OpenSSL refuses. Only a
// set-up enters OpenSSL's locks (the ciphers' first fetch among them), so only a set-up passes
// the fork gate; a block under the key already set up does not.
EVP_CIPHER_CTX* forKey(DirectionContext& d, const unsigned char* key, int keyLen, int enc) {
  if (d.keyLen == keyLen && sameKey(d.key, key, keyLen)) return d.ctx;
  const kest_prov::OpenSslCall call;
  const EVP_CIPHER* cipher = cipherForKeyLength(keyLen);
  if (cipher == nullptr) return nullptr;
  if (d.ctx == nullptr) {
    thread_local ThreadCleanup cleanup;  // registered once per thread, off the per-block path
    (void)cleanup;
    if ((d.ctx = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
  }
  kest::wipe(d.key, sizeof d.key, 0);
  d.keyLen = 0;
  // Under the same cipher the key is set up in place (no cipher argument: OpenSSL keeps its
  // context and rewrites the schedule); another cipher makes OpenSSL cleanse and free the old
  // context, and padding is turned off in the new one.
  const EVP_CIPHER* change = d.cipher == cipher ? nullptr : cipher;
  if (EVP_CipherInit_ex2(d.ctx, change, key, nullptr, enc, nullptr) != 1 ||
      (change != nullptr && !turnPaddingOff(d.ctx, enc))) {
    dropContext(d);
    return nullptr;
  }
  d.cipher = cipher;
  copyKey(d.key, key, keyLen);
  d.keyLen = keyLen;
  return d.ctx;
}

// Ends d's run: the schedule is rewritten under a zero key of the same length, the copy cleared.
void forget(DirectionContext& d, int enc) {
  if (d.keyLen == 0) return;
  const kest_prov::OpenSslCall call;
  static const unsigned char kZeroKey[32] = {};
  if (EVP_CipherInit_ex2(d.ctx, nullptr, kZeroKey, nullptr, enc, nullptr) != 1) dropContext(d);
  kest::wipe(d.key, sizeof d.key, 0);
  d.keyLen = 0;
}

int transformBlock(int enc, int algorithm, const unsigned char* key, int keyLen,
                   const unsigned char* iv, int ivLen, const unsigned char* in, int inLen,
                   unsigned char* out, int* outLen) {
  if (algorithm != KEST_PROV_ALG_AES_ECB_TEXT && algorithm != KEST_PROV_ALG_AES_ECB) return 1;
  if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr) return 1;
  if (iv != nullptr || ivLen != 0 || inLen != kBlock) return 1;
  if (keyLen != 16 && keyLen != 24 && keyLen != 32) return 1;

  // The thread-local address is taken once; without the empty asm statement the compiler
  // repeats the look-up (a __tls_get_addr call in a shared object) at every member access.
  DirectionContext* context = &t_contexts[enc];
  __asm__("" : "+r"(context));
  EVP_CIPHER_CTX* ctx = forKey(*context, key, keyLen, enc);
  if (ctx == nullptr) return 1;
  // Straight into out: no second copy of the block to wipe. A failure here (not one of the
  // refused inputs above) zeroes whatever OpenSSL may have written.
  int n = 0;
  const int updated = enc != 0 ? EVP_EncryptUpdate(ctx, out, &n, in, kBlock)
                               : EVP_DecryptUpdate(ctx, out, &n, in, kBlock);
  if (updated != 1 || n != kBlock) {
    kest::wipe(out, kBlock, 0);
    forget(*context, enc);
    return 1;
  }
  *outLen = kBlock;
  return 0;
}

}  // namespace

extern "C" int symEncrypt(int algorithm, const unsigned char* key, int keyLen,
                          const unsigned char* iv, int ivLen, const unsigned char* in, int inLen,
                          unsigned char* out, int* outLen) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_SYM_ENCRYPT)) return 1;
  return transformBlock(1, algorithm, key, keyLen, iv, ivLen, in, inLen, out, outLen);
}

extern "C" int symDecrypt(int algorithm, const unsigned char* key, int keyLen,
                          const unsigned char* iv, int ivLen, const unsigned char* in, int inLen,
                          unsigned char* out, int* outLen) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_SYM_DECRYPT)) return 1;
  return transformBlock(0, algorithm, key, keyLen, iv, ivLen, in, inLen, out, outLen);
}

extern "C" void symForgetKeys(void) {
  for (int enc = 0; enc < 2; ++enc) forget(t_contexts[enc], enc);
}
