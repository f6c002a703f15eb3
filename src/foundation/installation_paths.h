// SPDX-License-Identifier: Apache-2.0
// The installation layout below KEST_ROOT. Paths are built anew for every read, from the root
// exactly as the environment gives it (no separator added or removed, not tested for being
// absolute or existing). Stateless; thread-safe.
#ifndef KEST_FOUNDATION_INSTALLATION_PATHS_H
#define KEST_FOUNDATION_INSTALLATION_PATHS_H

#include <string>

namespace kest {

// The value of KEST_ROOT, or "" when it is unset.
std::string installationRoot();

// root/etc/conf/crypto.cfg
std::string cryptoConfigPath(const std::string& root);
// root/etc/ssl/rsakey/rsakey.cfg
std::string rsaConfigPath(const std::string& root);
// root/etc/ssl/rsakey/rsakey.pem
std::string rsaKeyPath(const std::string& root);

// INI sections and keys, exactly as the files hold them.
extern const char kCryptoSection[];           // "[Crypto]"
extern const char kEncryptedPassphraseKey[];  // "cryptopassphrase_encrypted"
extern const char kPlainPassphraseKey[];      // "cryptopassphrase"
extern const char kRsaSection[];              // "[rsakey]"
extern const char kPrivateKeyPasswordKey[];   // "privateKeyPassword"
// The passphrase that selects the default key.
extern const char kDefaultPassphrase[];  // "default"

}  // namespace kest

#endif  // KEST_FOUNDATION_INSTALLATION_PATHS_H
