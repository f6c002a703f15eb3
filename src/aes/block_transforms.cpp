// SPDX-License-Identifier: Apache-2.0
// The four block transforms of KestAESCipher: plaintext to cipher text or cipher vector and
// back. The members take a 16-byte key chosen by the caller and schedule it for the call; the
// kest:: forms take a BlockKey, which may carry a kept schedule. Stateless; thread-safe; take no
// lock. Wipes: the working plaintext of both decrypting transforms (StringWipeGuard) on every
// failure exit and when an exception passes; on success that string itself is returned, so the
// plaintext exists once. A provider failure gives an empty result on all four paths.
#include "aes/block_transforms.h"

#include <KestCipher.h>

#include "foundation/cipher_text.h"
#include "foundation/crypto_provider.h"
#include "foundation/hex_codec.h"
#include "string_wipe_guard.h"

namespace kest {
namespace {

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

BlockKey scheduledPerCall(const unsigned char* key) {
  return BlockKey{key, kAesKeyLength, nullptr};
}

}  // namespace

std::string encryptText(const std::string& plaintext, const BlockKey& key) {
  std::string text;
  if (plaintext.empty()) return text;
  encryptToCipherText(bytesOf(plaintext), plaintext.size(), key, text);
  return text;
}

std::string decryptText(const std::string& cipherText, const BlockKey& key) {
  if (cipherText.empty() || !isAcceptedCipherText(cipherText[0], cipherText.size())) {
    return std::string();
  }
  std::string plain;
  StringWipeGuard wipe(&plain);
  if (!decryptCipherTextGroups(cipherText.data(), cipherText.size() / kBlockChars, key, plain)) {
    return std::string();
  }
  stripZeroFill(plain);
  wipe.handOver();
  return plain;
}

void encryptVector(const std::string& plaintext, std::vector<char>& vector, const BlockKey& key) {
  vector.clear();
  if (plaintext.empty()) return;
  encryptToCipherVector(bytesOf(plaintext), plaintext.size(), key, vector);
}

std::string decryptVector(const std::vector<char>& vector, const BlockKey& key) {
  std::string plain;
  StringWipeGuard wipe(&plain);
  if (vector.empty() || vector.size() % kBlockBytes != 0) return std::string();
  if (!decryptCipherVectorBlocks(vector.data(), vector.size() / kBlockBytes, key, plain)) {
    return std::string();
  }
  stripZeroFill(plain);
  wipe.handOver();
  return plain;
}

}  // namespace kest

std::string KestAESCipher::encryptInternal(const std::string& plaintext, const unsigned char* key) {
  return kest::encryptText(plaintext, kest::scheduledPerCall(key));
}

std::string KestAESCipher::decryptInternal(const std::string& cipherText,
                                           const unsigned char* key) {
  return kest::decryptText(cipherText, kest::scheduledPerCall(key));
}

void KestAESCipher::encryptVectorInternal(const std::string& plaintext,
                                          std::vector<char>& cipherVector,
                                          const unsigned char* key) {
  kest::encryptVector(plaintext, cipherVector, kest::scheduledPerCall(key));
}

std::string KestAESCipher::decryptVectorInternal(const std::vector<char>& cipherVector,
                                                 const unsigned char* key) {
  return kest::decryptVector(cipherVector, kest::scheduledPerCall(key));
}
