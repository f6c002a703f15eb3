// SPDX-License-Identifier: Apache-2.0
// The four block transforms of KestAESCipher: plaintext to cipher text or cipher vector and
// back, under a 16-byte key chosen by the caller. Stateless; thread-safe; take no lock.
// Wipes: the working plaintext of both decrypting transforms (StringWipeGuard) on every
// failure exit and when an exception passes; on success that string itself is returned, so the
// plaintext exists once. A provider failure gives an empty result on all four paths.
#include <KestCipher.h>

#include "aes/block_engine.h"
#include "foundation/cipher_text.h"
#include "foundation/crypto_provider.h"
#include "foundation/hex_codec.h"
#include "string_wipe_guard.h"

namespace {

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string KestAESCipher::encryptInternal(const std::string& plaintext, const unsigned char* key) {
  std::string text;
  if (plaintext.empty()) return text;
  kest::encryptToCipherText(bytesOf(plaintext), plaintext.size(), key, kest::kAesKeyLength, text);
  return text;
}

std::string KestAESCipher::decryptInternal(const std::string& cipherText,
                                           const unsigned char* key) {
  if (cipherText.empty() || !kest::isAcceptedCipherText(cipherText[0], cipherText.size())) {
    return std::string();
  }
  std::string plain;
  kest::StringWipeGuard wipe(&plain);
  if (!kest::decryptCipherTextGroups(cipherText.data(), cipherText.size() / kest::kBlockChars, key,
                                     plain)) {
    return std::string();
  }
  kest::stripZeroFill(plain);
  wipe.handOver();
  return plain;
}

void KestAESCipher::encryptVectorInternal(const std::string& plaintext,
                                          std::vector<char>& cipherVector,
                                          const unsigned char* key) {
  cipherVector.clear();
  if (plaintext.empty()) return;
  kest::encryptToCipherVector(bytesOf(plaintext), plaintext.size(), key, cipherVector);
}

std::string KestAESCipher::decryptVectorInternal(const std::vector<char>& cipherVector,
                                                 const unsigned char* key) {
  std::string plain;
  kest::StringWipeGuard wipe(&plain);
  if (cipherVector.empty() || cipherVector.size() % kest::kBlockBytes != 0) return std::string();
  if (!kest::decryptCipherVectorBlocks(cipherVector.data(), cipherVector.size() / kest::kBlockBytes,
                                       key, plain)) {
    return std::string();
  }
  kest::stripZeroFill(plain);
  wipe.handOver();
  return plain;
}
