// SPDX-License-Identifier: Apache-2.0
// One AES block through the provider's scheduled calls, as the schedule tests make them: ECB
// to encrypt, the text variant to decrypt, 16 bytes in and out. Returns the provider's result.
#ifndef KEST_TESTS_SCHEDULE_CALLS_H
#define KEST_TESTS_SCHEDULE_CALLS_H

#include "KestCryptoProvider.h"

namespace kest_test {

inline int encryptOn(const KestProvAesSchedule& s, const unsigned char* key, int keyLen,
                     const unsigned char* in, unsigned char* out) {
  int outLen = 0;
  return symEncryptScheduled(&s, KEST_PROV_ALG_AES_ECB, key, keyLen, nullptr, 0, in, 16, out,
                             &outLen);
}

inline int decryptOn(const KestProvAesSchedule& s, const unsigned char* key, int keyLen,
                     const unsigned char* in, unsigned char* out) {
  int outLen = 0;
  return symDecryptScheduled(&s, KEST_PROV_ALG_AES_ECB_TEXT, key, keyLen, nullptr, 0, in, 16, out,
                             &outLen);
}

}  // namespace kest_test

#endif  // KEST_TESTS_SCHEDULE_CALLS_H
