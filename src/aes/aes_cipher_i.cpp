// SPDX-License-Identifier: Apache-2.0
// KestAESCipher_i: the cipher text form over C buffers with the caller's 16-byte key, and a
// decryption under the dynamic key. encryptWithKey_128, decryptWithKey_128 and freeText take
// no lock and touch no shared state (each schedules the caller's key on its own stack);
// decryptEx takes the key-state lock briefly and runs on the dynamic key's kept schedule.
// Both cipher methods write straight into the array they hand out, so the result exists once.
// Wipes: the plaintext array of decryptWithKey_128 when it fails; in decryptEx, the whole
// plaintext array before release (also the bytes after an inner zero byte).
#include <KestCipher.h>

#include <cstring>
#include <memory>

#include "aes/block_engine.h"
#include "aes/key_state.h"
#include "foundation/cipher_text.h"
#include "foundation/crypto_provider.h"
#include "foundation/hex_codec.h"
#include "secret_array.h"
#include "string_wipe_guard.h"

namespace {

constexpr int kMaxLength = 0x100000;  // 1 MiB

bool lengthAccepted(int len) {
  return len >= 1 && len <= kMaxLength;
}

// decryptWithKey_128 that also reports the allocated text size less its terminator.
int decryptToBuffer(const kest::BlockKey& key, const char* cipherText, char** out, int& len,
                    std::size_t* fullSize) {
  if (key.key == nullptr || cipherText == nullptr || !lengthAccepted(len)) return 1;
  const std::size_t m = std::strlen(cipherText);
  if (!kest::isAcceptedCipherText(cipherText[0], m)) return 1;

  // Groups that begin below len, bounded by the text.
  const std::size_t wanted =
      (static_cast<std::size_t>(len) + kest::kBlockChars - 1) / kest::kBlockChars;
  const std::size_t groups = wanted < m / kest::kBlockChars ? wanted : m / kest::kBlockChars;

  const std::size_t room = groups * kest::kBlockBytes;
  // Wiped with 0xCC unless it is handed out.
  kest::WipedArray<char> plain(new char[room + 1], room, kest::kWipeByte);
  auto* bytes = reinterpret_cast<unsigned char*>(plain.get());
  std::size_t written = 0;
  if (!kest::decryptCipherTextGroupsInto(cipherText, groups, key, bytes, written)) {
    return 2;
  }
  // Past the plaintext: its zero fill (already zero) and the terminator; with every block
  // written (the rule), the terminator alone.
  if (written == room) {
    bytes[room] = 0;
  } else {
    std::memset(bytes + written, 0, room + 1 - written);
  }
  len = static_cast<int>(std::strlen(plain.get()));
  if (fullSize != nullptr) *fullSize = room;
  *out = plain.release();
  return 0;
}

// The caller's key, scheduled by each call on its own stack.
kest::BlockKey callerKey(const char* key) {
  return kest::BlockKey{reinterpret_cast<const unsigned char*>(key), kest::kAesKeyLength, nullptr};
}

}  // namespace

KestAESCipher_i::KestAESCipher_i() = default;
KestAESCipher_i::~KestAESCipher_i() = default;
KestAESCipher_i& KestAESCipher_i::operator=(const KestAESCipher_i& /*other*/) = default;

int KestAESCipher_i::encryptWithKey_128(const char* key, const char* plaintext, char** out,
                                        int& len) {
  if (key == nullptr || plaintext == nullptr || !lengthAccepted(len)) return 1;
  const std::size_t n = static_cast<std::size_t>(len);
  const std::size_t textLen = kest::cipherTextLength(n);
  std::unique_ptr<char[]> text(new char[textLen + 1]);
  if (!kest::encryptToCipherTextBuffer(reinterpret_cast<const unsigned char*>(plaintext), n,
                                       callerKey(key), text.get())) {
    return 2;
  }
  text.get()[textLen] = '\0';
  len = static_cast<int>(textLen);
  *out = text.release();
  return 0;
}

int KestAESCipher_i::decryptWithKey_128(const char* key, const char* cipherText, char** out,
                                        int& len) {
  return decryptToBuffer(callerKey(key), cipherText, out, len, nullptr);
}

// The published signature takes char*.
int KestAESCipher_i::freeText(char* text) {  // NOLINT(readability-non-const-parameter)
  delete[] text;
  return 0;
}

int KestAESCipher_i::decryptEx(const std::string& cipherText, std::string& plainText) {
  KestAESCipher::decryptEx(std::vector<char>());  // loads the dynamic key; no provider call

  const kest::DynamicKeyCopy key(KEST_PROV_AES_DECRYPT);
  if (!key.ok()) return -1;

  char* plain = nullptr;
  std::size_t plainSize = 0;
  int len = static_cast<int>(cipherText.size() > static_cast<std::size_t>(kMaxLength) + 1
                                 ? static_cast<std::size_t>(kMaxLength) + 1
                                 : cipherText.size());
  if (decryptToBuffer(key.blockKey(), cipherText.c_str(), &plain, len, &plainSize) != 0 ||
      plain == nullptr) {
    return -1;
  }
  // The whole array, also past an inner zero byte, is overwritten with 0xCC on release.
  kest::WipedArray<char> owner(plain, plainSize, kest::kWipeByte);
  plainText.assign(plain);
  return 0;
}
