// SPDX-License-Identifier: Apache-2.0
// The keys that `audit` and `recrypt --ini` try on values stored in components' INI files, and
// the two tests they decide with: whether a value has the cipher-text form, and whether a
// decryption gave text (a wrong key almost never does; the format has no authentication).
//
// Every trial goes through the library: the dynamic key is the library's own (after useRoot),
// the default key is the built-in one, and a kept generation's key is the one the library
// derives from its passphrase (generateKey, once per key; decrypted and re-encrypted with
// KestAESCipher_i, confirmed with KestAESCipher::decryptEx when the two disagree).
//
// Single-threaded use. Wipes: a key's passphrase and derived key when the key goes, and every
// plaintext it hands out is held in a Secret; a rejected trial plaintext is wiped before
// release.
#ifndef KESTCIPHER_TRIAL_KEYS_H
#define KESTCIPHER_TRIAL_KEYS_H

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installation.h"
#include "support.h"

namespace kestcipher {

// True when s is text by the tool's wrong-key test (text_check.h) and not empty: a stored
// value that decrypts to nothing is not a value.
bool plaintextIsText(std::string_view s);

// True when value has the form the library writes: a non-zero multiple of 32 characters, the
// first one marked ('P' to 'Y' or 'a' to 'f'), every other one of '0' to '9' and 'A' to 'F'.
bool isMarkedCipherText(std::string_view value);

class TrialKey {
 public:
  enum class Kind { kDynamic, kDefault, kDerived };

  // The library's dynamic key for the root KEST_ROOT names.
  static TrialKey dynamicKey();
  // The built-in default key.
  static TrialKey defaultKey();
  // The key the library derives from passphrase; name is how reports call it.
  static TrialKey derivedKey(std::string name, const Secret& passphrase);

  TrialKey(TrialKey&& other) noexcept;
  TrialKey& operator=(TrialKey&&) = delete;
  TrialKey(const TrialKey&) = delete;
  TrialKey& operator=(const TrialKey&) = delete;
  ~TrialKey();

  const std::string& name() const { return name_; }
  Kind kind() const { return kind_; }

  // True when cipherText decrypts under this key to text; plaintext then holds it. On false,
  // plaintext is empty.
  bool decryptToText(const std::string& cipherText, Secret& plaintext) const;
  // The cipher text of plaintext under this key, or "" when the library fails.
  std::string encrypt(const std::string& plaintext) const;
  // True when other is the same key (it encrypts a probe alike: the format is deterministic).
  bool sameAs(const TrialKey& other) const;

 private:
  TrialKey(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
  Secret passphrase_;                    // kDerived
  std::array<unsigned char, 16> key_{};  // kDerived: the library's key for passphrase_
};

// The keys audit tries, in order: dynamic, the kept generations newest first (previous:N), and
// default. Points the library at root first. Throws ToolError when root is empty or its
// dynamic key falls back to the default key (the reason is the one `check` gives); a kept
// generation that gives no passphrase-derived key, or the same key as a key before it (a rekey
// to the same passphrase), is left out: its values read under that key.
// A kept generation that cannot be read (missing, unreadable, unparsable, no value, a value that
// does not decrypt) is left out too, and, when unread is given, its path and the reason are
// appended there: values under it would read as unknown.
std::vector<TrialKey> auditKeys(const std::string& root,
                                std::vector<std::pair<std::string, std::string>>* unread = nullptr);

// One named key for recrypt: default | dynamic | previous | previous:N | config:FILE |
// passphrase (from passFile, else the terminal). option names the argument in refusals. The
// library is pointed at root first; a dynamic key that falls back to the default key is refused.
TrialKey namedKey(const std::string& name, const std::string& option, const std::string& root,
                  const std::string& passFile, const std::string& passFileOption);

}  // namespace kestcipher

#endif  // KESTCIPHER_TRIAL_KEYS_H
