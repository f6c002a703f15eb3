// SPDX-License-Identifier: Apache-2.0
// The reading of a crypto.cfg that decides the dynamic key, with the same steps the library
// takes and the reason it falls back to the default key, and encryption under the key a
// reading gives (through the library's public API).
//
// Single-threaded use. Wipes: the passphrase it decrypts is held in Secret.
#ifndef KESTCIPHER_KEY_SOURCE_H
#define KESTCIPHER_KEY_SOURCE_H

#include <string>
#include <string_view>

#include "common/secret.h"
#include "io/safe_files.h"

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

// A crypto.cfg's bytes (view) read as the library reads them, by the tool's INI scanner
// (ini_scan.h, the library's rules); path names the file in details.
KeyReading readKeyText(std::string_view view, const std::string& path);
// The reading of a crypto.cfg that is not there (path): the library's default key.
KeyReading missingKey(const std::string& path);
// Reads crypto.cfg from an open descriptor of it, the bytes parsed by the tool's INI scanner
// (ini_scan.h, the library's rules); path names it in details. A read that fails is
// kUnreadable.
KeyReading readKeySourceFd(int fd, const std::string& path);
// Reads the crypto.cfg `name` in dir through the descriptor: kMissing when it is not there,
// kUnreadable when it is not a regular file or cannot be opened or read. Throws LinkRefused
// (safe_files.h), naming it, for a symbolic link: the tool reads no key through one.
KeyReading readKeyFile(const DirFd& dir, const std::string& name);
// The crypto.cfg an operator names (config:FILE): its directory as named, the file itself as
// readKeyFile reads it.
KeyReading readNamedKeyFile(const std::string& path);
// The installation's crypto.cfg, reached from the root by the descriptor walk (install_dirs.h):
// kNoRoot for an empty root, kMissing when a directory on the way is missing, kUnreadable when
// one cannot be entered. Throws LinkRefused for a link at the root or anywhere below it.
KeyReading readInstallationKey(const std::string& root);

// Encrypts and decrypts under the key a reading gives: the passphrase-derived key, or the
// default key when the reading falls back. Results as the library's.
std::string encryptUnder(const KeyReading& key, const std::string& plaintext);
std::string decryptUnder(const KeyReading& key, const std::string& cipherText);

}  // namespace kestcipher

#endif  // KESTCIPHER_KEY_SOURCE_H
