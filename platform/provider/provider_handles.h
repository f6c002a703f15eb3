// SPDX-License-Identifier: Apache-2.0
// Internal to the provider: the OpenSSL objects behind the opaque handles of
// KestCryptoProvider.h. Each handle owns its object; its release function frees both.
#ifndef KEST_PROVIDER_HANDLES_H
#define KEST_PROVIDER_HANDLES_H

#include <openssl/evp.h>
#include <openssl/x509.h>

struct KestProvEncryptedKey {
  X509_SIG* sig;
};

struct KestProvPrivateKeyInfo {
  PKCS8_PRIV_KEY_INFO* p8;
};

// pkey is null for an empty key object. Only read once made, so many threads may share it.
struct KestProvKeyObject {
  EVP_PKEY* pkey;
};

struct KestProvPublicKeyInfo {
  X509_PUBKEY* pub;
};

#endif  // KEST_PROVIDER_HANDLES_H
