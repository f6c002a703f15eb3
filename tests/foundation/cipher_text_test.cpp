// SPDX-License-Identifier: Apache-2.0
// The two persistent cipher text forms: marker, acceptance tests, lenient decoding, and the
// block formatters. These formats are stored by callers, so every rule is pinned here.
#include <KestCipher.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/hex_codec.h"

namespace {

std::vector<char> bytes(std::initializer_list<int> list) {
  std::vector<char> v;
  for (int b : list) v.push_back(static_cast<char>(b));
  return v;
}

TEST(CipherText, VectorToTextMarksOnlyCharacterZero) {
  struct Case {
    int firstByte;
    const char* head;
  } cases[] = {{0x01, "P1"}, {0xC3, "c3"}, {0x00, "P0"}, {0x9F, "YF"}, {0xFF, "fF"}, {0xA0, "a0"}};
  for (const Case& c : cases) {
    std::vector<char> v(32, 0);
    v[0] = static_cast<char>(c.firstByte);
    v[16] = static_cast<char>(c.firstByte);
    const std::string text = KestAESCipher::convertVct2String(v);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_EQ(text.substr(0, 2), c.head);
    // Character 32 starts the second block and is not marked.
    char unmarked[3];
    std::snprintf(unmarked, sizeof unmarked, "%02X", c.firstByte);
    EXPECT_EQ(text.substr(32, 2), unmarked);
  }
  EXPECT_EQ(KestAESCipher::convertVct2String(std::vector<char>(16, 0)), "P" + std::string(31, '0'));
}

TEST(CipherText, VectorToTextRefusesBadSizes) {
  for (std::size_t n : {0u, 1u, 15u, 17u, 31u}) {
    EXPECT_EQ(KestAESCipher::convertVct2String(std::vector<char>(n, 1)), "") << n;
  }
}

TEST(CipherText, RoundTripsEveryWellFormedVector) {
  std::mt19937 rng(7);
  for (std::size_t blocks : {1u, 2u, 3u, 64u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<char> v(blocks * 16);
      for (char& c : v) c = static_cast<char>(rng());
      std::vector<char> back = {1, 2, 3};
      ASSERT_EQ(KestAESCipher::convertString2Vct(KestAESCipher::convertVct2String(v), back), 1);
      EXPECT_EQ(back, v);
    }
  }
}

TEST(CipherText, TextToVectorAcceptanceTests) {
  const std::string marked = "P" + std::string(31, '0');
  struct Case {
    const char* what;
    std::string text;
    int result;
    std::size_t size;
  } cases[] = {
      {"empty", "", 1, 0},
      {"unmarked digit", "0" + std::string(31, '0'), 0, 0},
      {"unmarked letter", "A" + std::string(31, '0'), 0, 0},
      {"just below P", "O" + std::string(31, '0'), 0, 0},
      {"31 characters", marked.substr(0, 31), 0, 0},
      {"33 characters", marked + "0", 0, 0},
      // Whole blocks of 16 bytes in characters, but not whole groups of 32.
      {"16 characters", marked.substr(0, 16), 0, 0},
      {"48 characters", marked + marked.substr(0, 16), 0, 0},
      {"80 characters", marked + marked + marked.substr(0, 16), 0, 0},
      {"high-bit first character", "\x80" + std::string(31, '0'), 0, 0},
      {"0xFF first character", "\xFF" + std::string(31, '0'), 0, 0},
      {"marked", marked, 1, 16},
      {"two blocks", marked + std::string(32, 'F'), 1, 32},
  };
  for (const Case& c : cases) {
    std::vector<char> v(5, 9);
    EXPECT_EQ(KestAESCipher::convertString2Vct(c.text, v), c.result) << c.what;
    EXPECT_EQ(v.size(), c.size) << c.what;
  }
}

TEST(CipherText, LenientDecodingOfCharacters) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<char> head;
  } cases[] = {
      // 'Z' lowered by 32 is ':', digit value 10; ':' then '0' is 0xA0.
      {"Z marker", "Z0" + std::string(30, '0'), bytes({0xA0, 0x00})},
      {"lower-case hex", "Pabcdef" + std::string(25, '0'), bytes({0x0A, 0xBC, 0xDE, 0xF0})},
      // 'G' is 23: 16 * 23 + 0 = 368 = 0x70 mod 256; 'g' is 55.
      {"G and g", "P0G0g0" + std::string(26, '0'), bytes({0x00, 0x70, 0x70})},
      // A space is -16: 16 * -16 + 1 = -255 = 0x01 mod 256.
      {"space", "P0 1" + std::string(28, '0'), bytes({0x00, 0x01})},
  };
  for (const Case& c : cases) {
    std::vector<char> v;
    ASSERT_EQ(KestAESCipher::convertString2Vct(c.text, v), 1) << c.what;
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(std::vector<char>(v.begin(), v.begin() + c.head.size()), c.head) << c.what;
  }
}

// A zero character ends the decoding of its 32-character group; the group still gives 16
// bytes, the rest zero, and an odd count before the zero uses the lone-digit rule.
TEST(CipherText, ZeroCharacterEndsItsGroup) {
  std::string text = "P" + std::string(31, 'F') + std::string(32, 'F');
  text[3] = '\0';  // group 0: "0FF" then NUL -> 0x0F, 0x0F, zeros
  std::vector<char> v;
  ASSERT_EQ(KestAESCipher::convertString2Vct(text, v), 1);
  ASSERT_EQ(v.size(), 32u);
  EXPECT_EQ(std::vector<char>(v.begin(), v.begin() + 16),
            bytes({0x0F, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<char>(v.begin() + 16, v.end()), std::vector<char>(16, '\xFF'));
}

// Decryption decodes the marked first group in place (without storing into the text): it must
// give what its unmarked copy gives, for every first character and wherever a zero character
// ends the group.
TEST(CipherText, MarkedGroupDecodesAsItsUnmarkedCopy) {
  const char pattern[] = "9aF0g7 Ec5B1d3A8";
  for (int c = 0; c < 256; ++c) {
    for (std::size_t nul = 1; nul <= 32; ++nul) {
      char group[32];
      for (std::size_t i = 0; i < 32; ++i) group[i] = pattern[i % 16];
      group[0] = static_cast<char>(c);
      if (nul < 32) group[nul] = '\0';
      char copy[32];
      std::memcpy(copy, group, sizeof copy);
      copy[0] = static_cast<char>(c - 32);
      unsigned char inPlace[16];
      unsigned char fromCopy[16];
      kest::decodeMarkedGroup(group, inPlace);
      kest::decodeGroup(copy, fromCopy);
      EXPECT_EQ(std::memcmp(inPlace, fromCopy, 16), 0) << "first " << c << ", zero at " << nul;
    }
  }
}

TEST(BlockFormatters, FormatStr2ByteRules) {
  struct Case {
    const char* text;
    std::vector<unsigned char> written;
  } cases[] = {
      {"ABC", {0xAB, 0x0C}}, {"G0", {0x70}}, {"00ff7F", {0x00, 0xFF, 0x7F}}, {"", {}},
      {"9", {0x09}},
  };
  for (const Case& c : cases) {
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    KestAESCipher_i::FormatStr2Byte(c.text, out);
    for (std::size_t i = 0; i < c.written.size(); ++i) EXPECT_EQ(out[i], c.written[i]) << c.text;
    EXPECT_EQ(out[c.written.size()], 0xEE) << c.text << ": wrote past (n + 1) / 2 bytes";
  }
}

TEST(BlockFormatters, Format16Byte2StrWritesExactly32Characters) {
  unsigned char block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(i * 17);
  char text[34];
  std::memset(text, 'x', sizeof text);
  KestAESCipher_i::Format16Byte2Str(block, text);
  EXPECT_EQ(std::string(text, 32), "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(text[32], 'x');
}

}  // namespace
