// SPDX-License-Identifier: Apache-2.0
// What `kestcipher --version` prints: the tool's version, the library's SONAME, the OpenSSL
// it runs with, and whether the build uses the documented public default key (which protects
// nothing that falls back to it).
//
// Thread-safe (reads constants). Wipes nothing: it holds no secret.
#ifndef KESTCIPHER_VERSION_H
#define KESTCIPHER_VERSION_H

#include <string>

namespace kestcipher {

// True when the build's KEST_DEFAULT_KEY is the value published with the sources.
bool buildUsesPublicDefaultKey();

// One line for the operator about the build's default key, when it is the public one (""
// otherwise).
std::string publicDefaultKeyWarning();

// The lines of --version, each ending in "\n".
std::string versionText();

}  // namespace kestcipher

#endif  // KESTCIPHER_VERSION_H
