// SPDX-License-Identifier: Apache-2.0
// KestRSACipher: each method forwards its arguments unchanged to the key store, obtaining it
// (creating it, not loading it) when the operation uses the key. Thread-safe.
#include <KestCipher.h>

#include "rsa/rsa_key_store.h"

// Exposes RSA operations, and AES under a plain or RSA-wrapped key, without holding key material
// itself. Calls that need the installation's key go through the shared store, which loads it on
// first use. Arrays handed back through an out pointer belong to the caller until passed to a free
// method here.
int KestRSACipher::getRSAPublicKey(char** key, int& length) {
  return KestRSAKeyStore::instance()->copyPublicKey(key, length);
}

int KestRSACipher::encryptWithRSAPubKey(const char* in, int inLen, char** out, int& outLen) {
  return KestRSAKeyStore::instance()->publicEncrypt(in, inLen, out, outLen);
}

int KestRSACipher::decryptWithRSAPrivateKey(const char* in, int inLen, char** out, int& outLen) {
  return KestRSAKeyStore::instance()->privateDecrypt(in, inLen, out, outLen);
}

// Needs no store instance, since the caller supplies the key.
std::string KestRSACipher::encryptAES(const char* data, int dataLen, const char* key, int keyLen) {
  return KestRSAKeyStore::aesEncrypt(data, dataLen, key, keyLen);
}

// A failed unwrap yields an empty string, not a result code.
std::string KestRSACipher::encryptAESWithPubKey(const char* data, int dataLen,
                                                const char* wrappedKey, int wrappedKeyLen) {
  return KestRSAKeyStore::instance()->aesEncryptWithWrappedKey(data, dataLen, wrappedKey,
                                                               wrappedKeyLen);
}

// Ends in delete[], matching the new[] behind each returned array; null is harmless.
void KestRSACipher::freeRSACipherText(const char* p) {
  KestRSAKeyStore::releaseBuffer(p);
}

void KestRSACipher::freeRSAPlainText(const char* p) {
  KestRSAKeyStore::releaseBuffer(p);
}

void KestRSACipher::freeRSAPublicKey(const char* p) {
  KestRSAKeyStore::releaseBuffer(p);
}

KestRSACipher& KestRSACipher::operator=(const KestRSACipher& /*other*/) = default;
