// SPDX-License-Identifier: Apache-2.0
// What the tool's tests expect of an installation the tool wrote, seen from outside the tool:
// the shipped library's view of it in a fresh process, the SHA-256 fingerprint check and init
// print of a public key, and a value as crypto.cfg holds it. Needs the shipped library
// (KestCipher::KestCipher).
#ifndef KEST_TESTS_TOOL_EXPECTATIONS_H
#define KEST_TESTS_TOOL_EXPECTATIONS_H

#include <KestCipher.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/fresh_process.h"

namespace kest_test {

// In a fresh process, the shipped library on root: its dynamic key is the one derived from
// `passphrase`, and its RSA public key is `der`, which encrypts what the private key decrypts.
inline void expectLibraryLoads(const std::string& root, const std::string& passphrase,
                               const std::string& der) {
  RunInFreshProcess([&] {
    setenv("KEST_ROOT", root.c_str(), 1);
    EXPECT_EQ(KestAESCipher::encryptEx("probe value"), underPassphrase(passphrase, "probe value"));
    EXPECT_EQ(KestAESCipher::decryptEx(underPassphrase(passphrase, "stored")), "stored");
    char* key = nullptr;
    int len = 0;
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 0);
    EXPECT_EQ(std::string(key, static_cast<std::size_t>(len)), der);
    KestRSACipher::freeRSAPublicKey(key);
    char* wrapped = nullptr;
    char* plain = nullptr;
    int wrappedLen = 0, plainLen = 0;
    ASSERT_EQ(KestRSACipher::encryptWithRSAPubKey("k", 1, &wrapped, wrappedLen), 0);
    ASSERT_EQ(KestRSACipher::decryptWithRSAPrivateKey(wrapped, wrappedLen, &plain, plainLen), 0);
    EXPECT_EQ(std::string(plain, static_cast<std::size_t>(plainLen)), "k");
    KestRSACipher::freeRSACipherText(wrapped);
    KestRSACipher::freeRSAPlainText(plain);
  });
}

// "SHA256:xx:xx:..." of a DER public key, as check and init print it.
inline std::string sha256Fingerprint(const std::string& der) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), d, &n, EVP_sha256(), nullptr);
  std::string s = "SHA256";
  for (unsigned i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, ":%02x", d[i]);
    s += b;
  }
  return s;
}

// The value of the first line `key = VALUE` of an INI text, up to its line feed (a carriage
// return before it stays: the test sees how the line ended); "" when there is none.
inline std::string iniValue(const std::string& text, const std::string& key) {
  std::smatch m;
  const std::regex line("(^|\n)" + key + " *= *([^\n]*)");
  return std::regex_search(text, m, line) ? m[2].str() : "";
}

}  // namespace kest_test

#endif  // KEST_TESTS_TOOL_EXPECTATIONS_H
