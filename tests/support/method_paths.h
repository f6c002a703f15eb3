// SPDX-License-Identifier: Apache-2.0
// The exported paths of the library (default, dynamic and caller key, passphrase, the dynamic
// key's reload, RSA public and private key, AES under a plain and a wrapped key), each a call
// sequence that checks its results against values computed with OpenSSL before any call: the
// one table the host tests that loop over every method (fork_host_test, thread_stress_test)
// run. Each path runs on the installation writeRsaInstallation makes with rsa2048().
//
// Thread-safe: the paths may run on many threads at once (the reload included: every thread
// reloads the same configuration).
#ifndef KEST_TESTS_METHOD_PATHS_H
#define KEST_TESTS_METHOD_PATHS_H

#include <KestCipher.h>

#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/rsa_fixture.h"

namespace kest_test {

// What every caller must get, computed before any thread starts.
struct MethodResults {
  std::string plain;
  std::string passphrase;
  std::vector<unsigned char> callerKey;  // 16 bytes
  std::string underDefault, underDynamic, underPassphrase, underCallerKey;
  std::vector<unsigned char> derivedKey;  // from passphrase
  std::vector<unsigned char> spki;
  std::string wrappedCallerKey;  // callerKey under the RSA public key
};

inline MethodResults expectedResults(const std::string& plain, const std::string& passphrase,
                                     unsigned char callerKeyByte) {
  const RsaMaterial& m = rsa2048();
  MethodResults e;
  e.plain = plain;
  e.passphrase = passphrase;
  e.callerKey.assign(16, callerKeyByte);
  e.underDefault = underDefaultKey(plain);
  e.underDynamic = underPassphrase(kInstallationPassphrase, plain);
  e.underPassphrase = underPassphrase(passphrase, plain);
  e.underCallerKey = expectedCipherText(e.callerKey.data(), 16, plain);
  e.derivedKey = opensslLibraryKdf(passphrase);
  e.spki = m.spkiDer;
  const std::vector<unsigned char> wrapped = oaep(m.key, true, e.callerKey);
  e.wrappedCallerKey.assign(wrapped.begin(), wrapped.end());
  return e;
}

struct MethodPath {
  const char* name;
  bool loadsDynamicKey;  // its calls load the dynamic key when it is not loaded
  bool rsaClass;         // its calls are KestRSACipher's
  bool (*run)(const MethodResults&);
};

inline const MethodPath kMethodPaths[] = {
    {"default key, text", false, false,
     [](const MethodResults& e) {
       return KestAESCipher::encrypt(e.plain) == e.underDefault &&
              KestAESCipher::decrypt(e.underDefault) == e.plain;
     }},
    {"default key, vector", false, false,
     [](const MethodResults& e) {
       std::vector<char> v;
       KestAESCipher::encrypt(e.plain, v);
       return KestAESCipher::convertVct2String(v) == e.underDefault &&
              KestAESCipher::decrypt(v) == e.plain;
     }},
    {"dynamic key, text", true, false,
     [](const MethodResults& e) {
       return KestAESCipher::encryptEx(e.plain) == e.underDynamic &&
              KestAESCipher::decryptEx(e.underDynamic) == e.plain;
     }},
    {"dynamic key, vector", true, false,
     [](const MethodResults& e) {
       std::vector<char> v;
       KestAESCipher::encryptEx(e.plain, v);
       std::vector<char> w;
       return KestAESCipher::convertVct2String(v) == e.underDynamic &&
              KestAESCipher::decryptEx(v) == e.plain &&
              KestAESCipher::convertString2Vct(e.underDynamic, w) == 1 && w == v;
     }},
    {"dynamic key, reloaded", true, false,
     [](const MethodResults& e) {
       KestAESCipher::setCryptoBoolean(false);  // the next call derives the key again
       std::string out;
       return KestAESCipher_i::decryptEx(e.underDynamic, out) == 0 && out == e.plain;
     }},
    {"passphrase, text", false, false,
     [](const MethodResults& e) {
       return KestAESCipher::encryptEx(e.plain, e.passphrase, 0) == e.underPassphrase &&
              KestAESCipher::decryptEx(e.underPassphrase, e.passphrase, 0) == e.plain;
     }},
    {"passphrase, vector", false, false,
     [](const MethodResults& e) {
       std::vector<char> v;
       KestAESCipher::encryptEx(e.plain, v, e.passphrase, 0);
       return KestAESCipher::decryptEx(v, e.passphrase, 0) == e.plain;
     }},
    {"generateKey", false, false,
     [](const MethodResults& e) {
       unsigned char* key = nullptr;
       int keyLen = 0;
       const bool ok =
           KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(e.passphrase.data()),
                                      static_cast<int>(e.passphrase.size()), key, keyLen) == 0 &&
           std::vector<unsigned char>(key, key + keyLen) == e.derivedKey;
       delete[] key;
       return ok;
     }},
    {"caller key", false, false,
     [](const MethodResults& e) {
       const char* key = reinterpret_cast<const char*>(e.callerKey.data());
       char* text = nullptr;
       int len = static_cast<int>(e.plain.size());
       if (KestAESCipher_i::encryptWithKey_128(key, e.plain.data(), &text, len) != 0) return false;
       char* back = nullptr;
       const bool ok = std::string(text) == e.underCallerKey &&
                       KestAESCipher_i::decryptWithKey_128(key, text, &back, len) == 0 &&
                       std::string(back) == e.plain;
       KestAESCipher_i::freeText(text);
       KestAESCipher_i::freeText(back);
       return ok;
     }},
    {"RSA public key", false, true,
     [](const MethodResults& e) {
       char* der = nullptr;
       int len = 0;
       const bool ok = KestRSACipher::getRSAPublicKey(&der, len) == 0 &&
                       std::vector<unsigned char>(der, der + len) == e.spki;
       KestRSACipher::freeRSAPublicKey(der);
       return ok;
     }},
    {"RSA public and private key", false, true,
     [](const MethodResults& e) {
       char* c = nullptr;
       int cLen = 0;
       if (KestRSACipher::encryptWithRSAPubKey(e.plain.data(), static_cast<int>(e.plain.size()), &c,
                                               cLen) != 0) {
         return false;
       }
       char* m = nullptr;
       int mLen = 0;
       const bool ok = KestRSACipher::decryptWithRSAPrivateKey(c, cLen, &m, mLen) == 0 &&
                       std::string(m, static_cast<std::size_t>(mLen)) == e.plain;
       KestRSACipher::freeRSACipherText(c);
       KestRSACipher::freeRSAPlainText(m);
       return ok;
     }},
    {"AES under a wrapped key", false, true,
     [](const MethodResults& e) {
       return KestRSACipher::encryptAESWithPubKey(
                  e.plain.data(), static_cast<int>(e.plain.size()), e.wrappedCallerKey.data(),
                  static_cast<int>(e.wrappedCallerKey.size())) == e.underCallerKey;
     }},
    {"AES under a plain key", false, true,
     [](const MethodResults& e) {
       return KestRSACipher::encryptAES(e.plain.data(), static_cast<int>(e.plain.size()),
                                        reinterpret_cast<const char*>(e.callerKey.data()),
                                        16) == e.underCallerKey;
     }},
};
inline constexpr int kMethodPathCount =
    static_cast<int>(sizeof kMethodPaths / sizeof kMethodPaths[0]);

}  // namespace kest_test

#endif  // KEST_TESTS_METHOD_PATHS_H
