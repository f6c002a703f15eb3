// SPDX-License-Identifier: Apache-2.0
// The tool's Key against the library's string API, its oracle: for the built-in key and a
// passphrase's key, every plaintext (one block, several, a zero byte inside, trailing zero
// bytes, beyond the C interface's 1 MiB) encrypts and decrypts byte for byte as
// KestAESCipher::encrypt/decrypt and encryptEx/decryptEx with the passphrase do; a cipher text
// with lower-case digits or under another key decrypts as the library decrypts it; and the
// wrong-key text test accepts only the plaintext that was written.
#include <KestCipher.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keys/key.h"
#include "keys/key_name.h"

namespace kest_test {
namespace {

using namespace std::string_literals;
using kestcipher::Key;
using kestcipher::Secret;

constexpr char kPassphrase[] = "a key test passphrase";

std::string lowerDigits(std::string c) {
  for (std::size_t i = 1; i < c.size(); ++i) {
    if (c[i] >= 'A' && c[i] <= 'F') c[i] = static_cast<char>(c[i] - 'A' + 'a');
  }
  return c;
}

TEST(KeyTest, EncryptsAndDecryptsAsTheLibrary) {
  const Key builtIn = Key::builtIn("default");
  const Key derived = Key::derived("passphrase", Secret(std::string(kPassphrase)), true);
  // Without its passphrase a derived key cannot give back a plaintext with a zero inside.
  const Key lean = Key::derived("lean", Secret(std::string(kPassphrase)));
  const std::vector<std::string> plaintexts = {"x",
                                               "sixteen bytes!!!",
                                               "a value longer than one AES block",
                                               "a\0b"s,
                                               "in\0side\0"s,
                                               std::string(32, 'z'),
                                               "sixteen bytes!!!\0tail"s,
                                               std::string(20, 'q') + "\0r"s,
                                               "\xff\xfe binary",
                                               std::string(1048577, 'L')};
  for (const std::string& p : plaintexts) {
    const std::string label = p.substr(0, 20) + " (" + std::to_string(p.size()) + ")";
    struct Pair {
      const Key& key;
      std::string library;
      std::string libraryPlain;
    } pairs[] = {
        {builtIn, KestAESCipher::encrypt(p), ""},
        {derived, KestAESCipher::encryptEx(p, kPassphrase, 0), ""},
        {lean, KestAESCipher::encryptEx(p, kPassphrase, 0), ""},
    };
    pairs[0].libraryPlain = KestAESCipher::decrypt(pairs[0].library);
    pairs[1].libraryPlain = KestAESCipher::decryptEx(pairs[1].library, kPassphrase, 0);
    pairs[2].libraryPlain =
        pairs[1].libraryPlain.find('\0') == std::string::npos ? pairs[1].libraryPlain : "";
    for (const Pair& c : pairs) {
      ASSERT_EQ(c.key.encrypt(p), c.library) << c.key.name() << " " << label;
      std::vector<char> v;
      ASSERT_EQ(KestAESCipher::convertString2Vct(c.library, v), 1);
      EXPECT_EQ(c.key.encryptVector(p), v) << c.key.name() << " " << label;
      EXPECT_EQ(c.key.decrypt(c.library), c.libraryPlain) << c.key.name() << " " << label;
      EXPECT_EQ(c.key.decryptVector(v), c.libraryPlain) << c.key.name() << " " << label;
      EXPECT_EQ(c.key.decrypt(lowerDigits(c.library)), c.libraryPlain) << c.key.name() << label;
    }
  }
  // Under the other key: the same bytes the library gives (a wrong key is not a failure).
  const std::string underDerived = KestAESCipher::encryptEx("a\0b"s, kPassphrase, 0);
  EXPECT_EQ(builtIn.decrypt(underDerived), KestAESCipher::decrypt(underDerived));
  // What the library refuses, both refuse.
  for (const std::string& bad : {""s, "0123"s, std::string(32, '0'), std::string(31, 'P')}) {
    EXPECT_EQ(builtIn.decrypt(bad), "") << bad;
    EXPECT_EQ(derived.decrypt(bad), "") << bad;
  }
  EXPECT_TRUE(builtIn.sameAs(Key::derived("named default", Secret("default"s))));
  EXPECT_FALSE(builtIn.sameAs(derived));
}

// decryptToText gives the plaintext only when it is text; a zero byte inside is not text, even
// when what comes before it is.
TEST(KeyTest, DecryptToTextAcceptsOnlyText) {
  const Key derived = Key::derived("passphrase", Secret(std::string(kPassphrase)));
  struct Case {
    std::string plaintext;
    bool text;
  } cases[] = {{"db password", true}, {"p\xc3\xa4ss", true},         {"text\0more"s, false},
               {"bell\x07", false},   {std::string(100, 'a'), true}, {"\xff", false}};
  for (const Case& c : cases) {
    Secret got;
    const std::string cipherText = KestAESCipher::encryptEx(c.plaintext, kPassphrase, 0);
    EXPECT_EQ(derived.decryptToText(cipherText, got), c.text) << c.plaintext;
    EXPECT_EQ(got.str(), c.text ? c.plaintext : "") << c.plaintext;
    Secret none;
    EXPECT_FALSE(Key::builtIn("default").decryptToText(cipherText, none) &&
                 none.str() == c.plaintext);
  }
}

// The figure the man page gives for the text test: random 16-byte blocks (what a
// one-block value decrypts to under a key that did not write it) pass about 3.2 times in a
// million, nearly all through non-ASCII UTF-8. 4,000,000 blocks of a fixed seed: 13 expected.
TEST(KeyTest, AWrongKeyPassesTheTextTestAboutThreeTimesInAMillion) {
  std::mt19937_64 random(1);
  int text = 0;
  int ascii = 0;
  unsigned char block[16];
  for (int i = 0; i < 4000000; ++i) {
    const std::uint64_t a = random();
    const std::uint64_t b = random();
    std::memcpy(block, &a, 8);
    std::memcpy(block + 8, &b, 8);
    std::string_view s(reinterpret_cast<const char*>(block), 16);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);  // the zero fill decryption drops
    if (s.find('\0') != std::string_view::npos || !kestcipher::plaintextIsText(s)) continue;
    ++text;
    if (std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; })) ++ascii;
  }
  EXPECT_GE(text, 5) << text;
  EXPECT_LE(text, 25) << text;
  EXPECT_LE(ascii * 5, text) << "most pass through non-ASCII UTF-8";
}

// A batch is one library call for many values: each value's cipher text is that of the value
// alone (marked as its own), and decrypting texts together gives every block of each, zero
// bytes inside and the zero fill included, whatever its neighbours hold.
TEST(KeyTest, ABatchIsEachValueAlone) {
  const Key builtIn = Key::builtIn("default");
  const Key derived = Key::derived("passphrase", Secret(std::string(kPassphrase)));
  const std::vector<std::string> values = {
      "x", "sixteen bytes!!!", "a\0b"s, std::string(40, 'v'), "\xff\xfe binary", "in\0side\0tail"s};
  for (const Key* key : {&builtIn, &derived}) {
    std::vector<std::string_view> views(values.begin(), values.end());
    std::string texts = "kept";
    ASSERT_TRUE(key->encryptBatch(views, texts));
    std::size_t at = 4;
    std::vector<std::string_view> cipherTexts;
    std::string expectedPlain;
    for (const std::string& v : values) {
      const std::string alone = key->encrypt(v);
      EXPECT_EQ(texts.substr(at, alone.size()), alone) << key->name() << ": " << v;
      cipherTexts.push_back(std::string_view(texts).substr(at, alone.size()));
      at += alone.size();
      expectedPlain += v + std::string(alone.size() / 2 - v.size(), '\0');
    }
    EXPECT_EQ(texts.substr(0, 4), "kept");
    EXPECT_EQ(at, texts.size());
    kest::SecretData plain("before", 6);
    ASSERT_TRUE(key->decryptBatch(cipherTexts, plain)) << key->name();
    EXPECT_EQ(std::string(plain.view()), "before" + expectedPlain) << key->name();
    // A zero character would end the text the interface reads: the batch is refused as it is.
    std::string broken(cipherTexts[1]);
    broken[5] = '\0';
    const std::vector<std::string_view> withZero = {cipherTexts[0], broken};
    EXPECT_FALSE(key->decryptBatch(withZero, plain));
    EXPECT_EQ(plain.size(), 6 + expectedPlain.size());
  }
}

// The text test at every byte value in every position of a printable run (its fast path takes
// eight bytes at a time): only printable ASCII and a tab pass, a lone byte above 0x7f is no
// UTF-8, and a well-formed sequence passes wherever it falls.
TEST(KeyTest, TheTextTestAtEveryByteAndPlace) {
  for (int b = 0; b < 256; ++b) {
    const bool text = (b >= 0x20 && b < 0x7f) || b == '\t';
    for (std::size_t at = 0; at < 17; ++at) {
      std::string s(17, 'a');
      s[at] = static_cast<char>(b);
      EXPECT_EQ(kestcipher::plaintextIsText(s), text) << "byte " << b << " at " << at;
    }
  }
  for (std::size_t at = 0; at < 17; ++at) {
    std::string s(17, 'a');
    s.insert(at, "\xc3\xa9");
    EXPECT_TRUE(kestcipher::plaintextIsText(s)) << at;
    s.insert(at, "\x80");
    EXPECT_FALSE(kestcipher::plaintextIsText(s)) << at;
  }
}

// One grammar: each name is a key or not, and a generation number has at most 6 digits.
TEST(KeyTest, KeyNames) {
  struct Case {
    const char* name;
    bool key;
  } cases[] = {{"default", true},           {"dynamic", true},
               {"passphrase", true},        {"previous", true},
               {"previous:0", true},        {"previous:123456", true},
               {"previous:1234567", false}, {"previous:", false},
               {"previous:abc", false},     {"previous:-1", false},
               {"config:/etc/x", true},     {"config:", false},
               {"Default", false},          {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(kestcipher::parseKeyName(c.name).has_value(), c.key) << c.name;
  }
  EXPECT_EQ(kestcipher::parseKeyName("previous:42")->generation, 42);
  EXPECT_EQ(kestcipher::parseKeyName("previous")->generation, -1);
  EXPECT_EQ(kestcipher::parseKeyName("config:/a/b")->configPath, "/a/b");
}

}  // namespace
}  // namespace kest_test
