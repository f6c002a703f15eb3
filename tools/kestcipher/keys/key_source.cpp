// SPDX-License-Identifier: Apache-2.0
// crypto.cfg read as the library reads it (see key_source.h). Wipes the passphrase it
// decrypts (Secret).
#include "keys/key_source.h"

#include <KestCipher.h>
#include <KestIniReader.h>
#include <installation_facts.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/tool_error.h"
#include "layout/layout.h"

namespace kestcipher {

KeyReading readKeySource(const std::string& openPath, bool haveRoot, const std::string& shownAs) {
  const std::string& path = shownAs.empty() ? openPath : shownAs;
  KeyReading r;
  if (!haveRoot) {
    r.source = KeySource::kNoRoot;
    r.detail = "no installation root (KEST_ROOT is empty or unset)";
    return r;
  }
  struct stat st {};
  if (::stat(openPath.c_str(), &st) != 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    r.source = missing ? KeySource::kMissing : KeySource::kUnreadable;
    r.detail = path + (missing ? ": missing" : ": unreadable: " + lastError());
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.source = KeySource::kUnreadable;
    r.detail = path + ": unreadable: not a regular file";
    return r;
  }
  KestIniReader reader(openPath);
  const int status = reader.initialize(false);
  if (status != 0) {
    r.source = status == 2 ? KeySource::kUnparsable : KeySource::kUnreadable;
    r.detail = path + (status == 2 ? ": cannot be parsed as an INI file"
                                   : ": unreadable: cannot be opened or read");
    return r;
  }
  std::string encrypted = reader.getParamValue(kest::kCryptoSection, kest::kEncryptedPassphraseKey);
  if (encrypted.empty()) {
    r.passphrase.assign(reader.getParamValue(kest::kCryptoSection, kest::kPlainPassphraseKey));
    if (r.passphrase.empty()) {
      r.source = KeySource::kEmpty;
      r.detail =
          path + ": [Crypto] has no value for cryptopassphrase_encrypted or cryptopassphrase";
      return r;
    }
  } else {
    r.fromEncrypted = true;
    r.passphrase.assign(KestAESCipher::decrypt(encrypted));
    if (r.passphrase.empty()) {
      r.source = KeySource::kInvalidCipherText;
      r.detail =
          path + ": cryptopassphrase_encrypted is not a cipher text under this build's default key";
      return r;
    }
  }
  if (r.passphrase.str() == kest::kDefaultPassphrase) {
    r.passphrase.wipe();
    r.source = KeySource::kDefaultWord;
    r.detail = path + ": the passphrase is \"default\", which selects the default key";
    return r;
  }
  r.source = KeySource::kDerived;
  r.detail =
      std::string("derived from ") +
      (r.fromEncrypted ? "cryptopassphrase_encrypted" : "cryptopassphrase (stored in clear)") +
      " in " + path;
  return r;
}

KeyReading readKeySourceFd(int fd, const std::string& path) {
  // The descriptor's magic link reopens the very file that was opened without following links.
  return readKeySource("/proc/self/fd/" + std::to_string(fd), true, path);
}

KeyReading readInstallationKey(const std::string& root) {
  return readKeySource(Layout(root).cryptoCfg(), !root.empty());
}

std::string encryptUnder(const KeyReading& key, const std::string& plaintext) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::encryptEx(plaintext, key.passphrase.str(), 0);
  }
  return KestAESCipher::encrypt(plaintext);
}

std::string decryptUnder(const KeyReading& key, const std::string& cipherText) {
  if (key.source == KeySource::kDerived) {
    return KestAESCipher::decryptEx(cipherText, key.passphrase.str(), 0);
  }
  return KestAESCipher::decrypt(cipherText);
}

}  // namespace kestcipher
