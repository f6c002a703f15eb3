// symEncrypt / symDecrypt: AES-ECB on one 16-byte block.
//
// Each thread keeps one OpenSSL context per direction, initialised for the last key it saw,
// so a run of blocks under one key costs one EVP_CipherUpdate each and no allocation. The
// cached key copy and schedule are cleansed when the key changes (re-initialisation overwrites
// the schedule) and when the thread ends.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "KestCryptoProvider.h"
#include "provider_hooks.h"

namespace {

constexpr int kBlock = 16;

const EVP_CIPHER* cipherForKeyLength(int keyLen) {
  // Fetched once per process; never released (they live as long as libcrypto).
  static const EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static const EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr);
  static const EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  switch (keyLen) {
    case 16: return aes128;
    case 24: return aes192;
    case 32: return aes256;
    default: return nullptr;
  }
}

class DirectionContext {
 public:
  DirectionContext() = default;
  DirectionContext(const DirectionContext&) = delete;
  DirectionContext& operator=(const DirectionContext&) = delete;
  ~DirectionContext() {
    EVP_CIPHER_CTX_free(ctx_);  // cleanses the key schedule
    OPENSSL_cleanse(key_, sizeof key_);
  }

  // The context set up for key, or null when OpenSSL refuses.
  EVP_CIPHER_CTX* forKey(const EVP_CIPHER* cipher, const unsigned char* key, int keyLen, int enc) {
    if (ctx_ == nullptr && (ctx_ = EVP_CIPHER_CTX_new()) == nullptr) return nullptr;
    if (keyLen_ == keyLen && std::memcmp(key_, key, static_cast<size_t>(keyLen)) == 0) return ctx_;
    keyLen_ = 0;
    if (EVP_CipherInit_ex2(ctx_, cipher, key, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
      return nullptr;
    }
    std::memcpy(key_, key, static_cast<size_t>(keyLen));
    keyLen_ = keyLen;
    return ctx_;
  }

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  unsigned char key_[32] = {};
  int keyLen_ = 0;
};

int transformBlock(int enc, int algorithm, const unsigned char* key, int keyLen,
                   const unsigned char* iv, int ivLen, const unsigned char* in, int inLen,
                   unsigned char* out, int* outLen) {
  if (algorithm != KEST_PROV_ALG_AES_ECB_TEXT && algorithm != KEST_PROV_ALG_AES_ECB) return 1;
  if (key == nullptr || in == nullptr || out == nullptr || outLen == nullptr) return 1;
  if (iv != nullptr || ivLen != 0 || inLen != kBlock) return 1;
  const EVP_CIPHER* cipher = cipherForKeyLength(keyLen);
  if (cipher == nullptr) return 1;

  thread_local DirectionContext contexts[2];
  EVP_CIPHER_CTX* ctx = contexts[enc].forKey(cipher, key, keyLen, enc);
  if (ctx == nullptr) return 1;
  unsigned char block[kBlock];
  int n = 0;
  if (EVP_CipherUpdate(ctx, block, &n, in, kBlock) != 1 || n != kBlock) {
    OPENSSL_cleanse(block, sizeof block);
    return 1;
  }
  std::memcpy(out, block, kBlock);
  OPENSSL_cleanse(block, sizeof block);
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
