// SPDX-License-Identifier: Apache-2.0
// Fuzz target: cipher text parsing and decryption on arbitrary bytes.
//   - convertString2Vct accepts exactly the marked texts of whole groups, and a canonical text
//     converts back unchanged; decrypting a text and its vector gives the same plaintext;
//   - decrypt of a raw vector agrees with decrypt of its cipher text;
//   - decryptWithKey_128 with a fuzzed key and len decrypts exactly the groups that begin
//     below len, as the string path does on that prefix;
//   - encrypt then decrypt gives the input back (inputs without trailing zero bytes), on all
//     three forms.
// Single-threaded. Wipes nothing of its own (fuzz data only).
#include <KestCipher.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/test_peer.h"

using kest_fuzz::require;

namespace {

bool acceptedText(const std::string& t) {
  return !t.empty() && static_cast<signed char>(t[0]) >= 'P' && t.size() % 32 == 0;
}

// A text convertVct2String could have written: marked first digit, upper-case hex after it.
bool canonicalText(const std::string& t) {
  if (!acceptedText(t)) return false;
  const char first = static_cast<char>(t[0] - 32);
  if (!((first >= '0' && first <= '9') || (first >= 'A' && first <= 'F'))) return false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const char c = t[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string upToFirstZero(const std::string& s) {
  return s.substr(0, std::strlen(s.c_str()));
}

void checkTextForms(const std::string& text) {
  std::vector<char> vec{'x', 'y'};
  const int rc = KestAESCipher::convertString2Vct(text, vec);
  const bool accepted = acceptedText(text);
  require(rc == ((text.empty() || accepted) ? 1 : 0), "convertString2Vct result");
  require(vec.size() == (accepted ? text.size() / 2 : 0u), "convertString2Vct size");
  const std::string plain = KestAESCipher::decrypt(text);
  if (!accepted) {
    require(plain.empty(), "refused text decrypts to nothing");
    return;
  }
  if (canonicalText(text)) {
    require(KestAESCipher::convertVct2String(vec) == text, "canonical text round trip");
  }
  require(KestAESCipher::decrypt(vec) == plain, "text and vector decrypt alike");
  require(plain.empty() || plain.back() != '\0', "trailing zero fill removed");
}

void checkRawVector(const std::string& bytes) {
  const std::vector<char> raw(bytes.begin(), bytes.end());
  const std::string plain = KestAESCipher::decrypt(raw);
  const std::string text = KestAESCipher::convertVct2String(raw);
  if (raw.empty() || raw.size() % 16 != 0) {
    require(plain.empty() && text.empty(), "malformed vector refused");
    return;
  }
  std::vector<char> back;
  require(KestAESCipher::convertString2Vct(text, back) == 1 && back == raw, "vector round trip");
  require(KestAESCipher::decrypt(text) == plain, "vector and its text decrypt alike");
}

void checkRoundTrips(const std::string& plain) {
  if (plain.empty() || plain.back() == '\0') return;
  require(KestAESCipher::decrypt(KestAESCipher::encrypt(plain)) == plain, "text round trip");
  std::vector<char> vec;
  KestAESCipher::encrypt(plain, vec);
  require(vec.size() == (plain.size() + 15) / 16 * 16, "vector size");
  require(KestAESCipher::decrypt(vec) == plain, "vector round trip");
}

// Layout: 4 bytes len (little-endian), 16 bytes key, the rest a C string of cipher text.
void checkRawBufferDecrypt(const uint8_t* data, std::size_t size) {
  if (size < 20) return;
  int32_t len = 0;
  std::memcpy(&len, data, 4);
  const char* key = reinterpret_cast<const char*>(data + 4);
  const std::string rest(reinterpret_cast<const char*>(data + 20), size - 20);
  const std::string text(rest.c_str());  // the part decryptWithKey_128 sees

  char* out = nullptr;
  int ioLen = len;
  const int rc = KestAESCipher_i::decryptWithKey_128(key, text.c_str(), &out, ioLen);
  const bool lenOk = len >= 1 && len <= 0x100000;
  if (!lenOk || !acceptedText(text)) {
    require(rc == 1 && out == nullptr && ioLen == len, "refused input leaves outputs alone");
    return;
  }
  require(rc == 0 && out != nullptr, "accepted input decrypts");
  const std::size_t groups =
      std::min<std::size_t>((static_cast<std::size_t>(len) + 31) / 32, text.size() / 32);
  const std::string expected = KestCipherTestPeer::decryptInternal(
      text.substr(0, groups * 32), reinterpret_cast<const unsigned char*>(key));
  require(std::string(out) == upToFirstZero(expected), "decryptWithKey_128 matches prefix");
  require(ioLen == static_cast<int>(std::strlen(out)), "len counts up to the first zero");
  KestAESCipher_i::freeText(out);

  // Encryption of the same bytes under the same key, and back.
  if (rest.empty()) return;
  char* enc = nullptr;
  int encLen = static_cast<int>(rest.size());
  require(KestAESCipher_i::encryptWithKey_128(key, rest.data(), &enc, encLen) == 0, "encrypt");
  require(encLen == static_cast<int>((rest.size() + 15) / 16 * 32), "encrypted length");
  char* dec = nullptr;
  int decLen = encLen;
  require(KestAESCipher_i::decryptWithKey_128(key, enc, &dec, decLen) == 0, "decrypt own text");
  require(std::string(dec) == upToFirstZero(rest), "raw-buffer round trip");
  KestAESCipher_i::freeText(enc);
  KestAESCipher_i::freeText(dec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  checkTextForms(bytes);
  checkRawVector(bytes);
  checkRoundTrips(bytes);
  checkRawBufferDecrypt(data, size);
  return 0;
}
