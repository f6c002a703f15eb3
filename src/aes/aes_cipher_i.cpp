// KestAESCipher_i: the cipher text form over C buffers with the caller's 16-byte key, and a
// decryption under the dynamic key. encryptWithKey_128, decryptWithKey_128 and freeText take
// no lock and touch no shared state; decryptEx takes the key-state lock briefly.
// Wipes: the working plaintext of decryptWithKey_128 on every exit; in decryptEx, the whole
// plaintext buffer before release (also the bytes after an inner zero byte).
#include <KestCipher.h>

#include <cstring>

#include "aes/block_engine.h"
#include "aes/key_state.h"
#include "foundation/cipher_text.h"
#include "foundation/crypto_provider.h"
#include "foundation/hex_codec.h"
#include "foundation/secure_memory.h"
#include "foundation/string_wipe_guard.h"

namespace {

constexpr int kMaxLength = 0x100000;  // 1 MiB

bool lengthAccepted(int len) {
  return len >= 1 && len <= kMaxLength;
}

// A new zero-filled array of size + 1 bytes holding s.
char* copyOut(const std::string& s) {
  char* out = new char[s.size() + 1]();
  std::memcpy(out, s.data(), s.size());
  return out;
}

// decryptWithKey_128 that also reports the allocated text size (plaintext with inner zeros).
int decryptToBuffer(const char* key, const char* cipherText, char** out, int& len,
                    std::size_t* fullSize) {
  if (key == nullptr || cipherText == nullptr || !lengthAccepted(len)) return 1;
  const std::size_t m = std::strlen(cipherText);
  if (!kest::isAcceptedCipherText(cipherText[0], m)) return 1;

  // Groups that begin below len, bounded by the text.
  const std::size_t wanted =
      (static_cast<std::size_t>(len) + kest::kBlockChars - 1) / kest::kBlockChars;
  const std::size_t groups = wanted < m / kest::kBlockChars ? wanted : m / kest::kBlockChars;

  std::string plain;
  kest::StringWipeGuard wipe(&plain);
  if (!kest::decryptCipherTextGroups(cipherText, groups,
                                     reinterpret_cast<const unsigned char*>(key), plain)) {
    return 2;
  }
  kest::stripZeroFill(plain);
  *out = copyOut(plain);
  len = static_cast<int>(std::strlen(*out));
  if (fullSize != nullptr) *fullSize = plain.size();
  return 0;
}

}  // namespace

KestAESCipher_i::KestAESCipher_i() = default;
KestAESCipher_i::~KestAESCipher_i() = default;
KestAESCipher_i& KestAESCipher_i::operator=(const KestAESCipher_i& /*other*/) {
  return *this;
}

int KestAESCipher_i::encryptWithKey_128(const char* key, const char* plaintext, char** out,
                                        int& len) {
  if (key == nullptr || plaintext == nullptr || !lengthAccepted(len)) return 1;
  std::string text;
  if (!kest::encryptToCipherText(
          reinterpret_cast<const unsigned char*>(plaintext), static_cast<std::size_t>(len),
          reinterpret_cast<const unsigned char*>(key), kest::kAesKeyLength, text)) {
    return 2;
  }
  *out = copyOut(text);
  len = static_cast<int>(text.size());
  return 0;
}

int KestAESCipher_i::decryptWithKey_128(const char* key, const char* cipherText, char** out,
                                        int& len) {
  return decryptToBuffer(key, cipherText, out, len, nullptr);
}

int KestAESCipher_i::freeText(char* text) {
  delete[] text;
  return 0;
}

int KestAESCipher_i::decryptEx(const std::string& cipherText, std::string& plainText) {
  KestAESCipher::decryptEx(std::vector<char>());  // loads the dynamic key; no provider call

  kest::KeyBuffer key;
  if (!kest::copyDynamicKey(key.data())) return -1;

  // Owner of the plaintext array: overwritten with 0xCC in full, then released.
  struct PlainBuffer {
    char* p = nullptr;
    std::size_t size = 0;
    ~PlainBuffer() {
      if (p != nullptr) kest::secureFill(p, kest::kWipeByte, size);
      KestAESCipher_i::freeText(p);
    }
  } plain;
  int len = static_cast<int>(cipherText.size() > static_cast<std::size_t>(kMaxLength) + 1
                                 ? static_cast<std::size_t>(kMaxLength) + 1
                                 : cipherText.size());
  if (decryptToBuffer(reinterpret_cast<const char*>(key.data()), cipherText.c_str(), &plain.p, len,
                      &plain.size) != 0 ||
      plain.p == nullptr) {
    return -1;
  }
  plainText.assign(plain.p);
  return 0;
}
