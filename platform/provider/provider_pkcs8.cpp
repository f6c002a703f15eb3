// SPDX-License-Identifier: Apache-2.0
// pemDecode, pkcs8DecryptKey, pkcs8ExtractKey and their release functions: an RSA private key
// read from encrypted PKCS #8 PEM text.
//
// Stateless; thread-safe; each call passes the fork gate (provider_fork.h). The password is only
// passed to OpenSSL, never copied. OpenSSL cleanses its decrypted copy of the key, and pkcs8FreeKey
// / keyObjectFree cleanse what the handles hold.
//
// The RSA key is read from the PKCS #8 structure with d2i_RSAPrivateKey, straight into big
// numbers that are cleansed when freed. EVP_PKCS82PKEY would run OpenSSL 3's decoders, which
// copy the key's DER, with p and q in it, into buffers they free without cleansing; on a
// thread whose malloc arena then stays idle (a pool's worker) those blocks can reach a core.
// d2i_RSAPrivateKey is deprecated in OpenSSL 3 (in favour of the decoders), hence the macro.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "KestCryptoProvider.h"
#include "provider_fork.h"
#include "provider_handles.h"
#include "provider_hooks.h"

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};

// A PEM block with encryption headers would need a password just to be read; refusing it
// keeps OpenSSL from prompting on the terminal.
int refusePassword(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) {
  return -1;
}

}  // namespace

extern "C" KestProvEncryptedKey* pemDecode(const char* pemText, int objectType,
                                           const unsigned char* /*password*/, int /*passwordLen*/) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PEM_DECODE)) return nullptr;
  const kest_prov::OpenSslCall call;
  if (pemText == nullptr || objectType != KEST_PROV_OBJECT_ENCRYPTED_PKCS8_PEM) return nullptr;
  const size_t textLen = std::strlen(pemText);
  if (textLen > static_cast<size_t>(INT_MAX)) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pemText, static_cast<int>(textLen)));
  if (!bio) return nullptr;
  // Reads the first "ENCRYPTED PRIVATE KEY" block; blocks of any other type are skipped.
  X509_SIG* sig = PEM_read_bio_PKCS8(bio.get(), nullptr, refusePassword, nullptr);
  if (sig == nullptr) return nullptr;
  auto* handle = new (std::nothrow) KestProvEncryptedKey{sig};
  if (handle == nullptr) X509_SIG_free(sig);
  return handle;
}

extern "C" int pkcs8DecryptKey(const KestProvEncryptedKey* encryptedKey,
                               const unsigned char* password, int passwordLen,
                               KestProvPrivateKeyInfo** keyInfo) {
  const kest_prov::OpenSslCall call;
  // Cleared first so that every failure, an injected one included, leaves it null.
  if (keyInfo != nullptr) *keyInfo = nullptr;
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PKCS8_DECRYPT)) return 1;
  if (keyInfo == nullptr || encryptedKey == nullptr || encryptedKey->sig == nullptr) return 1;
  if (passwordLen < 0 || (password == nullptr && passwordLen > 0)) return 1;
  // A zero-length password goes to OpenSSL as an empty string, never as null.
  const char* pass = passwordLen > 0 ? reinterpret_cast<const char*>(password) : "";
  PKCS8_PRIV_KEY_INFO* p8 = PKCS8_decrypt(encryptedKey->sig, pass, passwordLen);
  if (p8 == nullptr) return 1;
  auto* handle = new (std::nothrow) KestProvPrivateKeyInfo{p8};
  if (handle == nullptr) {
    PKCS8_PRIV_KEY_INFO_free(p8);
    return 1;
  }
  *keyInfo = handle;
  return 0;
}

extern "C" KestProvKeyObject* pkcs8ExtractKey(const KestProvPrivateKeyInfo* keyInfo) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PKCS8_EXTRACT)) return nullptr;
  const kest_prov::OpenSslCall call;
  if (keyInfo == nullptr || keyInfo->p8 == nullptr) return nullptr;
  const unsigned char* der = nullptr;
  int derLen = 0;
  const X509_ALGOR* algorithm = nullptr;
  if (PKCS8_pkey_get0(nullptr, &der, &derLen, &algorithm, keyInfo->p8) != 1) return nullptr;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  // Plain RSA only: an RSA-PSS key is another key type and is refused.
  if (OBJ_obj2nid(oid) != NID_rsaEncryption) return nullptr;
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &der, derLen);
  if (rsa == nullptr) return nullptr;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new());
  if (!pkey || EVP_PKEY_assign_RSA(pkey.get(), rsa) != 1) {
    RSA_free(rsa);  // cleanses the private values
    return nullptr;
  }
  auto* key = new (std::nothrow) KestProvKeyObject{pkey.get()};
  if (key != nullptr) (void)pkey.release();  // key owns it now
  return key;
}

extern "C" void pkcs8FreeKey(KestProvPrivateKeyInfo* keyInfo) {
  const kest_prov::OpenSslCall call;
  if (keyInfo == nullptr) return;
  PKCS8_PRIV_KEY_INFO_free(keyInfo->p8);  // cleanses the private key bytes
  delete keyInfo;
}

extern "C" void pkcs8FreeEncryptedKey(KestProvEncryptedKey* encryptedKey) {
  const kest_prov::OpenSslCall call;
  if (encryptedKey == nullptr) return;
  X509_SIG_free(encryptedKey->sig);
  delete encryptedKey;
}
