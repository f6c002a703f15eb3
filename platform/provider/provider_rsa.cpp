// SPDX-License-Identifier: Apache-2.0
// publicKeyEncrypt / privateKeyDecrypt: RSA-OAEP with SHA-1, MGF1-SHA-1 and an empty label.
//
// Thread-safe: the key object is only read and each call makes its own EVP_PKEY_CTX, so one
// key serves many threads at once; each call passes the fork gate (provider_fork.h). Decryption
// writes straight into the caller's buffer, so no plaintext copy is left here; OpenSSL cleanses its
// own padded copy.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "KestCryptoProvider.h"
#include "provider_fork.h"
#include "provider_handles.h"
#include "provider_hooks.h"

namespace {

constexpr size_t kMaxOutput = KEST_PROV_RSA_MAX_OUTPUT;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

using PkeyOperation = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

PkeyCtxPtr oaepContext(EVP_PKEY* pkey, bool encrypt) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return nullptr;
  const int initialised =
      encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (initialised != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return nullptr;
  }
  return ctx;
}

int oaepTransform(bool encrypt, const KestProvKeyObject* key, const unsigned char* data, int length,
                  int option, unsigned char* out, int* outLen) {
  if (key == nullptr || key->pkey == nullptr || data == nullptr || length <= 0 || out == nullptr ||
      outLen == nullptr) {
    return 1;
  }
  if (option != KEST_PROV_RSA_OAEP_SHA1) return 1;
  EVP_PKEY* pkey = key->pkey;
  if (EVP_PKEY_is_a(pkey, "RSA") != 1) return 1;
  const int modulusLen = EVP_PKEY_get_size(pkey);
  if (modulusLen <= 0 || static_cast<size_t>(modulusLen) > kMaxOutput) return 1;
  // A ciphertext is exactly as long as the modulus. OpenSSL would also take a shorter one
  // as the same number, which would let one ciphertext have several encodings.
  if (!encrypt && length != modulusLen) return 1;

  PkeyCtxPtr ctx = oaepContext(pkey, encrypt);
  if (!ctx) return 1;
  const PkeyOperation operation = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
  const size_t inLen = static_cast<size_t>(length);
  size_t needed = 0;
  if (operation(ctx.get(), nullptr, &needed, data, inLen) != 1 || needed > kMaxOutput) return 1;
  // OpenSSL refuses rather than writes past outSize, and refuses input too long for the key.
  size_t outSize = kMaxOutput;
  if (operation(ctx.get(), out, &outSize, data, inLen) != 1 || outSize > kMaxOutput) return 1;
  *outLen = static_cast<int>(outSize);
  return 0;
}

}  // namespace

extern "C" int publicKeyEncrypt(const KestProvKeyObject* key, const unsigned char* data, int length,
                                int option, unsigned char* out, int* outLen) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PUBLIC_ENCRYPT)) return 1;
  const kest_prov::OpenSslCall call;
  return oaepTransform(true, key, data, length, option, out, outLen);
}

extern "C" int privateKeyDecrypt(const KestProvKeyObject* key, const unsigned char* data,
                                 int length, int option, unsigned char* out, int* outLen) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PRIVATE_DECRYPT)) return 1;
  const kest_prov::OpenSslCall call;
  return oaepTransform(false, key, data, length, option, out, outLen);
}
