// SPDX-License-Identifier: Apache-2.0
// callEveryMethodOnce: a host's use of every method of the three classes, once each, through
// the public header, for the test hosts that are run whole (core_host, trace_host). The host
// wipes what it owns of each secret (the key generateKey gave, the RSA plaintext) before it
// releases it, and keeps one result of encrypt() for good, as a host keeps what it stores (so no
// later free overwrites what that call left below its frame).
//
// Not thread-safe (it resets the dynamic key with setCryptoBoolean); call it from one thread.
#ifndef KEST_TESTS_EVERY_METHOD_H
#define KEST_TESTS_EVERY_METHOD_H

#include <KestCipher.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace kest_test {

// Overwrites n bytes at p, in a way the compiler keeps.
inline void hostWipe(void* p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Every method once against the installation KEST_ROOT names; the number of wrong results.
// With installed false, KEST_ROOT is unset or empty: the AES methods work under the default key
// (which is then the dynamic key too) and every RSA method that needs the key pair gives 10.
inline int callEveryMethodOnce(bool installed) {
  int wrong = 0;
  const auto check = [&wrong](bool ok) {
    if (!ok) ++wrong;
  };
  const std::string plain = "text handled by the host";
  const std::string pass = "host caller passphrase";
  KestAESCipher object;
  static const std::string* kept = new std::string(KestAESCipher::encrypt(plain));
  check(KestAESCipher::decrypt(*kept) == plain);
  check(KestAESCipher::decryptEx(KestAESCipher::encryptEx(plain)) == plain);
  check(KestAESCipher::decryptEx(KestAESCipher::encryptEx(plain, pass, 0), pass, 0) == plain);
  std::vector<char> v;
  KestAESCipher::encrypt(plain, v);
  check(KestAESCipher::decrypt(v) == plain);
  KestAESCipher::encryptEx(plain, v);
  check(KestAESCipher::decryptEx(v) == plain);
  KestAESCipher::encryptEx(plain, v, pass, 0);
  check(KestAESCipher::decryptEx(v, pass, 0) == plain);
  std::vector<char> w;
  check(KestAESCipher::convertString2Vct(KestAESCipher::convertVct2String(v), w) == 1 && w == v);
  unsigned char* key = nullptr;
  int keyLen = 0;
  check(KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(pass.data()),
                                   static_cast<int>(pass.size()), key, keyLen) == 0);
  KestAESCipher::setCryptoBoolean(false);  // the next call reads crypto.cfg again
  std::string out;
  check(KestAESCipher_i::decryptEx(KestAESCipher::encryptEx(plain), out) == 0 && out == plain);
  if (!installed) check(KestAESCipher::encryptEx(plain) == KestAESCipher::encrypt(plain));

  char* text = nullptr;
  int len = static_cast<int>(plain.size());
  const char* k = reinterpret_cast<const char*>(key);
  check(KestAESCipher_i::encryptWithKey_128(k, plain.data(), &text, len) == 0);
  char* back = nullptr;
  check(KestAESCipher_i::decryptWithKey_128(k, text, &back, len) == 0 && plain == back);
  KestAESCipher_i::freeText(text);
  KestAESCipher_i::freeText(back);
  unsigned char block[16] = {1, 2, 3};
  char hex[33] = {};
  KestAESCipher_i::Format16Byte2Str(block, hex);
  unsigned char decoded[16];
  KestAESCipher_i::FormatStr2Byte(hex, decoded);
  check(decoded[2] == 3);

  char* der = nullptr;
  int derLen = 0;
  char* cipher = nullptr;
  int cipherLen = 0;
  if (installed) {
    check(KestRSACipher::getRSAPublicKey(&der, derLen) == 0);
    KestRSACipher::freeRSAPublicKey(der);
    check(KestRSACipher::encryptWithRSAPubKey(k, 16, &cipher, cipherLen) == 0);
    char* unwrapped = nullptr;
    int unwrappedLen = 0;
    check(KestRSACipher::decryptWithRSAPrivateKey(cipher, cipherLen, &unwrapped, unwrappedLen) ==
          0);
    check(KestRSACipher::encryptAESWithPubKey(plain.data(), len, cipher, cipherLen) ==
          KestRSACipher::encryptAES(plain.data(), len, k, 16));
    KestRSACipher::freeRSACipherText(cipher);
    hostWipe(unwrapped, static_cast<std::size_t>(unwrappedLen));
    KestRSACipher::freeRSAPlainText(unwrapped);
  } else {
    check(KestRSACipher::getRSAPublicKey(&der, derLen) == 10 && der == nullptr);
    check(KestRSACipher::encryptWithRSAPubKey(k, 16, &cipher, cipherLen) == 10 &&
          cipher == nullptr);
    const std::string junk(256, 'j');
    check(KestRSACipher::decryptWithRSAPrivateKey(junk.data(), 256, &cipher, cipherLen) == 10);
    check(KestRSACipher::encryptAESWithPubKey(plain.data(), len, junk.data(), 256).empty());
    check(KestRSACipher::encryptAES(plain.data(), len, k, 16).size() ==
          32 * ((plain.size() + 15) / 16));
  }
  hostWipe(key, static_cast<std::size_t>(keyLen));
  delete[] key;
  return wrong;
}

}  // namespace kest_test

#endif  // KEST_TESTS_EVERY_METHOD_H
