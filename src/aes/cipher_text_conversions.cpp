// SPDX-License-Identifier: Apache-2.0
// The conversion members of the two AES classes: cipher vector to cipher text and back
// (KestAESCipher), and the exported block formatters of both classes, over the cipher text
// rules and hex codec of foundation/. Stateless; thread-safe; no lock. Handles cipher text
// only, so wipes nothing.
#include <KestCipher.h>

#include "foundation/cipher_text.h"
#include "foundation/hex_codec.h"

using kest::kBlockBytes;
using kest::kBlockChars;

std::string KestAESCipher::convertVct2String(const std::vector<char>& cipherVector) {
  if (cipherVector.empty() || cipherVector.size() % kBlockBytes != 0) return std::string();
  const std::size_t blocks = cipherVector.size() / kBlockBytes;
  std::string text(blocks * kBlockChars, '\0');
  const auto* bytes = reinterpret_cast<const unsigned char*>(cipherVector.data());
  for (std::size_t k = 0; k < blocks; ++k) {
    kest::renderBlock(bytes + k * kBlockBytes, &text[k * kBlockChars]);
  }
  kest::applyMarker(text.data());
  return text;
}

int KestAESCipher::convertString2Vct(const std::string& cipherText,
                                     std::vector<char>& cipherVector) {
  cipherVector.clear();
  if (cipherText.empty()) return 1;
  if (!kest::isAcceptedCipherText(cipherText[0], cipherText.size())) return 0;
  const std::size_t groups = cipherText.size() / kBlockChars;
  cipherVector.resize(groups * kBlockBytes);
  auto* bytes = reinterpret_cast<unsigned char*>(cipherVector.data());
  char first[kBlockChars];
  cipherText.copy(first, kBlockChars);
  kest::removeMarker(first);
  kest::decodeGroup(first, bytes);
  for (std::size_t k = 1; k < groups; ++k) {
    kest::decodeGroup(cipherText.data() + k * kBlockChars, bytes + k * kBlockBytes);
  }
  return 1;
}

void KestAESCipher::Format16Byte2Str(const unsigned char* block, char* text) {
  kest::renderBlock(block, text);
}

void KestAESCipher::FormatStr2Byte(const char* text, unsigned char* bytes) {
  kest::decodeHex(text, std::char_traits<char>::length(text), bytes);
}

void KestAESCipher_i::Format16Byte2Str(const unsigned char* block, char* text) {
  kest::renderBlock(block, text);
}

void KestAESCipher_i::FormatStr2Byte(const char* text, unsigned char* bytes) {
  kest::decodeHex(text, std::char_traits<char>::length(text), bytes);
}
