// SPDX-License-Identifier: Apache-2.0
// The key a value command works under, resolved from its name on the command line: the
// built-in default key, the installation's dynamic key, a passphrase, or the dynamic key a kept
// or named crypto.cfg gives. A name that would silently mean the built-in key (the installation
// falls back to it) is refused unless the operator allows it.
//
// A passphrase (given, or read from a kept or named crypto.cfg) is derived into a key once, at
// resolution, and wiped then; every value of the run uses that one derived key. The built-in
// key is the one generateKey gives for "default", and the dynamic key is derived the same way
// from the passphrase crypto.cfg gives, used only once a probe shows the library's dynamic key
// to be the same (else every value goes through the library).
//
// Single-threaded use. Wipes: the passphrase as soon as it is derived (Secret), and the derived
// key when it is destroyed (DerivedKey).
#ifndef KESTCIPHER_VALUE_KEY_H
#define KESTCIPHER_VALUE_KEY_H

#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "derived_key.h"
#include "installation.h"

namespace kestcipher {

// How a key was named on the command line.
struct KeyChoice {
  std::string name;                  // default | dynamic | passphrase | previous[:N] | config:FILE
  std::string option;                // "--key", "--from" or "--to", for messages
  std::string passphraseFile;        // for "passphrase"; "" asks on the terminal
  std::string passphraseFileOption;  // the option that gives passphraseFile, for messages
};

class ValueKey {
 public:
  // Resolves choice against root (may be ""). "dynamic", "previous", "previous:N" and
  // "config:FILE" that fall back to the built-in key are refused with the reason (the one check
  // gives) unless allowDefaultKey. Throws ToolError naming choice.option and the name.
  static ValueKey resolve(const KeyChoice& choice, const std::string& root, bool allowDefaultKey);

  // The cipher vector of plaintext under this key; empty for an empty plaintext or a library
  // failure.
  std::vector<char> encrypt(std::string_view plaintext) const;
  // The plaintext of a cipher vector under this key: the library's result ("" on a failure;
  // a wrong key gives other bytes, not a failure).
  std::string decrypt(const std::vector<char>& cipherVector) const;

 private:
  // True when the derived key encrypts a probe as the library's dynamic key does.
  bool agreesWithLibrary() const;

  // kDerived: a key derived once (a passphrase, the built-in key, or the dynamic key once the
  // library is seen to agree with it); kDynamic: the library's dynamic key, call by call.
  enum class Kind { kDerived, kDynamic };
  Kind kind_ = Kind::kDerived;
  std::optional<DerivedKey> derived_;  // kDerived
};

}  // namespace kestcipher

#endif  // KESTCIPHER_VALUE_KEY_H
