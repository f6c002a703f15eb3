// SPDX-License-Identifier: Apache-2.0
// The provider's AES on schedules the caller places: the blocks OpenSSL's AES-ECB gives for
// random keys of every length and random blocks, both directions; what a schedule is refused
// for; and the fault hook of the key set-up. (What a schedule leaves in memory:
// provider_schedule_scan_test.cpp.)
#include <KestCryptoProvider.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/openssl_reference.h"
#include "support/schedule_calls.h"

namespace {

bool allZero(const KestProvAesSchedule& s) {
  for (unsigned char b : s.opaque) {
    if (b != 0) return false;
  }
  return true;
}

using kest_test::decryptOn;
using kest_test::encryptOn;

TEST(ProviderSchedule, BlocksAreOpenSslAesEcbForRandomKeysOfEveryLength) {
  std::mt19937 rng(1987);
  for (const int keyLen : {16, 24, 32}) {
    for (int i = 0; i < 500; ++i) {
      unsigned char key[32];
      for (unsigned char& b : key) b = static_cast<unsigned char>(rng() & 0xff);
      KestProvAesSchedule enc;
      KestProvAesSchedule dec;
      ASSERT_EQ(symScheduleKey(KEST_PROV_AES_ENCRYPT, key, keyLen, &enc), 0);
      ASSERT_EQ(symScheduleKey(KEST_PROV_AES_DECRYPT, key, keyLen, &dec), 0);
      std::string plain(64, '\0');
      for (char& c : plain) c = static_cast<char>(rng() & 0xff);
      const std::vector<unsigned char> expected = kest_test::opensslEcbEncrypt(key, keyLen, plain);
      for (int b = 0; b < 4; ++b) {
        const auto* in = reinterpret_cast<const unsigned char*>(plain.data()) + 16 * b;
        unsigned char out[16];
        unsigned char back[16];
        ASSERT_EQ(encryptOn(enc, key, keyLen, in, out), 0);
        ASSERT_EQ(0, std::memcmp(out, expected.data() + 16 * b, 16))
            << "key length " << keyLen << ", case " << i << ", block " << b;
        ASSERT_EQ(decryptOn(dec, key, keyLen, out, back), 0);
        ASSERT_EQ(0, std::memcmp(back, in, 16)) << "key length " << keyLen << ", case " << i;
      }
    }
  }
}

TEST(ProviderSchedule, RefusesWhatItWasNotBuiltFor) {
  const std::vector<unsigned char> key = kest_test::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  std::vector<unsigned char> other = key;
  other[15] ^= 1;
  KestProvAesSchedule enc;
  ASSERT_EQ(symScheduleKey(KEST_PROV_AES_ENCRYPT, key.data(), 16, &enc), 0);
  const KestProvAesSchedule none = {};
  const unsigned char in[16] = {1, 2, 3};
  const unsigned char iv[16] = {};
  const std::vector<unsigned char> longKey(32, 7);
  struct Case {
    const char* what;
    const KestProvAesSchedule* schedule;
    bool decrypt;
    const unsigned char* key;
    int keyLen;
    int algorithm;
    const unsigned char* iv;
    int ivLen;
    int inLen;
  } cases[] = {
      {"the schedule of another direction", &enc, true, key.data(), 16, KEST_PROV_ALG_AES_ECB,
       nullptr, 0, 16},
      {"another key", &enc, false, other.data(), 16, KEST_PROV_ALG_AES_ECB, nullptr, 0, 16},
      {"another key length", &enc, false, longKey.data(), 32, KEST_PROV_ALG_AES_ECB, nullptr, 0,
       16},
      {"an all-zero schedule", &none, false, key.data(), 16, KEST_PROV_ALG_AES_ECB, nullptr, 0, 16},
      {"no schedule", nullptr, false, key.data(), 16, KEST_PROV_ALG_AES_ECB, nullptr, 0, 16},
      {"an unknown algorithm", &enc, false, key.data(), 16, 0x13, nullptr, 0, 16},
      {"an IV", &enc, false, key.data(), 16, KEST_PROV_ALG_AES_ECB, iv, 16, 16},
      {"input 15 bytes", &enc, false, key.data(), 16, KEST_PROV_ALG_AES_ECB, nullptr, 0, 15},
      {"no key", &enc, false, nullptr, 16, KEST_PROV_ALG_AES_ECB, nullptr, 0, 16},
  };
  for (const Case& c : cases) {
    unsigned char out[16];
    std::memset(out, 0xAB, sizeof out);
    int outLen = -5;
    const auto call = c.decrypt ? symDecryptScheduled : symEncryptScheduled;
    EXPECT_NE(
        call(c.schedule, c.algorithm, c.key, c.keyLen, c.iv, c.ivLen, in, c.inLen, out, &outLen), 0)
        << c.what;
    EXPECT_EQ(out[0], 0xAB) << c.what;
    EXPECT_EQ(outLen, -5) << c.what;
  }

  struct Setup {
    const char* what;
    int direction;
    const unsigned char* key;
    int keyLen;
  } setups[] = {{"key length 15", KEST_PROV_AES_ENCRYPT, longKey.data(), 15},
                {"key length 0", KEST_PROV_AES_ENCRYPT, longKey.data(), 0},
                {"key length 33", KEST_PROV_AES_DECRYPT, longKey.data(), 33},
                {"direction 2", 2, key.data(), 16},
                {"no key", KEST_PROV_AES_ENCRYPT, nullptr, 16}};
  for (const Setup& s : setups) {
    KestProvAesSchedule schedule;
    std::memset(&schedule, 0x5A, sizeof schedule);
    EXPECT_NE(symScheduleKey(s.direction, s.key, s.keyLen, &schedule), 0) << s.what;
    EXPECT_TRUE(allZero(schedule)) << s.what << ": a refused schedule is not all zero";
  }
  EXPECT_NE(symScheduleKey(KEST_PROV_AES_ENCRYPT, key.data(), 16, nullptr), 0);
}

TEST(ProviderSchedule, TheKeySetUpHasAFaultOfItsOwnAndTheBlocksCountAsSymCalls) {
  kestProvResetFaults();
  const std::vector<unsigned char> key = kest_test::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  KestProvAesSchedule s;
  kestProvFailNthCall(KEST_OP_SYM_SCHEDULE, 1);
  EXPECT_NE(symScheduleKey(KEST_PROV_AES_ENCRYPT, key.data(), 16, &s), 0);
  EXPECT_TRUE(allZero(s));
  ASSERT_EQ(symScheduleKey(KEST_PROV_AES_ENCRYPT, key.data(), 16, &s), 0);
  const unsigned char in[16] = {};
  unsigned char out[16];
  kestProvFailNthCall(KEST_OP_SYM_ENCRYPT, 2);
  EXPECT_EQ(encryptOn(s, key.data(), 16, in, out), 0);
  EXPECT_NE(encryptOn(s, key.data(), 16, in, out), 0);
  EXPECT_EQ(kestProvCallCount(KEST_OP_SYM_SCHEDULE), 2);
  EXPECT_EQ(kestProvCallCount(KEST_OP_SYM_ENCRYPT), 2);
  kestProvResetFaults();
}

}  // namespace
