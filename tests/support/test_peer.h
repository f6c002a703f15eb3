// SPDX-License-Identifier: Apache-2.0
// Test access to the private members of KestAESCipher (the class names this struct a friend).
#ifndef KEST_TESTS_TEST_PEER_H
#define KEST_TESTS_TEST_PEER_H

#include <KestCipher.h>

#include <string>
#include <vector>

struct KestCipherTestPeer {
  static std::string encryptInternal(const std::string& p, const unsigned char* key) {
    return KestAESCipher::encryptInternal(p, key);
  }
  static std::string decryptInternal(const std::string& t, const unsigned char* key) {
    return KestAESCipher::decryptInternal(t, key);
  }
  static void encryptVectorInternal(const std::string& p, std::vector<char>& v,
                                    const unsigned char* key) {
    KestAESCipher::encryptVectorInternal(p, v, key);
  }
  static std::string decryptVectorInternal(const std::vector<char>& v, const unsigned char* key) {
    return KestAESCipher::decryptVectorInternal(v, key);
  }
  static void Format16Byte2Str(const unsigned char* b, char* t) {
    KestAESCipher::Format16Byte2Str(b, t);
  }
  static void FormatStr2Byte(const char* t, unsigned char* b) {
    KestAESCipher::FormatStr2Byte(t, b);
  }
  static const unsigned char* generateDynamicKeyFromPassphrase(const std::string& p) {
    return KestAESCipher::generateDynamicKeyFromPassphrase(p);
  }
  static int getCipherPassPhrase(std::string& p) { return KestAESCipher::getCipherPassPhrase(p); }
  static void getDynamicKey() { KestAESCipher::getDynamicKey(); }
  static bool isCryptoInit() { return KestAESCipher::m_bIsCryptoInit; }
  static bool secLogLock() { return KestAESCipher::m_bSECLogLock; }
};

#endif  // KEST_TESTS_TEST_PEER_H
