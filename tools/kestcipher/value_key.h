// The key a value command works under, resolved from its name on the command line: the
// built-in default key, the installation's dynamic key, a passphrase, or the dynamic key a kept
// or named crypto.cfg gives. A name that would silently mean the built-in key (the installation
// falls back to it) is refused unless the operator allows it.
//
// Single-threaded use. Wipes: the passphrase it holds (Secret), when it is destroyed.
#ifndef KESTCIPHER_VALUE_KEY_H
#define KESTCIPHER_VALUE_KEY_H

#include <string>
#include <vector>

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
  std::vector<char> encrypt(const std::string& plaintext) const;
  // The plaintext of a cipher vector under this key: the library's result ("" on a failure;
  // a wrong key gives other bytes, not a failure).
  std::string decrypt(const std::vector<char>& cipherVector) const;

 private:
  enum class Kind { kDefault, kDynamic, kPassphrase };
  Kind kind_ = Kind::kDefault;
  Secret passphrase_;  // kPassphrase
};

}  // namespace kestcipher

#endif  // KESTCIPHER_VALUE_KEY_H
