// SPDX-License-Identifier: Apache-2.0
// From a key's name to the key (key_name.h, key.h): the one resolution that the value commands
// (encrypt, decrypt, recrypt) and recrypt --ini share, and the installation's own keys that
// audit and recrypt --ini try on stored values.
//
// A passphrase (given, or read from the installation's, a kept or a named crypto.cfg) is derived
// into a key once, here, and the Key keeps it; a name that would silently mean the built-in key
// (its crypto.cfg falls back to it) is refused unless the operator allows it.
//
// Single-threaded use. Wipes: every passphrase it reads (Secret); the keys wipe their own.
#ifndef KESTCIPHER_KEY_RESOLUTION_H
#define KESTCIPHER_KEY_RESOLUTION_H

#include <string>
#include <utility>
#include <vector>

#include "io/secret_input.h"
#include "keys/key.h"

namespace kestcipher {

// How a key was named on the command line (cli_options.h's KeyOptions::choice builds it).
struct KeyChoice {
  std::string name;        // a key name (key_name.h)
  std::string option;      // "--key", "--from" or "--to", for messages
  SecretInput passphrase;  // for "passphrase": its file or descriptor; neither asks on the terminal
  bool encryptsUnder = false;   // values are encrypted under it: a typed passphrase is asked twice
                                // and compared
  bool keepPassphrase = false;  // Key::derived's: a run that may decrypt binary plaintexts
};

// The key choice names under root (may be ""); the Key is named choice.name. "dynamic",
// "previous", "previous:N" and "config:FILE" that fall back to the built-in key are refused with
// the reason (the one check gives) unless allowDefaultKey, and then give the built-in key.
// Throws ToolError naming choice.option and the name: not a key name, no root for a kept
// generation, no such generation, a crypto.cfg missing or unreadable, a failed derivation.
Key resolveKey(const KeyChoice& choice, const std::string& root, bool allowDefaultKey);

// The keys of root that audit tries, in order: dynamic, the kept generations newest first
// (previous:N), and default. Throws ToolError("WHAT: ...") when root is empty or its dynamic key
// falls back to the built-in key (the reason is the one check gives). A kept generation that
// gives the same key as a key before it (a rekey to the same passphrase), or the passphrase
// "default", is left out: its values read under that key. A kept generation that gives no key
// (missing, unreadable, unparsable, no value, a value that does not decrypt) is left out too,
// and, when unread is given, its path and the reason are appended there.
std::vector<Key> installationKeys(const std::string& root, const std::string& what,
                                  std::vector<std::pair<std::string, std::string>>* unread);

}  // namespace kestcipher

#endif  // KESTCIPHER_KEY_RESOLUTION_H
