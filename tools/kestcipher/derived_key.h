// SPDX-License-Identifier: Apache-2.0
// DerivedKey: the key a passphrase gives, derived once with KestAESCipher::generateKey and used
// for every value of a run, so that a bulk run pays for the derivation (PBKDF2) once and not
// once per line. The block transform is the library's: AES-128-ECB on zero-filled 16-byte
// blocks, no padding, no IV, and on decryption the trailing zero fill removed. The results are
// byte for byte those of KestAESCipher::encryptEx and decryptEx with the passphrase.
//
// Not thread-safe: one owner. Wipes: the derived key (a kest::SecretData) and the OpenSSL
// contexts that hold its schedule (freed with their cleansing free), on destruction and on a
// failed construction; the zero-filled plaintext and decrypted blocks of each call.
#ifndef KESTCIPHER_DERIVED_KEY_H
#define KESTCIPHER_DERIVED_KEY_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "secret_data.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kestcipher {

class DerivedKey {
 public:
  // Derives the key of passphrase (non-empty). Throws ToolError("WHERE: ...") naming `where`
  // (an option, never the passphrase) when the derivation or the cipher set-up fails.
  DerivedKey(std::string_view passphrase, const std::string& where);
  ~DerivedKey();
  DerivedKey(DerivedKey&& other) noexcept;
  DerivedKey& operator=(DerivedKey&& other) noexcept;
  DerivedKey(const DerivedKey&) = delete;
  DerivedKey& operator=(const DerivedKey&) = delete;

  // The cipher vector of plaintext; empty for an empty plaintext or a cipher failure.
  std::vector<char> encrypt(std::string_view plaintext) const;
  // The plaintext of a cipher vector (a non-zero multiple of 16 bytes), trailing zero bytes
  // removed; "" for any other size or a cipher failure.
  std::string decrypt(const std::vector<char>& cipherVector) const;

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
  };
  kest::SecretData key_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> enc_;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> dec_;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_DERIVED_KEY_H
