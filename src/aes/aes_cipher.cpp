// SPDX-License-Identifier: Apache-2.0
// The exported methods of KestAESCipher: set-up, choice of key, one block transform.
//   encrypt/decrypt:                  the default key, built into a local buffer per call;
//   encryptEx/decryptEx:              the dynamic key, copied under the read lock, then used
//                                     with no lock held;
//   encryptEx/decryptEx + passphrase: a key derived for the call (not cached).
// Thread-safe. Wipes: every local key copy and derived key. The decrypting transforms wipe
// their own working plaintext; the passphrase decryptions return the transform's result
// as it is, so they hold no second copy to wipe.
#include <KestCipher.h>

#include "aes/default_key.h"
#include "aes/key_state.h"
#include "secret_array.h"

namespace {

// Owner of the array generateDynamicKeyFromPassphrase returns.
using DerivedKey = kest::WipedArray<const unsigned char>;

}  // namespace

KestAESCipher::KestAESCipher() {
  initSECLogLock();
  getDynamicKey();
}

KestAESCipher::~KestAESCipher() = default;

KestAESCipher& KestAESCipher::operator=(const KestAESCipher& /*other*/) = default;

// --- default key ---

void KestAESCipher::encrypt(const std::string& plaintext, std::vector<char>& cipherVector) {
  initSECLogLock();
  kest::KeyBuffer key;
  kest::buildDefaultKey(key.data());
  encryptVectorInternal(plaintext, cipherVector, key.data());
}

std::string KestAESCipher::encrypt(const std::string& plaintext) {
  initSECLogLock();
  kest::KeyBuffer key;
  kest::buildDefaultKey(key.data());
  return encryptInternal(plaintext, key.data());
}

std::string KestAESCipher::decrypt(const std::vector<char>& cipherVector) {
  initSECLogLock();
  kest::KeyBuffer key;
  kest::buildDefaultKey(key.data());
  return decryptVectorInternal(cipherVector, key.data());
}

std::string KestAESCipher::decrypt(const std::string& cipherText) {
  initSECLogLock();
  kest::KeyBuffer key;
  kest::buildDefaultKey(key.data());
  return decryptInternal(cipherText, key.data());
}

// --- dynamic key ---
// When the key-state lock cannot be taken for reading there is no key to use: the result is
// the empty one.

void KestAESCipher::encryptEx(const std::string& plaintext, std::vector<char>& cipherVector) {
  initSECLogLock();
  getDynamicKey();
  kest::KeyBuffer key;
  if (!kest::copyDynamicKey(key.data())) {
    cipherVector.clear();
    return;
  }
  encryptVectorInternal(plaintext, cipherVector, key.data());
}

std::string KestAESCipher::encryptEx(const std::string& plaintext) {
  initSECLogLock();
  getDynamicKey();
  kest::KeyBuffer key;
  if (!kest::copyDynamicKey(key.data())) return std::string();
  return encryptInternal(plaintext, key.data());
}

std::string KestAESCipher::decryptEx(const std::string& cipherText) {
  initSECLogLock();
  getDynamicKey();
  kest::KeyBuffer key;
  if (!kest::copyDynamicKey(key.data())) return std::string();
  return decryptInternal(cipherText, key.data());
}

std::string KestAESCipher::decryptEx(const std::vector<char>& cipherVector) {
  initSECLogLock();
  getDynamicKey();
  kest::KeyBuffer key;
  if (!kest::copyDynamicKey(key.data())) return std::string();
  return decryptVectorInternal(cipherVector, key.data());
}

// --- passphrase-derived key ---
// An empty passphrase returns at once: no set-up, no derivation. The vector overload then
// empties the caller's vector, as every other vector-producing method does.

void KestAESCipher::encryptEx(const std::string& plaintext, std::vector<char>& cipherVector,
                              const std::string& passphrase, int /*unused*/) {
  if (passphrase.empty()) {
    cipherVector.clear();
    return;
  }
  initSECLogLock();
  DerivedKey key(generateDynamicKeyFromPassphrase(passphrase), kest::KeyBuffer::kSize);
  encryptVectorInternal(plaintext, cipherVector, key.get());
}

std::string KestAESCipher::encryptEx(const std::string& plaintext, const std::string& passphrase,
                                     int /*unused*/) {
  if (passphrase.empty()) return std::string();
  initSECLogLock();
  DerivedKey key(generateDynamicKeyFromPassphrase(passphrase), kest::KeyBuffer::kSize);
  return encryptInternal(plaintext, key.get());
}

std::string KestAESCipher::decryptEx(const std::string& cipherText, const std::string& passphrase,
                                     int /*unused*/) {
  if (passphrase.empty()) return std::string();
  initSECLogLock();
  DerivedKey key(generateDynamicKeyFromPassphrase(passphrase), kest::KeyBuffer::kSize);
  return decryptInternal(cipherText, key.get());
}

std::string KestAESCipher::decryptEx(const std::vector<char>& cipherVector,
                                     const std::string& passphrase, int /*unused*/) {
  if (passphrase.empty()) return std::string();
  initSECLogLock();
  DerivedKey key(generateDynamicKeyFromPassphrase(passphrase), kest::KeyBuffer::kSize);
  return decryptVectorInternal(cipherVector, key.get());
}
