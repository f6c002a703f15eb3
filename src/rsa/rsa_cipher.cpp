// KestRSACipher: each method obtains the key store (creating it, not loading it) and forwards
// its arguments unchanged. Thread-safe.
#include <KestCipher.h>

#include "rsa/rsa_key_store.h"

int KestRSACipher::getRSAPublicKey(char** key, int& length) {
  return KestRSAKeyStore::instance()->copyPublicKey(key, length);
}

int KestRSACipher::encryptWithRSAPubKey(const char* in, int inLen, char** out, int& outLen) {
  return KestRSAKeyStore::instance()->publicEncrypt(in, inLen, out, outLen);
}

int KestRSACipher::decryptWithRSAPrivateKey(const char* in, int inLen, char** out, int& outLen) {
  return KestRSAKeyStore::instance()->privateDecrypt(in, inLen, out, outLen);
}

std::string KestRSACipher::encryptAES(const char* data, int dataLen, const char* key, int keyLen) {
  return KestRSAKeyStore::instance()->aesEncrypt(data, dataLen, key, keyLen);
}

std::string KestRSACipher::encryptAESWithPubKey(const char* data, int dataLen,
                                                const char* wrappedKey, int wrappedKeyLen) {
  return KestRSAKeyStore::instance()->aesEncryptWithWrappedKey(data, dataLen, wrappedKey,
                                                               wrappedKeyLen);
}

void KestRSACipher::freeRSACipherText(const char* p) {
  KestRSAKeyStore::instance()->releaseBuffer(p);
}

void KestRSACipher::freeRSAPlainText(const char* p) {
  KestRSAKeyStore::instance()->releaseBuffer(p);
}

void KestRSACipher::freeRSAPublicKey(const char* p) {
  KestRSAKeyStore::instance()->releaseBuffer(p);
}

KestRSACipher& KestRSACipher::operator=(const KestRSACipher& /*other*/) {
  return *this;
}
