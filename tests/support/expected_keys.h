// SPDX-License-Identifier: Apache-2.0
// What the library's keys must be, computed independently of the library.
#ifndef KEST_TESTS_EXPECTED_KEYS_H
#define KEST_TESTS_EXPECTED_KEYS_H

#include <string>
#include <vector>

#include "support/openssl_reference.h"

namespace kest_test {

// Cipher text of `probe` under the default key, a passphrase-derived key, or 16 zero bytes.
inline std::string underDefaultKey(const std::string& probe) {
  return expectedCipherText(configuredDefaultKey().data(), 16, probe);
}
inline std::string underPassphrase(const std::string& passphrase, const std::string& probe) {
  return expectedCipherText(opensslLibraryKdf(passphrase).data(), 16, probe);
}
inline std::string underZeroKey(const std::string& probe) {
  const unsigned char zero[16] = {};
  return expectedCipherText(zero, 16, probe);
}

}  // namespace kest_test

#endif  // KEST_TESTS_EXPECTED_KEYS_H
