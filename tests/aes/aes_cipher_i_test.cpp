// SPDX-License-Identifier: Apache-2.0
// KestAESCipher_i: the C-buffer cipher text, its limits and result codes, and decryptEx.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/installation.h"

namespace {

// Checks the C-buffer cipher interface from both sides: what a successful call returns and what a
// refused or failed call leaves alone. The length argument works both ways. It goes in as the
// bytes or characters to read and comes back as the length of the result, so a test often passes
// one call's output length to the next. Output arrays come from the library and go back through
// freeText. Result 0 is success, 1 a refused argument and 2 a provider failure; the std::string
// decryptEx reports refusal as -1 instead.
const std::vector<unsigned char> kKeyBytes = kest_test::fromHex("00112233445566778899aabbccddeeff");
const char* kKey = reinterpret_cast<const char*>(kKeyBytes.data());

// Starts at null and releases whatever the call stored, also when an ASSERT leaves the test early.
// A call that stored nothing leaves null here, which freeText accepts with result 0.
struct Buffer {
  char* p = nullptr;
  ~Buffer() { KestAESCipher_i::freeText(p); }
};

class AesCipherI : public ::testing::Test {
 protected:
  // Fault settings, the configured root and the crypto flag outlive a single test, so each test
  // starts by putting all three back.
  void SetUp() override {
    kestProvResetFaults();
    kest_test::clearRoot();
    KestAESCipher::setCryptoBoolean(false);
  }
  void TearDown() override { kestProvResetFaults(); }
};

// Covers one byte, an exact block, one byte over a block and many blocks.
TEST_F(AesCipherI, EncryptLengthsAndEquivalence) {
  for (int n : {1, 16, 17, 1000}) {
    const std::string plain(static_cast<std::size_t>(n), 'e');
    Buffer out;
    int len = n;
    ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(kKey, plain.data(), &out.p, len), 0);
    // Each started 16-byte block becomes 32 characters: 1 and 16 give 32, 17 gives 64, and 1000
    // gives 63 blocks, so 2016.
    EXPECT_EQ(len, 32 * ((n + 15) / 16));
    EXPECT_EQ(std::string(out.p), kest_test::expectedCipherText(kKeyBytes.data(), 16, plain));
  }
  // Passing the default key's own bytes must give the same text as encrypt, which ties the C
  // interface to the std::string one.
  const auto defaultKey = kest_test::configuredDefaultKey();
  Buffer out;
  int len = 9;
  ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(defaultKey.data()),
                                                "ninechars", &out.p, len),
            0);
  EXPECT_EQ(std::string(out.p), KestAESCipher::encrypt("ninechars"));
}

TEST_F(AesCipherI, RefusedArgumentsLeaveOutputsAlone) {
  const std::string big(0x100001, 'b');
  const std::string text = KestAESCipher::encrypt("x");
  // Real cipher text cut to a multiple of 16 characters that is not one of 32.
  const std::string text16 = KestAESCipher::encrypt(std::string(40, 'y')).substr(0, 16);
  // 40 bytes make three blocks, so 96 characters. The first 48 are one and a half groups and keep
  // the marked first character, which leaves the length as the reason for refusal.
  const std::string text48 = KestAESCipher::encrypt(std::string(40, 'y')).substr(0, 48);
  // 90 bytes make six groups, 192 characters; 80 of them are two and a half groups.
  const std::string text80 = KestAESCipher::encrypt(std::string(90, 'y')).substr(0, 80);
  // Each row breaks one rule. The rows with odd text lengths pass len 1000, more than the text
  // holds, so the text's own length decides and not a short len.
  struct Case {
    const char* what;
    bool encrypt;
    const char* key;
    const char* input;
    int len;
  } cases[] = {
      {"len 0", true, kKey, "abc", 0},
      {"negative len", true, kKey, "abc", -3},
      {"len 1048577", true, kKey, big.data(), 0x100001},
      {"null key", true, nullptr, "abc", 3},
      {"null input", true, kKey, nullptr, 3},
      {"decrypt len 0", false, kKey, text.c_str(), 0},
      {"decrypt null text", false, kKey, nullptr, 32},
      {"decrypt empty text", false, kKey, "", 32},
      {"decrypt unmarked digit", false, kKey, "0123456789ABCDEF0123456789ABCDEF", 32},
      {"decrypt unmarked letter", false, kKey, "A123456789ABCDEF0123456789ABCDEF", 32},
      {"decrypt 31 characters", false, kKey, "P123456789ABCDEF0123456789ABCDE", 1000},
      {"decrypt 33 characters", false, kKey, "P123456789ABCDEF0123456789ABCDEF0", 1000},
      {"decrypt 16 characters", false, kKey, text16.c_str(), 1000},
      {"decrypt 48 characters", false, kKey, text48.c_str(), 1000},
      {"decrypt 80 characters", false, kKey, text80.c_str(), 1000},
  };
  for (const Case& c : cases) {
    char sentinel = 's';
    // Pointing out at a local makes any store to it visible, even a store of null. The local is
    // never handed to freeText.
    char* out = &sentinel;
    int len = c.len;
    const int r = c.encrypt ? KestAESCipher_i::encryptWithKey_128(c.key, c.input, &out, len)
                            : KestAESCipher_i::decryptWithKey_128(c.key, c.input, &out, len);
    EXPECT_EQ(r, 1) << c.what;
    EXPECT_EQ(out, &sentinel) << c.what;
    EXPECT_EQ(len, c.len) << c.what;
  }
}

// 0x100000 bytes is the largest accepted input; the refusal test above uses one byte more.
TEST_F(AesCipherI, OneMebibyteIsTheLimit) {
  const std::string big(0x100000, 'm');
  Buffer text;
  int len = 0x100000;
  ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(kKey, big.data(), &text.p, len), 0);
  EXPECT_EQ(len, 2 * 0x100000);
  // Decrypting is bounded by len too: 1 MiB of text is half the groups.
  Buffer plain;
  // Goes in as a count of characters and comes back as a count of bytes: 1048576 characters are
  // 32768 groups of 32, each giving 16 bytes, so 524288.
  int dlen = 0x100000;
  ASSERT_EQ(KestAESCipher_i::decryptWithKey_128(kKey, text.p, &plain.p, dlen), 0);
  EXPECT_EQ(dlen, 0x100000 / 2);
}

TEST_F(AesCipherI, DecryptLenSelectsLeadingGroups) {
  Buffer text;
  int len = 32;
  const std::string plain = std::string(16, '1') + std::string(16, '2');
  ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(kKey, plain.data(), &text.p, len), 0);
  // len is rounded up to whole groups and capped at the text's end. The text has 64 characters: 1
  // and 32 select one group, 33 selects two, and 1000 also stops at two.
  struct Case {
    int len;
    std::string back;
  } cases[] = {{1, std::string(16, '1')}, {32, std::string(16, '1')}, {33, plain}, {1000, plain}};
  for (const Case& c : cases) {
    Buffer out;
    int n = c.len;
    ASSERT_EQ(KestAESCipher_i::decryptWithKey_128(kKey, text.p, &out.p, n), 0) << c.len;
    EXPECT_EQ(std::string(out.p), c.back) << c.len;
    EXPECT_EQ(n, static_cast<int>(c.back.size()));
  }
}

TEST_F(AesCipherI, ZeroBytesInThePlaintext) {
  // Seven bytes, so the block is filled with nine more zeros. After decryption the two trailing
  // zeros cannot be told from that fill, while the zero between b and c must survive.
  const char inner[] = {'a', 'b', 0, 'c', 'd', 0, 0};
  Buffer text;
  int len = sizeof inner;
  ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(kKey, inner, &text.p, len), 0);
  Buffer out;
  // len now holds the text length, 32, and no longer the 7 bytes passed in.
  int n = len;
  ASSERT_EQ(KestAESCipher_i::decryptWithKey_128(kKey, text.p, &out.p, n), 0);
  EXPECT_EQ(n, 2) << "len counts up to the first zero byte";
  EXPECT_EQ(0, std::memcmp(out.p, "ab\0cd\0", 6))
      << "the buffer holds every byte to the last non-zero";

  // With no non-zero byte to stop at, the block is kept whole: 16 zero bytes and a terminator, the
  // 17 compared below, while the reported length is 0.
  const char zeros[5] = {};
  Buffer ztext;
  len = 5;
  ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(kKey, zeros, &ztext.p, len), 0);
  Buffer zout;
  n = len;
  ASSERT_EQ(KestAESCipher_i::decryptWithKey_128(kKey, ztext.p, &zout.p, n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(0, std::memcmp(zout.p, std::string(17, '\0').data(), 17));
}

TEST_F(AesCipherI, ProviderFailureGivesTwoAndNoOutput) {
  Buffer text;
  int len = 40;
  const std::string plain(40, 'f');
  ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(kKey, plain.data(), &text.p, len), 0);
  char sentinel = 's';
  char* out = &sentinel;
  int n = 40;
  // 40 bytes are three blocks, so the failure comes on the last one, after two have succeeded; no
  // partial text may reach the caller.
  kestProvFailNthCall(KEST_OP_SYM_ENCRYPT, 3);
  EXPECT_EQ(KestAESCipher_i::encryptWithKey_128(kKey, plain.data(), &out, n), 2);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(n, 40);
  // Fails the second of three groups. len is 96 here, the text length from the first call.
  kestProvFailNthCall(KEST_OP_SYM_DECRYPT, 2);
  n = len;
  EXPECT_EQ(KestAESCipher_i::decryptWithKey_128(kKey, text.p, &out, n), 2);
  EXPECT_EQ(out, &sentinel);
  EXPECT_EQ(n, len);
  EXPECT_EQ(KestAESCipher_i::freeText(nullptr), 0);
}

TEST_F(AesCipherI, DecryptExUnderTheDynamicKey) {
  const std::string x = "password without zero bytes";
  std::string plain = "before";
  EXPECT_EQ(KestAESCipher_i::decryptEx(KestAESCipher::encryptEx(x), plain), 0);
  EXPECT_EQ(plain, KestAESCipher::decryptEx(KestAESCipher::encryptEx(x)));
  // Empty, too short without a marker, and 31 characters that start with a valid marker but miss a
  // whole group by one. The caller's string must keep its earlier value each time.
  for (const std::string& bad : {std::string(), std::string("0123"), std::string(31, 'P')}) {
    plain = "before";
    EXPECT_EQ(KestAESCipher_i::decryptEx(bad, plain), -1);
    EXPECT_EQ(plain, "before");
  }
}

}  // namespace
