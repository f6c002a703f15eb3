// SPDX-License-Identifier: Apache-2.0
// One derivation per run, then the library's block transform (see derived_key.h).
#include "derived_key.h"

#include <KestCipher.h>
#include <openssl/evp.h>

#include "support.h"

namespace kestcipher {

namespace {

// Turns a passphrase into a 16-byte key and two OpenSSL contexts, one keyed for each direction,
// which encrypt and decrypt then reuse without keying them again. Both work on whole blocks and
// report failure by an empty result, not by throwing as the constructor does. The zero fill is not
// marked in the output, so a plaintext that itself ends in zero bytes comes back without them.
constexpr std::size_t kBlock = 16;

// The key array generateKey hands over, wiped and released whatever happens.
struct GeneratedKey {
  unsigned char* bytes = nullptr;
  // The wipe must come before delete[], after which the bytes may no longer be touched.
  ~GeneratedKey() {
    if (bytes != nullptr) kest::wipe(bytes, kBlock);
    delete[] bytes;
  }
};

}  // namespace

void DerivedKey::CtxFree::operator()(EVP_CIPHER_CTX* c) const {
  EVP_CIPHER_CTX_free(c);
}

DerivedKey::DerivedKey(std::string_view passphrase, const std::string& where) {
  if (passphrase.empty()) throw ToolError(where + ": the passphrase is empty");
  kest::SecretData text(passphrase);
  // The terminator follows the text but is not counted in the size passed on: "abc" is held as 4
  // bytes and given as length 3.
  text.push_back('\0');
  GeneratedKey generated;
  int length = 0;
  const int rc =
      KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(passphrase.size()), generated.bytes, length);
  if (rc != 0 || generated.bytes == nullptr || length != static_cast<int>(kBlock)) {
    throw ToolError(where + ": the key derivation failed");
  }
  key_ = kest::SecretData(reinterpret_cast<const char*>(generated.bytes), kBlock);
  enc_.reset(EVP_CIPHER_CTX_new());
  dec_.reset(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key_.data());
  // Padding is off in both directions: with it on, EVP_DecryptUpdate would hold back the last
  // block and decrypt would find len short of n.
  if (!enc_ || !dec_ ||
      EVP_EncryptInit_ex(enc_.get(), EVP_aes_128_ecb(), nullptr, k, nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_.get(), EVP_aes_128_ecb(), nullptr, k, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(enc_.get(), 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(dec_.get(), 0) != 1) {
    throw ToolError(where + ": the cipher cannot be set up");
  }
}

DerivedKey::~DerivedKey() = default;
DerivedKey::DerivedKey(DerivedKey&& other) noexcept = default;
DerivedKey& DerivedKey::operator=(DerivedKey&& other) noexcept = default;

std::vector<char> DerivedKey::encrypt(std::string_view plaintext) const {
  if (plaintext.empty()) return {};
  // Rounds up to whole blocks: 17 bytes give 32, while 16 stay 16 and gain no extra block.
  const std::size_t n = (plaintext.size() + kBlock - 1) / kBlock * kBlock;
  // The plaintext zero-filled to whole blocks, as the library fills it.
  kest::SecretData filled(plaintext);
  filled.resize(n);
  std::vector<char> out(n);
  int len = 0;
  // ECB keeps no state between calls: each call starts at a block boundary, with the key set.
  if (EVP_EncryptUpdate(enc_.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(filled.data()),
                        static_cast<int>(n)) != 1 ||
      static_cast<std::size_t>(len) != n) {
    return {};
  }
  return out;
}

std::string DerivedKey::decrypt(const std::vector<char>& cipherVector) const {
  const std::size_t n = cipherVector.size();
  if (n == 0 || n % kBlock != 0) return {};
  kest::SecretData blocks;
  blocks.resize(n);
  int len = 0;
  if (EVP_DecryptUpdate(dec_.get(), reinterpret_cast<unsigned char*>(blocks.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipherVector.data()),
                        static_cast<int>(n)) != 1 ||
      static_cast<std::size_t>(len) != n) {
    return {};
  }
  // "abc" was filled with 13 zero bytes, so end drops from 16 to 3.
  std::size_t end = n;
  while (end > 0 && blocks.data()[end - 1] == '\0') --end;
  return std::string(blocks.data(), end);
}

}  // namespace kestcipher
