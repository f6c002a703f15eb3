// Key: one AES key of the tool's, used for every value of a run, so that a bulk run pays for a
// passphrase's derivation (PBKDF2) once and not once per value. The tool has no cipher of its
// own: every value goes through the library's public API. The built-in key goes through
// KestAESCipher::encrypt / decrypt, and the installation's dynamic key through encryptEx /
// decryptEx once a probe shows the library's dynamic key to be the one the passphrase gives (the
// library holds both keys itself). Any other key is derived once with KestAESCipher::generateKey
// and every value goes through KestAESCipher_i::encryptWithKey_128 and decryptWithKey_128 under
// it; where that C interface cannot give the bytes of encryptEx / decryptEx with the passphrase
// (a value beyond its 1 MiB, a plaintext with a zero byte inside), those string methods are
// called instead. Results are byte for byte the library's.
//
// Not thread-safe: one owner. Wipes: the derived key and the passphrase when the key goes (and
// on a failed construction); each plaintext array the library hands out before release (up to
// the first zero byte, all the interface says it holds); every rejected trial plaintext.
#ifndef KESTCIPHER_KEY_H
#define KESTCIPHER_KEY_H

#include <string>
#include <string_view>
#include <vector>

#include "common/secret.h"
#include "secret_data.h"

namespace kestcipher {

// True when s is text by the tool's wrong-key test (text_check.h) and not empty: a stored
// value that decrypts to nothing is not a value.
bool plaintextIsText(std::string_view s);

class Key {
 public:
  // The built-in default key.
  static Key builtIn(std::string name);
  // The key of passphrase (non-empty; "default" gives the built-in key). Throws
  // ToolError("NAME: ...") when the passphrase is empty or the derivation fails.
  static Key derived(std::string name, const Secret& passphrase);
  // The installation's dynamic key, whose passphrase is given: the library's own once it is seen
  // to be the same key (the library must be pointed at the installation first), else derived.
  // Throws as derived.
  static Key dynamic(std::string name, const Secret& passphrase);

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
  // "" for a text the library refuses or a failure (a wrong key gives other bytes, not "").
  std::string decrypt(const std::string& cipherText) const;
  // The same for a cipher vector (a non-zero multiple of 16 bytes; "" for any other size).
  std::string decryptVector(const std::vector<char>& cipherVector) const;
  // True when cipherText decrypts under this key to text (plaintextIsText); plaintext then holds
  // it. On false, plaintext is empty.
  bool decryptToText(const std::string& cipherText, Secret& plaintext) const;

 private:
  enum class Route { kBuiltIn, kDynamic, kDerived };
  Key() = default;
  // The library's string methods for this key.
  std::string libraryEncrypt(const std::string& plaintext) const;
  std::string libraryDecrypt(const std::string& cipherText) const;
  // The plaintext up to its first zero byte, by decryptWithKey_128; complete is set when that
  // is the whole plaintext (it re-encrypts to cipherText). false when the library refuses.
  bool decryptPrefix(const std::string& cipherText, std::string& prefix, bool& complete) const;

  std::string name_;
  kest::SecretData key_;  // the 16 bytes generateKey gives
  Secret passphrase_;     // kDerived: the passphrase, for the string methods
  Route route_ = Route::kDerived;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_KEY_H
