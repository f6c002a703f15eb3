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

// Cuts a decrypted plaintext to the bytes the provider reported (wiping anything a short report
// left behind them) and then removes the zero fill.
void finishPlaintext(std::string& plain, std::size_t written) {
  if (written != plain.size()) {
    wipe(plain.data() + written, plain.size() - written, 0);
    plain.resize(written);
  }
  stripZeroFill(plain);
}

BlockKey scheduledPerCall(const unsigned char* key) {
  return BlockKey{key, kAesKeyLength, nullptr};
}

}  // namespace

// Both build their result in place, at its final size, and return that string itself (moved,
// not copied).
std::string encryptText(const std::string& plaintext, const BlockKey& key) {
  std::string text(plaintext.empty() ? 0 : cipherTextLength(plaintext.size()), '\0');
  if (!plaintext.empty() &&
      !encryptToCipherTextBuffer(bytesOf(plaintext), plaintext.size(), key, text.data())) {
    text.clear();
  }
  return text;
}

std::string decryptText(const std::string& cipherText, const BlockKey& key) {
  const bool accepted =
      !cipherText.empty() && isAcceptedCipherText(cipherText[0], cipherText.size());
  const std::size_t groups = accepted ? cipherText.size() / kBlockChars : 0;
  std::string plain(groups * kBlockBytes, '\0');
  StringWipeGuard wipe(&plain);
  std::size_t written = 0;
  if (!accepted ||
      !decryptCipherTextGroupsInto(cipherText.data(), groups, key,
                                   reinterpret_cast<unsigned char*>(plain.data()), written)) {
    return std::string();  // the guard wipes plain, which then frees its storage
  }
  finishPlaintext(plain, written);
  wipe.handOver();
  return plain;
}

void encryptVector(const std::string& plaintext, std::vector<char>& vector, const BlockKey& key) {
  vector.clear();
  if (plaintext.empty()) return;
  encryptToCipherVector(bytesOf(plaintext), plaintext.size(), key, vector);
}

std::string decryptVector(const std::vector<char>& vector, const BlockKey& key) {
  const bool accepted = !vector.empty() && vector.size() % kBlockBytes == 0;
  const std::size_t blocks = accepted ? vector.size() / kBlockBytes : 0;
  std::string plain(blocks * kBlockBytes, '\0');
  StringWipeGuard wipe(&plain);
  std::size_t written = 0;
  if (!accepted ||
      !decryptCipherVectorBlocksInto(vector.data(), blocks, key,
                                     reinterpret_cast<unsigned char*>(plain.data()), written)) {
    return std::string();  // the guard wipes plain, which then frees its storage
  }
  finishPlaintext(plain, written);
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
