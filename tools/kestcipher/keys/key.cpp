// SPDX-License-Identifier: Apache-2.0
// One derived key through the library's C interface (see key.h).
#include "keys/key.h"

#include <KestCipher.h>
#include <installation_facts.h>

#include <cstring>

#include "common/text_check.h"
#include "common/tool_error.h"
#include "secret_array.h"

namespace kestcipher {

namespace {

constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kBlockChars = kest::kCipherTextBlockChars;
// The most the C interface takes in one call: 1 MiB of plaintext to encrypt, 1 MiB of cipher
// text to decrypt (both whole blocks).
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
constexpr std::size_t kChunkChars = std::size_t{1} << 20;
// The bytes of the block that closes a batch to decrypt (any non-zero byte would do).
constexpr char kClosingByte = 0x5a;

// An array KestAESCipher_i or generateKey handed out, released on every path; `wipeLen` bytes
// are wiped first.
struct LibraryArray {
  char* p = nullptr;
  std::size_t wipeLen = 0;
  LibraryArray() = default;
  LibraryArray(const LibraryArray&) = delete;
  LibraryArray& operator=(const LibraryArray&) = delete;
  ~LibraryArray() {
    if (p == nullptr) return;
    kest::wipe(p, wipeLen);
    KestAESCipher_i::freeText(p);
  }
};

// The key generateKey gives for the bytes of passphrase.
kest::SecretData generated(const std::string& name, std::string_view passphrase) {
  unsigned char* bytes = nullptr;
  int length = 0;
  const int rc =
      KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(passphrase.data()),
                                 static_cast<int>(passphrase.size()), bytes, length);
  LibraryArray owner;
  owner.p = reinterpret_cast<char*>(bytes);
  owner.wipeLen = bytes != nullptr ? kKeyBytes : 0;
  if (rc != 0 || bytes == nullptr || length != static_cast<int>(kKeyBytes)) {
    throw ToolError(name + ": the key derivation failed");
  }
  return kest::SecretData(owner.p, kKeyBytes);
}

}  // namespace

bool plaintextIsText(std::string_view s) {
  return !s.empty() && looksLikeText(s);
}

Key Key::builtIn(std::string name) {
  Key k;
  k.name_ = std::move(name);
  k.key_ = generated(k.name_, kest::kDefaultPassphrase);
  k.builtIn_ = true;
  k.makeClosingBlock();
  return k;
}

Key Key::derived(std::string name, const Secret& passphrase, bool keepPassphrase) {
  if (passphrase.empty()) throw ToolError(name + ": the passphrase is empty");
  if (passphrase.str() == kest::kDefaultPassphrase) return builtIn(std::move(name));
  Key k;
  k.name_ = std::move(name);
  k.key_ = generated(k.name_, passphrase.view());
  if (keepPassphrase) k.passphrase_.assign(passphrase.view());
  k.makeClosingBlock();
  return k;
}

void Key::makeClosingBlock() {
  const std::string block(kKeyBytes, kClosingByte);
  closingBlock_ = encrypt(block);
  if (closingBlock_.size() != kBlockChars) throw ToolError(name_ + ": encryption failed");
  closingBlock_[0] = static_cast<char>(closingBlock_[0] - kest::kMarkerShift);
}

bool Key::sameAs(const Key& other) const {
  return key_.view() == other.key_.view();
}

std::string Key::encrypt(std::string_view plaintext) const {
  if (plaintext.empty()) return "";
  // ECB on whole blocks: the cipher text of a long plaintext is that of its 1 MiB pieces one
  // after the other, with only the first character of the whole marked.
  std::string text;
  for (std::size_t at = 0; at < plaintext.size(); at += kChunkBytes) {
    const std::string_view piece = plaintext.substr(at, kChunkBytes);
    LibraryArray out;
    int len = static_cast<int>(piece.size());
    if (KestAESCipher_i::encryptWithKey_128(key_.data(), piece.data(), &out.p, len) != 0) {
      return "";
    }
    const std::size_t first = text.size();
    text.append(out.p, static_cast<std::size_t>(len));
    if (at > 0) text[first] = static_cast<char>(text[first] - kest::kMarkerShift);
  }
  return text;
}

std::vector<char> Key::encryptVector(std::string_view plaintext) const {
  std::vector<char> v;
  const std::string text = encrypt(plaintext);
  if (text.empty() || KestAESCipher::convertString2Vct(text, v) != 1) v.clear();
  return v;
}

bool Key::decryptPiece(const std::string& cipherText, std::string& prefix, bool& complete) const {
  LibraryArray out;
  int len = static_cast<int>(std::min<std::size_t>(cipherText.size(), 0x7fffffff));
  if (cipherText.size() > 0x7fffffff ||
      KestAESCipher_i::decryptWithKey_128(key_.data(), cipherText.c_str(), &out.p, len) != 0) {
    return false;
  }
  out.wipeLen = static_cast<std::size_t>(len) + 1;
  kest::wipeString(prefix);
  prefix.assign(out.p, static_cast<std::size_t>(len));
  // The array ends at the first zero byte: that is the whole plaintext when what follows is the
  // zero fill. With the zero in the last block, that block holds the prefix's tail and zero
  // fill exactly when the tail encrypts to the text's last 32 characters (unmarked, unless the
  // text has one block only); with no zero at all, the prefix is the whole plaintext.
  const std::size_t blocks = cipherText.size() / kBlockChars;
  const std::size_t lastStart = (blocks - 1) * kKeyBytes;
  if (prefix.size() == blocks * kKeyBytes) {
    complete = true;
  } else if (prefix.size() < lastStart) {
    complete = false;
  } else {
    std::string last = encrypt(std::string_view(prefix).substr(lastStart));
    if (blocks > 1 && !last.empty()) last[0] = static_cast<char>(last[0] - kest::kMarkerShift);
    complete = last.size() == kBlockChars;
    // Lower-case digits decode like upper-case ones (but for the marked first character).
    const std::size_t at = cipherText.size() - kBlockChars;
    for (std::size_t i = 0; complete && i < kBlockChars; ++i) {
      char c = cipherText[at + i];
      if (at + i > 0 && c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      complete = c == last[i];
    }
  }
  return true;
}

bool Key::decryptPrefix(const std::string& cipherText, std::string& prefix, bool& complete) const {
  if (cipherText.size() <= kChunkChars) return decryptPiece(cipherText, prefix, complete);
  if (cipherText.size() % kBlockChars != 0) return false;
  // Each 1 MiB piece of hex is decrypted alone, its first character marked as the library
  // expects; every piece but the last must give whole blocks.
  kest::wipeString(prefix);
  std::string piece;
  std::string part;
  const WipeOnExit wipePart(part);
  for (std::size_t at = 0; at < cipherText.size(); at += kChunkChars) {
    piece.assign(cipherText, at, kChunkChars);
    if (at > 0) {
      char& c = piece[0];
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      c = static_cast<char>(c + kest::kMarkerShift);
    }
    bool whole = false;
    if (!decryptPiece(piece, part, whole)) return false;
    prefix.append(part);
    const bool last = at + kChunkChars >= cipherText.size();
    if (!last && part.size() != kChunkChars / 2) {
      complete = false;
      return true;
    }
    complete = whole;
  }
  return true;
}

std::string Key::decrypt(const std::string& cipherText) const {
  std::string prefix;
  bool complete = false;
  if (decryptPrefix(cipherText, prefix, complete) && complete) return prefix;
  kest::wipeString(prefix);
  // A zero byte inside the plaintext, or a text the interface refuses: the library's string API
  // keeps every byte (and refuses alike). A derived key can take it only while it keeps its
  // passphrase (keepPassphrase).
  if (builtIn_) return KestAESCipher::decrypt(cipherText);
  return passphrase_.empty() ? "" : KestAESCipher::decryptEx(cipherText, passphrase_.str(), 0);
}

std::string Key::decryptVector(const std::vector<char>& cipherVector) const {
  if (cipherVector.empty() || cipherVector.size() % kKeyBytes != 0) return "";
  return decrypt(KestAESCipher::convertVct2String(cipherVector));
}

bool Key::encryptBatch(const std::vector<std::string_view>& plaintexts, std::string& texts) const {
  // The values zero-filled to whole blocks, one after the other: encrypted in one call, each
  // value's blocks are the cipher text of that value alone.
  std::size_t total = 0;
  for (const std::string_view p : plaintexts) total += cipherTextLengthOf(p.size()) / 2;
  if (total == 0 || total > kBatchBytes) return false;
  kest::SecretData joined;
  joined.reserve(total);
  for (const std::string_view p : plaintexts) {
    static constexpr char kZeros[kKeyBytes] = {};
    joined.append(p);
    joined.append(kZeros, (kKeyBytes - p.size() % kKeyBytes) % kKeyBytes);
  }
  LibraryArray out;
  int len = static_cast<int>(joined.size());
  if (KestAESCipher_i::encryptWithKey_128(key_.data(), joined.data(), &out.p, len) != 0 ||
      static_cast<std::size_t>(len) != joined.size() * 2) {
    return false;
  }
  // The call marked the first value's first character; each other value's is marked here.
  std::size_t at = texts.size();
  texts.append(out.p, static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < plaintexts.size(); ++i) {
    if (i > 0) texts[at] = static_cast<char>(texts[at] + kest::kMarkerShift);
    at += cipherTextLengthOf(plaintexts[i].size());
  }
  return true;
}

bool Key::decryptBatch(const std::vector<std::string_view>& cipherTexts,
                       kest::SecretData& plain) const {
  std::size_t total = 0;
  for (const std::string_view t : cipherTexts) total += t.size();
  if (total == 0 || total > kBatchBytes) return false;
  std::string joined;
  joined.reserve(total + kBlockChars);
  for (const std::string_view t : cipherTexts) {
    const std::size_t first = joined.size();
    joined.append(t);
    // Only the first character of the whole is marked, as one cipher text has it.
    if (first > 0) joined[first] = static_cast<char>(joined[first] - kest::kMarkerShift);
  }
  joined.append(closingBlock_);
  // The interface reads up to the first zero character.
  if (std::strlen(joined.c_str()) != joined.size()) return false;
  LibraryArray out;
  int len = static_cast<int>(joined.size());
  if (KestAESCipher_i::decryptWithKey_128(key_.data(), joined.c_str(), &out.p, len) != 0) {
    return false;
  }
  // The array holds every decrypted byte up to the last non-zero one, and the closing block
  // ends in one: all blocks are there, zero bytes and zero fill included.
  const std::size_t blocks = joined.size() / kBlockChars;
  out.wipeLen = blocks * kKeyBytes + 1;
  plain.append(out.p, (blocks - 1) * kKeyBytes);
  return true;
}

bool Key::decryptToText(const std::string& cipherText, Secret& plaintext) const {
  plaintext.wipe();
  std::string prefix;
  const WipeOnExit wipePrefix(prefix);
  bool complete = false;
  if (decryptPrefix(cipherText, prefix, complete)) {
    // A plaintext longer than its prefix holds a zero byte, which is not text.
    if (complete && plaintextIsText(prefix)) plaintext.assign(prefix);
  }
  return !plaintext.empty();
}

}  // namespace kestcipher
