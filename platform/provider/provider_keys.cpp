// SPDX-License-Identifier: Apache-2.0
// Key objects and SubjectPublicKeyInfo: keyObjectNew, keyObjectCopyPublic, keyObjectFree,
// publicKeyInfoCreate, publicKeyInfoEncode, publicKeyInfoFreeEncoding, publicKeyInfoFree.
//
// Thread-safe: a source key object is only read; every call into OpenSSL passes the fork gate
// (provider_fork.h). keyObjectFree cleanses the private key (as EVP_PKEY_free does). Nothing else
// here handles secrets: only public keys are encoded.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <new>

#include "KestCryptoProvider.h"
#include "provider_fork.h"
#include "provider_handles.h"
#include "provider_hooks.h"

namespace {

struct OpensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

}  // namespace

extern "C" KestProvKeyObject* keyObjectNew(void) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_KEY_OBJECT_NEW)) return nullptr;
  return new (std::nothrow) KestProvKeyObject{nullptr};
}

extern "C" int keyObjectCopyPublic(const KestProvKeyObject* source,
                                   KestProvKeyObject* destination) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_KEY_COPY_PUBLIC)) return 1;
  const kest_prov::OpenSslCall call;
  if (source == nullptr || destination == nullptr || source->pkey == nullptr) return 1;
  // A round trip through SubjectPublicKeyInfo DER leaves the private half behind.
  unsigned char* der = nullptr;
  const int derLen = i2d_PUBKEY(source->pkey, &der);
  std::unique_ptr<unsigned char, OpensslFree> derOwner(der);
  if (derLen <= 0) return 1;
  const unsigned char* p = der;
  EVP_PKEY* publicKey = d2i_PUBKEY(nullptr, &p, derLen);
  if (publicKey == nullptr) return 1;
  EVP_PKEY_free(destination->pkey);  // also right when source == destination: already copied
  destination->pkey = publicKey;
  return 0;
}

extern "C" void keyObjectFree(KestProvKeyObject* key) {
  const kest_prov::OpenSslCall call;
  if (key == nullptr) return;
  EVP_PKEY_free(key->pkey);
  delete key;
}

extern "C" KestProvPublicKeyInfo* publicKeyInfoCreate(const KestProvKeyObject* key) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PUBKEY_INFO_CREATE)) return nullptr;
  const kest_prov::OpenSslCall call;
  if (key == nullptr || key->pkey == nullptr) return nullptr;
  // X509_PUBKEY_set makes the X509_PUBKEY itself (replacing what `pub` held) and takes a
  // reference on the key.
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, key->pkey) != 1) {
    X509_PUBKEY_free(pub);
    return nullptr;
  }
  auto* info = new (std::nothrow) KestProvPublicKeyInfo{pub};
  if (info == nullptr) X509_PUBKEY_free(pub);
  return info;
}

extern "C" unsigned char* publicKeyInfoEncode(const KestProvPublicKeyInfo* info, int* length) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PUBKEY_INFO_ENCODE)) return nullptr;
  const kest_prov::OpenSslCall call;
  if (info == nullptr || info->pub == nullptr || length == nullptr) return nullptr;
  unsigned char* der = nullptr;  // OPENSSL_malloc'd by i2d; kept by the caller, or released
  const int derLen = i2d_X509_PUBKEY(info->pub, &der);
  if (derLen <= 0) {
    OPENSSL_free(der);
    return nullptr;
  }
  *length = derLen;
  return der;
}

extern "C" void publicKeyInfoFreeEncoding(unsigned char* der) {
  OPENSSL_free(der);  // public key bytes: nothing to cleanse
}

extern "C" void publicKeyInfoFree(KestProvPublicKeyInfo* info) {
  const kest_prov::OpenSslCall call;
  if (info == nullptr) return;
  X509_PUBKEY_free(info->pub);
  delete info;
}
