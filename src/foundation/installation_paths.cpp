// SPDX-License-Identifier: Apache-2.0
// Installation layout: KEST_ROOT and the three files below it.
#include "foundation/installation_paths.h"

#include <KestCommonUtils.h>

namespace kest {
namespace {

constexpr char kSeparator = '/';

std::string join(const std::string& root, std::initializer_list<const char*> pieces) {
  std::string path = root;
  for (const char* piece : pieces) {
    path += kSeparator;
    path += piece;
  }
  return path;
}

}  // namespace

std::string installationRoot() {
  return KestCommonUtils::Kestgetenv(kRootVariable);
}

std::string cryptoConfigPath(const std::string& root) {
  return join(root, {kEtcDirName, kConfDirName, kCryptoFileName});
}

std::string rsaConfigPath(const std::string& root) {
  return join(root, {kEtcDirName, kSslDirName, kRsaKeyDirName, kRsaConfigFileName});
}

std::string rsaKeyPath(const std::string& root) {
  return join(root, {kEtcDirName, kSslDirName, kRsaKeyDirName, kRsaKeyFileName});
}

}  // namespace kest
