// SPDX-License-Identifier: Apache-2.0
// The installation layout below KEST_ROOT. Paths are built anew for every read, from the root
// exactly as the environment gives it (no separator added or removed, not tested for being
// absolute or existing). Stateless; thread-safe.
#ifndef KEST_FOUNDATION_INSTALLATION_PATHS_H
#define KEST_FOUNDATION_INSTALLATION_PATHS_H

#include <string>

#include "installation_facts.h"

namespace kest {

// The value of KEST_ROOT, or "" when it is unset.
std::string installationRoot();

// root/etc/conf/crypto.cfg
std::string cryptoConfigPath(const std::string& root);
// root/etc/ssl/rsakey/rsakey.cfg
std::string rsaConfigPath(const std::string& root);
// root/etc/ssl/rsakey/rsakey.pem
std::string rsaKeyPath(const std::string& root);

// The INI sections and keys, and the passphrase "default": installation_facts.h.

}  // namespace kest

#endif  // KEST_FOUNDATION_INSTALLATION_PATHS_H
