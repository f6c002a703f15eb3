// SPDX-License-Identifier: Apache-2.0
// Installation layout: KEST_ROOT and the three files below it.
#include "foundation/installation_paths.h"

#include <KestCommonUtils.h>

namespace kest {
namespace {

// Builds the full paths of two configuration files and one key file from a root directory. The
// path functions take the root as an argument, so an empty one isn't refused here: it yields a
// path from the filesystem root, such as /etc/conf/crypto.cfg.
constexpr char kSeparator = '/';

// The separator goes before each piece, the first included, so "/opt/k" gives "/opt/k/etc/..." and
// "/opt/k/" gives "/opt/k//etc/...".
std::string join(const std::string& root, std::initializer_list<const char*> pieces) {
  std::string path = root;
  for (const char* piece : pieces) {
    path += kSeparator;
    path += piece;
  }
  return path;
}

}  // namespace

const char kCryptoSection[] = "[Crypto]";
const char kEncryptedPassphraseKey[] = "cryptopassphrase_encrypted";
const char kPlainPassphraseKey[] = "cryptopassphrase";
const char kRsaSection[] = "[rsakey]";
const char kPrivateKeyPasswordKey[] = "privateKeyPassword";
const char kDefaultPassphrase[] = "default";

std::string installationRoot() {
  return KestCommonUtils::Kestgetenv("KEST_ROOT");
}

std::string cryptoConfigPath(const std::string& root) {
  return join(root, {"etc", "conf", "crypto.cfg"});
}

std::string rsaConfigPath(const std::string& root) {
  return join(root, {"etc", "ssl", "rsakey", "rsakey.cfg"});
}

std::string rsaKeyPath(const std::string& root) {
  return join(root, {"etc", "ssl", "rsakey", "rsakey.pem"});
}

}  // namespace kest
