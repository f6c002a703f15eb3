// SPDX-License-Identifier: Apache-2.0
// The first fetch of the AES ciphers, failed: the next set-up fetches again. A binary of its
// own, so that its one test runs in a process where no cipher has been fetched yet.
#include <KestCryptoProvider.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// FIPS 197, C.1: AES-128.
const unsigned char kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const unsigned char kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const unsigned char kCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                   0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

TEST(ProviderCipherFetch, FailedFetchIsRetriedByTheNextCall) {
  kestProvResetFaults();
  kestProvFailNthCall(KEST_OP_CIPHER_FETCH, 1);
  for (const bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "symEncrypt" : "symDecrypt");
    const unsigned char* in = encrypt ? kPlain : kCipher;
    const unsigned char* want = encrypt ? kCipher : kPlain;
    unsigned char out[16] = {};
    int outLen = 0;
    const auto call = [&] {
      return (encrypt ? symEncrypt : symDecrypt)(KEST_PROV_ALG_AES_ECB, kKey, 16, nullptr, 0, in,
                                                 16, out, &outLen);
    };
    if (encrypt) {
      EXPECT_NE(call(), 0) << "the armed fetch did not fail the call";
    }
    ASSERT_EQ(call(), 0) << "a failed fetch disabled AES for the process";
    EXPECT_EQ(std::memcmp(out, want, 16), 0);
    symForgetKeys();
  }
  EXPECT_EQ(kestProvCallCount(KEST_OP_CIPHER_FETCH), 2) << "fetched once more, then kept";
}

}  // namespace
