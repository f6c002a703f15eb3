// SPDX-License-Identifier: Apache-2.0
// The exported methods of KestAESCipher: set-up, choice of key, one block transform.
//   encrypt/decrypt:                  the default key, built into a local buffer per call, on
//                                     its kept schedule;
//   encryptEx/decryptEx:              the dynamic key, copied under the read lock, and a use
//                                     of its kept schedule taken there, then used with no lock
//                                     held;
//   encryptEx/decryptEx + passphrase: a key derived for the call (not cached), scheduled by
//                                     the call.
// Thread-safe. Wipes: every local key copy and derived key. The decrypting
// transforms wipe their own working plaintext; the passphrase decryptions return the
// transform's result as it is, so they hold no second copy to wipe.
#include <KestCipher.h>

#include "aes/block_transforms.h"
#include "aes/default_key.h"
#include "aes/key_state.h"
#include "secret_array.h"

namespace {

// Owner of the array generateDynamicKeyFromPassphrase returns.
using DerivedKey = kest::WipedArray<const unsigned char>;

// The default key in a local buffer, with its kept schedule for one direction.
class DefaultKey {
 public:
  explicit DefaultKey(int direction) {
    kest::buildDefaultKey(key_.data());
    schedule_ = kest::defaultKeySchedule(direction, key_.data());
  }
  kest::BlockKey blockKey() const { return kest::BlockKey{key_.data(), 16, schedule_}; }

 private:
  kest::KeyBuffer key_;
  const KestProvAesSchedule* schedule_;
};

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
  const DefaultKey key(KEST_PROV_AES_ENCRYPT);
  kest::encryptVector(plaintext, cipherVector, key.blockKey());
}

std::string KestAESCipher::encrypt(const std::string& plaintext) {
  initSECLogLock();
  const DefaultKey key(KEST_PROV_AES_ENCRYPT);
  return kest::encryptText(plaintext, key.blockKey());
}

std::string KestAESCipher::decrypt(const std::vector<char>& cipherVector) {
  initSECLogLock();
  const DefaultKey key(KEST_PROV_AES_DECRYPT);
  return kest::decryptVector(cipherVector, key.blockKey());
}

std::string KestAESCipher::decrypt(const std::string& cipherText) {
  initSECLogLock();
  const DefaultKey key(KEST_PROV_AES_DECRYPT);
  return kest::decryptText(cipherText, key.blockKey());
}

// --- dynamic key ---
// When the key-state lock cannot be taken for reading there is no key to use: the result is
// the empty one.

void KestAESCipher::encryptEx(const std::string& plaintext, std::vector<char>& cipherVector) {
  initSECLogLock();
  getDynamicKey();
  const kest::DynamicKeyCopy key(KEST_PROV_AES_ENCRYPT);
  if (!key.ok()) {
    cipherVector.clear();
    return;
  }
  kest::encryptVector(plaintext, cipherVector, key.blockKey());
}

std::string KestAESCipher::encryptEx(const std::string& plaintext) {
  initSECLogLock();
  getDynamicKey();
  const kest::DynamicKeyCopy key(KEST_PROV_AES_ENCRYPT);
  if (!key.ok()) return std::string();
  return kest::encryptText(plaintext, key.blockKey());
}

std::string KestAESCipher::decryptEx(const std::string& cipherText) {
  initSECLogLock();
  getDynamicKey();
  const kest::DynamicKeyCopy key(KEST_PROV_AES_DECRYPT);
  if (!key.ok()) return std::string();
  return kest::decryptText(cipherText, key.blockKey());
}

std::string KestAESCipher::decryptEx(const std::vector<char>& cipherVector) {
  initSECLogLock();
  getDynamicKey();
  const kest::DynamicKeyCopy key(KEST_PROV_AES_DECRYPT);
  if (!key.ok()) return std::string();
  return kest::decryptVector(cipherVector, key.blockKey());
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
