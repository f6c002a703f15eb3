// SPDX-License-Identifier: Apache-2.0
// The build's facts for --version (see version.h). The version, the SONAME and the default
// key's kind come from CMake as compile definitions; OpenSSL is asked at run time, as the
// library it loads may be newer than the headers.
#include "cli/version.h"

#include <KestCipher.h>
#include <openssl/crypto.h>

#include <vector>

#include "common/hex.h"

#ifndef KESTCIPHER_VERSION
#error "KESTCIPHER_VERSION must be defined by the build"
#endif
#ifndef KESTCIPHER_LIBRARY_SONAME
#error "KESTCIPHER_LIBRARY_SONAME must be defined by the build"
#endif
#ifndef KESTCIPHER_PUBLIC_DEFAULT_KEY
#error "KESTCIPHER_PUBLIC_DEFAULT_KEY must be defined by the build"
#endif

namespace kestcipher {

bool buildUsesPublicDefaultKey() {
  return KESTCIPHER_PUBLIC_DEFAULT_KEY != 0;
}

std::string publicDefaultKeyWarning() {
  if (!buildUsesPublicDefaultKey()) return "";
  return "this build uses the documented public KEST_DEFAULT_KEY: values under the default key, "
         "and a crypto.cfg's encrypted passphrase, are readable by anyone (build with a key "
         "file of your own: -DKEST_DEFAULT_KEY_FILE=FILE)";
}

std::string defaultKeyCheckValue() {
  // The vector overload encrypts the 16 zero bytes as one whole block (the text overloads would
  // stop at the first zero byte).
  std::vector<char> block;
  KestAESCipher::encrypt(std::string(16, '\0'), block);
  if (block.size() < 3) return "unavailable";
  return toHex(reinterpret_cast<const unsigned char*>(block.data()), 3);
}

std::string versionText() {
  std::string text = std::string("kestcipher ") + KESTCIPHER_VERSION + "\n";
  text += std::string("library: ") + KESTCIPHER_LIBRARY_SONAME + "\n";
  text += std::string("crypto: ") + OpenSSL_version(OPENSSL_VERSION) + "\n";
  text += std::string("default key: ") +
          (buildUsesPublicDefaultKey()
               ? "the documented public KEST_DEFAULT_KEY (WARNING: protects nothing that falls "
                 "back to it)"
               : "this build's own KEST_DEFAULT_KEY") +
          "\n";
  text += "default key check value: " + defaultKeyCheckValue() + "\n";
  return text;
}

}  // namespace kestcipher
