// SPDX-License-Identifier: Apache-2.0
// KestRSACipher: each method forwards its arguments unchanged to the key store, obtaining it
// (creating it, not loading it) when the operation uses the key. Thread-safe. Each private-key
// operation is followed by a scrub of the stack it used (stack_scrub.h): the provider's spills
// and the registers a lazily bound call saved there would otherwise stay on an idle thread. Then
// the vector registers are cleared (RegisterHygiene, on entry and on exit, after the scrub): the
// big-number code leaves the private key's values in them, which the host's next lazily bound
// call would save on its stack.
#include <KestCipher.h>

#include "foundation/register_hygiene.h"
#include "rsa/rsa_key_store.h"
#include "stack_scrub.h"

// Without a store (its creation lock could not be taken) an operation fails as a load that
// cannot take its lock does: the key material cannot be prepared.
int KestRSACipher::getRSAPublicKey(char** key, int& length) {
  KestRSAKeyStore* store = KestRSAKeyStore::instance();
  if (store == nullptr) return kest::kRsaPublicKeyUnusable;
  return store->copyPublicKey(key, length);
}

int KestRSACipher::encryptWithRSAPubKey(const char* in, int inLen, char** out, int& outLen) {
  KestRSAKeyStore* store = KestRSAKeyStore::instance();
  if (store == nullptr) return kest::kRsaPublicKeyUnusable;
  return store->publicEncrypt(in, inLen, out, outLen);
}

int KestRSACipher::decryptWithRSAPrivateKey(const char* in, int inLen, char** out, int& outLen) {
  const kest::RegisterHygiene registers;
  KestRSAKeyStore* store = KestRSAKeyStore::instance();
  if (store == nullptr) return kest::kRsaPublicKeyUnusable;
  const int result = store->privateDecrypt(in, inLen, out, outLen);
  kest::scrubStack();
  return result;
}

// Needs no store instance, since the caller supplies the key.
std::string KestRSACipher::encryptAES(const char* data, int dataLen, const char* key, int keyLen) {
  return KestRSAKeyStore::aesEncrypt(data, dataLen, key, keyLen);
}

std::string KestRSACipher::encryptAESWithPubKey(const char* data, int dataLen,
                                                const char* wrappedKey, int wrappedKeyLen) {
  const kest::RegisterHygiene registers;
  KestRSAKeyStore* store = KestRSAKeyStore::instance();
  if (store == nullptr) return std::string();
  std::string text = store->aesEncryptWithWrappedKey(data, dataLen, wrappedKey, wrappedKeyLen);
  kest::scrubStack();
  return text;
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
