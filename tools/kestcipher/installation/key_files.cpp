// SPDX-License-Identifier: Apache-2.0
// The texts of crypto.cfg and rsakey.cfg (see key_files.h). Single-threaded.
#include "installation/key_files.h"

#include <KestCipher.h>
#include <installation_facts.h>
#include <unistd.h>

#include "common/secret.h"
#include "common/tool_error.h"
#include "ini/ini_edit.h"
#include "ini/ini_scan.h"
#include "io/secret_input.h"
#include "keys/key_source.h"

namespace kestcipher {

// The sources are tried in a fixed order and the first match wins: a file, a descriptor, standard
// input, then a random value. The check against the default passphrase comes after all of them, so
// it covers whichever branch filled p.
Secret choosePassphrase(const SecretInput& in) {
  Secret p;
  if (!in.file.empty()) {
    p = readSecretOption(in.file, in.fileOption, "passphrase");
  } else if (in.fd >= 0) {
    p = readSecretFd(in.fd, in.fdOption, "passphrase");
  } else if (in.fromStdin && ::isatty(STDIN_FILENO) == 1) {
    // Typed, not pasted from a file: a typo would lock the installation to an unknown
    // passphrase, so it is asked twice.
    p = readNewSecretTyped("passphrase");
  } else if (in.fromStdin) {
    p = readSecretStdin("passphrase");
  } else {
    p = randomHexSecret(24);
  }
  const std::string given = in.givenOption();
  // Only the error below uses this name; when givenOption() returns nothing, the message falls
  // back to the stdin option.
  const std::string source = given.empty() ? "--passphrase-stdin" : given;
  // The match is exact: "Default" or "default1" passes.
  if (p.str() == kest::kDefaultPassphrase) {
    throw ToolError(source +
                    ": the passphrase \"default\" selects the default key; choose another");
  }
  return p;
}

// An empty result counts as failure, so a blank value never reaches a configuration file as if it
// were a passphrase.
std::string passphraseValue(const std::string& passphrase) {
  std::string c = KestAESCipher::encrypt(passphrase);
  if (c.empty()) throw ToolError("cannot encrypt the passphrase");
  return c;
}

// The passphrase is passed explicitly, so the result does not depend on which installation's key
// the library has loaded.
std::string passwordValue(const std::string& password, const std::string& passphrase) {
  std::string c = KestAESCipher::encryptEx(password, passphrase, 0);
  if (c.empty()) throw ToolError("cannot encrypt the RSA key password");
  return c;
}

Secret cryptoCfgText(const std::string& passphrase) {
  return Secret(
      "; Written by kestcipher. The passphrase, encrypted under the default key.\n"
      "[Crypto]\ncryptopassphrase_encrypted = " +
      passphraseValue(passphrase) + "\n");
}

Secret rsaCfgText(const std::string& password, const std::string& passphrase) {
  return Secret(
      "; Written by kestcipher. The password of rsakey.pem, encrypted under the dynamic key.\n"
      "[rsakey]\nprivateKeyPassword = " +
      passwordValue(password, passphrase) + "\n");
}

// Works in memory only. Both values come from the same new passphrase, so the two configuration
// files must be installed together: either one beside its old counterpart would leave a password
// the dynamic key cannot decrypt. The caller must supply an old rsakey.cfg, since its text and
// attributes are used without testing `present`.
InstallTree rekeyedTree(const InstallTree& old, const std::string& password,
                        const std::string& passphrase) {
  InstallTree next;
  next.crypto.present = true;
  next.crypto.attrs = old.crypto.present ? old.crypto.attrs : old.rsaCfg.attrs;
  next.crypto.text = Secret(
      old.crypto.present ? withIniValue(old.crypto.text.str(), kest::kCryptoSectionName,
                                        kest::kEncryptedPassphraseKey, passphraseValue(passphrase),
                                        {kest::kPlainPassphraseKey})
                         : cryptoCfgText(passphrase).str());
  next.rsaCfg.present = true;
  next.rsaCfg.attrs = old.rsaCfg.attrs;
  next.rsaCfg.text =
      Secret(withIniValue(old.rsaCfg.text.str(), kest::kRsaSectionName,
                          kest::kPrivateKeyPasswordKey, passwordValue(password, passphrase)));
  // Only the encryption of the password changes, not the password itself, so the existing PEM
  // still opens with it.
  next.rsaPem.present = old.rsaPem.present;
  next.rsaPem.attrs = old.rsaPem.attrs;
  next.rsaPem.text.assign(old.rsaPem.text.str());
  return next;
}

// Only a key derived from a passphrase in clear needs rewriting; in every other case the text is
// kept byte for byte.
Secret keptForm(const std::string& text, const KeyReading& reading) {
  if (reading.source != KeySource::kDerived || reading.fromEncrypted) return Secret(text);
  return Secret(withIniValue(text, kest::kCryptoSectionName, kest::kEncryptedPassphraseKey,
                             passphraseValue(reading.passphrase.str()),
                             {kest::kPlainPassphraseKey}));
}

// Returns the value still encrypted, as a copy that outlives text. A blank value is refused just
// like a missing one.
std::string rsaPasswordCipherText(std::string_view text, const std::string& path) {
  std::string value(
      iniValue(text, scanIni(text), kest::kRsaSectionName, kest::kPrivateKeyPasswordKey));
  if (value.empty()) throw ToolError(path + ": [rsakey] has no privateKeyPassword");
  return value;
}

}  // namespace kestcipher
