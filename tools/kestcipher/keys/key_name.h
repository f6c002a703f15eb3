// SPDX-License-Identifier: Apache-2.0
// The names a key is given by on the command line (--key, --from, --to): the one grammar that
// the command-line check, the key resolution and the messages share.
//
//   default       the built-in default key
//   dynamic       the installation's dynamic key
//   passphrase    the key of a passphrase given in a file or on the terminal
//   previous      the latest kept crypto.cfg generation; previous:N generation N (1 to 6 digits)
//   config:FILE   the dynamic key the crypto.cfg at FILE gives
//
// Pure functions, thread-safe. Wipes nothing: a key name is not a secret (a passphrase typed in
// its place is never repeated by the refusals built here).
#ifndef KESTCIPHER_KEY_NAME_H
#define KESTCIPHER_KEY_NAME_H

#include <optional>
#include <string>
#include <vector>

namespace kestcipher {

struct KeyName {
  enum class Kind { kDefault, kDynamic, kPassphrase, kPrevious, kConfig };
  Kind kind = Kind::kDefault;
  int generation = -1;     // kPrevious: N of previous:N, -1 for the latest
  std::string configPath;  // kConfig: FILE
};

// The key a name stands for, or nullopt when it is not a key name.
std::optional<KeyName> parseKeyName(const std::string& name);

// The refusal of a word that is not a key name, naming only the option:
// "OPTION: not a key name (default, dynamic, passphrase, previous, previous:N or config:FILE)".
std::string notAKeyName(const std::string& option);

// The words a mistyped key name is compared with for a suggestion.
const std::vector<std::string>& keyNameWords();

}  // namespace kestcipher

#endif  // KESTCIPHER_KEY_NAME_H
