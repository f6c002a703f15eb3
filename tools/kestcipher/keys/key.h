// SPDX-License-Identifier: Apache-2.0
// Key: one AES key of the tool's, derived once and used for every value of a run, so that a bulk
// run pays for the derivation (PBKDF2) once and not once per value. The tool has no cipher of
// its own: the key is the one KestAESCipher::generateKey gives for a passphrase ("default" gives
// the built-in key), and every value goes through the library's public API,
// KestAESCipher_i::encryptWithKey_128 and decryptWithKey_128 under that key. Results are byte
// for byte those of KestAESCipher::encryptEx / decryptEx with the passphrase (encrypt / decrypt
// for the built-in key). A value beyond the interface's 1 MiB goes through it in 1 MiB pieces.
// A plaintext with a zero byte inside, which the interface cannot give back whole, goes to
// those string methods instead: for a derived key only when it was made with keepPassphrase
// (a run that may decrypt binary plaintexts); otherwise the passphrase is wiped once derived.
// A bulk run encrypts and decrypts many values in one call (encryptBatch, decryptBatch).
//
// Not thread-safe: one owner. Wipes: the derived key and the passphrase when the key goes (and
// on a failed construction); each plaintext array the library hands out before release (up to
// the first zero byte, all the interface says it holds; a batch's whole array, which its closing
// block makes known); every rejected trial plaintext; a batch's joined plaintexts.
#ifndef KESTCIPHER_KEY_H
#define KESTCIPHER_KEY_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "secret_data.h"

namespace kestcipher {

// True when s is text by the tool's wrong-key test (text_check.h) and not empty: a stored
// value that decrypts to nothing is not a value.
bool plaintextIsText(std::string_view s);

// The length of the cipher text of n plaintext bytes: 32 characters per started block.
inline std::size_t cipherTextLengthOf(std::size_t n) {
  return (n + 15) / 16 * 32;
}

class Key {
 public:
  // The built-in default key.
  static Key builtIn(std::string name);
  // The key of passphrase (non-empty and not "default"). Throws ToolError("NAME: ...") when the
  // passphrase is empty or the derivation fails. keepPassphrase keeps a copy for plaintexts
  // with a zero byte inside (decrypt); without it nothing of the passphrase is kept.
  static Key derived(std::string name, const Secret& passphrase, bool keepPassphrase = false);

  Key(Key&& other) noexcept = default;
  Key& operator=(Key&& other) noexcept = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() = default;

  // How reports and refusals call the key: the name it was given by ("dynamic", "previous:2").
  const std::string& name() const { return name_; }
  // True when other is the same key (a rekey to the same passphrase keeps a generation that is
  // the dynamic key itself).
  bool sameAs(const Key& other) const;

  // The cipher text of plaintext; "" for an empty plaintext or a library failure.
  std::string encrypt(std::string_view plaintext) const;
  // The cipher vector of plaintext; empty for an empty plaintext or a library failure.
  std::vector<char> encryptVector(std::string_view plaintext) const;
  // The plaintext of a cipher text, every byte kept and only the trailing zero fill removed;
  // "" for a text the library refuses or a failure (a wrong key gives other bytes, not ""), and
  // for a plaintext with a zero byte inside under a derived key made without keepPassphrase.
  std::string decrypt(const std::string& cipherText) const;
  // The same for a cipher vector (a non-zero multiple of 16 bytes; "" for any other size).
  std::string decryptVector(const std::vector<char>& cipherVector) const;
  // True when cipherText decrypts under this key to text (plaintextIsText); plaintext then holds
  // it. On false, plaintext is empty.
  bool decryptToText(const std::string& cipherText, Secret& plaintext) const;

  // Many values in one call of the interface (ECB: the blocks of a value do not depend on its
  // neighbours'), so a bulk run pays the call's key schedule and allocation once per batch and
  // not once per value. A batch is at most kBatchBytes: of plaintext, counted in whole blocks,
  // for encryptBatch; of cipher text, for decryptBatch.
  static constexpr std::size_t kBatchBytes = std::size_t{512} * 1024;
  // Appends to texts the cipher texts of the non-empty plaintexts, one after the other, each
  // marked as its own (each is what encrypt gives for it). False, with texts as it was, when
  // the library fails.
  bool encryptBatch(const std::vector<std::string_view>& plaintexts, std::string& texts) const;
  // Decrypts the cipher texts (each accepted by isAcceptedCipherText) and appends to plain
  // every block of each, zero fill included (16 bytes per 32 characters), one text after the
  // other. False, with plain as it was, when a text holds a zero character or the library
  // fails.
  bool decryptBatch(const std::vector<std::string_view>& cipherTexts,
                    kest::SecretData& plain) const;

 private:
  Key() = default;
  // Sets closingBlock_ from key_. Throws ToolError("NAME: ...") when the library fails.
  void makeClosingBlock();
  // The plaintext up to its first zero byte, by decryptWithKey_128; complete is set when that
  // is the whole plaintext (it re-encrypts to cipherText). false when the library refuses.
  bool decryptPrefix(const std::string& cipherText, std::string& prefix, bool& complete) const;
  // decryptPrefix of at most 1 MiB of cipher text: one call of the interface.
  bool decryptPiece(const std::string& cipherText, std::string& prefix, bool& complete) const;

  std::string name_;
  kest::SecretData key_;  // the 16 bytes generateKey gives
  // The cipher text (unmarked) of a block of non-zero bytes under the key, put after a batch
  // to decrypt: the interface's array then ends with that block, so it holds every byte of the
  // batch before it (its length up to the last non-zero byte is known).
  std::string closingBlock_;
  Secret passphrase_;     // "" unless kept (keepPassphrase)
  bool builtIn_ = false;  // the built-in default key
};

}  // namespace kestcipher

#endif  // KESTCIPHER_KEY_H
