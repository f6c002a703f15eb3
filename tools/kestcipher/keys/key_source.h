// SPDX-License-Identifier: Apache-2.0
// The reading of a crypto.cfg that decides the dynamic key, with the same steps the library
// takes and the reason it falls back to the default key, and encryption under the key a
// reading gives (through the library's public API).
//
// Single-threaded use. Wipes: the passphrase it decrypts is held in Secret.
#ifndef KESTCIPHER_KEY_SOURCE_H
#define KESTCIPHER_KEY_SOURCE_H

#include <string>

#include "common/secret.h"

namespace kestcipher {

// Where the dynamic key comes from.
enum class KeySource {
  kDerived,            // derived from the passphrase
  kNoRoot,             // no installation root
  kMissing,            // crypto.cfg does not exist
  kUnreadable,         // crypto.cfg cannot be opened, is not a regular file or cannot be read
  kUnparsable,         // crypto.cfg cannot be parsed
  kEmpty,              // no passphrase value
  kInvalidCipherText,  // cryptopassphrase_encrypted does not decrypt
  kDefaultWord,        // the passphrase is "default"
};

struct KeyReading {
  KeySource source = KeySource::kNoRoot;
  bool fromEncrypted = false;  // the passphrase came from cryptopassphrase_encrypted
  std::string detail;          // one line for an administrator, no secret
  Secret passphrase;           // set for kDerived
};

// Reads a crypto.cfg as the library does. root may be empty (kNoRoot). shownAs, when given,
// names the file in details instead of openPath (for a /proc/self/fd path).
KeyReading readKeySource(const std::string& openPath, bool haveRoot = true,
                         const std::string& shownAs = "");
// Reads crypto.cfg from an open descriptor of it (read as the library reads it); path names it.
KeyReading readKeySourceFd(int fd, const std::string& path);
KeyReading readInstallationKey(const std::string& root);

// Encrypts and decrypts under the key a reading gives: the passphrase-derived key, or the
// default key when the reading falls back. Results as the library's.
std::string encryptUnder(const KeyReading& key, const std::string& plaintext);
std::string decryptUnder(const KeyReading& key, const std::string& cipherText);

}  // namespace kestcipher

#endif  // KESTCIPHER_KEY_SOURCE_H
