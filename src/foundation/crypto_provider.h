// SPDX-License-Identifier: Apache-2.0
// The library's seam to the crypto provider: the provider interface, the values the library
// passes, and RAII owners for provider handles.
#ifndef KEST_FOUNDATION_CRYPTO_PROVIDER_H
#define KEST_FOUNDATION_CRYPTO_PROVIDER_H

#include <KestCryptoProvider.h>

#include <memory>

namespace kest {

constexpr int kAlgCipherText = KEST_PROV_ALG_AES_ECB_TEXT;   // 0x20012: cipher text paths
constexpr int kAlgCipherVector = KEST_PROV_ALG_AES_ECB;      // 0x12: cipher vector paths
constexpr int kPbkdfScheme = KEST_PROV_PBKDF_SCHEME_PBKDF2;  // 47
constexpr int kPbkdfPrf = KEST_PROV_PBKDF_PRF_HMAC_SHA256;   // 1
constexpr int kPbkdfIterations = 2048;
constexpr int kAesKeyLength = 16;
constexpr int kPemEncryptedPkcs8 = KEST_PROV_OBJECT_ENCRYPTED_PKCS8_PEM;  // 6
constexpr int kRsaOption = KEST_PROV_RSA_OAEP_SHA1;                       // 0
constexpr int kRsaBufferSize = KEST_PROV_RSA_MAX_OUTPUT;                  // 4096

struct EncryptedKeyFree {
  void operator()(KestProvEncryptedKey* p) const { pkcs8FreeEncryptedKey(p); }
};
struct PrivateKeyInfoFree {
  void operator()(KestProvPrivateKeyInfo* p) const { pkcs8FreeKey(p); }
};
struct KeyObjectFree {
  void operator()(KestProvKeyObject* p) const { keyObjectFree(p); }
};
struct PublicKeyInfoFree {
  void operator()(KestProvPublicKeyInfo* p) const { publicKeyInfoFree(p); }
};
struct PublicKeyDerFree {
  void operator()(unsigned char* p) const { publicKeyInfoFreeEncoding(p); }
};

using EncryptedKeyPtr = std::unique_ptr<KestProvEncryptedKey, EncryptedKeyFree>;
using PrivateKeyInfoPtr = std::unique_ptr<KestProvPrivateKeyInfo, PrivateKeyInfoFree>;
using KeyObjectPtr = std::unique_ptr<KestProvKeyObject, KeyObjectFree>;
using PublicKeyInfoPtr = std::unique_ptr<KestProvPublicKeyInfo, PublicKeyInfoFree>;
using PublicKeyDerPtr = std::unique_ptr<unsigned char, PublicKeyDerFree>;

}  // namespace kest

#endif  // KEST_FOUNDATION_CRYPTO_PROVIDER_H
