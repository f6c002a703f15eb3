// SPDX-License-Identifier: Apache-2.0
// The exported AES methods with no installation configured (the dynamic key is then the
// default key): keys, lengths, determinism, passphrase overloads and their edge results.
#include <KestCipher.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/installation.h"

using kest_test::underDefaultKey;
using kest_test::underPassphrase;

namespace {

// Exercises the std::string and std::vector overloads with the root cleared, comparing their
// results with reference values computed under the default key or a passphrase. The string forms
// carry marked hex text and the vector forms raw cipher bytes, so the same value is twice as long
// as text. Refused input shows up as an empty result, not as an error code, whereas a wrong
// passphrase yields bytes that are merely meaningless. SetUp clears the root and the crypto flag
// before each test, because the expected values hold only when no configured key is in use.
class AesCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    kest_test::clearRoot();
    KestAESCipher::setCryptoBoolean(false);
  }
};

TEST_F(AesCipher, EachKeyMatchesOpenSsl) {
  // Lengths 1, 24, 16 and 100 give 1, 2, 1 and 7 blocks, so both partly filled and exactly full
  // last blocks are compared.
  for (const std::string& x : {std::string("p"), std::string("24-byte password, really"),
                               std::string(16, 'k'), std::string(100, 'm')}) {
    EXPECT_EQ(KestAESCipher::encrypt(x), underDefaultKey(x));
    EXPECT_EQ(KestAESCipher::encryptEx(x), underDefaultKey(x)) << "no installation: default key";
    EXPECT_EQ(KestAESCipher::encryptEx(x, "caller passphrase", 0),
              underPassphrase("caller passphrase", x));
    EXPECT_EQ(KestAESCipher::encryptEx(x, " ", 0), underPassphrase(" ", x))
        << "a space is a passphrase";
    // The word default as passphrase selects the default key itself and is not run through the
    // passphrase derivation; the number beside it changes nothing.
    EXPECT_EQ(KestAESCipher::encryptEx(x, "default", 12345), KestAESCipher::encrypt(x));
  }
}

TEST_F(AesCipher, RoundTripsOnEveryOverload) {
  const std::string x = "a stored component password";
  std::vector<char> v;
  EXPECT_EQ(KestAESCipher::decrypt(KestAESCipher::encrypt(x)), x);
  KestAESCipher::encrypt(x, v);
  EXPECT_EQ(KestAESCipher::decrypt(v), x);
  EXPECT_EQ(KestAESCipher::decryptEx(KestAESCipher::encryptEx(x)), x);
  KestAESCipher::encryptEx(x, v);
  EXPECT_EQ(KestAESCipher::decryptEx(v), x);
  // The integer differs between the two calls on purpose: if it took part in the key, the value
  // would not come back.
  EXPECT_EQ(KestAESCipher::decryptEx(KestAESCipher::encryptEx(x, "pp", 1), "pp", 2), x);
  KestAESCipher::encryptEx(x, v, "pp", 3);
  EXPECT_EQ(KestAESCipher::decryptEx(v, "pp", 4), x);
  // v still holds the raw bytes encrypted with 3. Converted to text they must equal a fresh
  // encryption with 5.
  EXPECT_EQ(KestAESCipher::convertVct2String(v), KestAESCipher::encryptEx(x, "pp", 5));
}

TEST_F(AesCipher, DeterministicAndBlockwise) {
  // Two identical 16-byte chunks under one key, with no chaining or random start value, so their
  // cipher blocks are identical too.
  const std::string x = std::string(16, 'A') + std::string(16, 'A');
  const std::string t = KestAESCipher::encrypt(x);
  EXPECT_EQ(t, KestAESCipher::encrypt(x));
  ASSERT_EQ(t.size(), 64u);
  // Equal chunks give equal groups, apart from the marker on character 0.
  EXPECT_EQ(static_cast<char>(t[0] - 32), t[32]);
  // Only the first character of the whole text carries the marker, which adds 32 to its code, so
  // the other 31 characters of both groups match directly.
  EXPECT_EQ(t.substr(1, 31), t.substr(33, 31));
  std::vector<char> v;
  KestAESCipher::encrypt(std::string(17, 'x'), v);
  // The vector form holds 16 raw bytes a block: 17 bytes fill two blocks, so 32 and not 64.
  EXPECT_EQ(v.size(), 32u);
}

TEST_F(AesCipher, EmptyInputsAndEmptyPassphrase) {
  const std::string valid = KestAESCipher::encrypt("value");
  std::vector<char> validVec;
  KestAESCipher::encrypt("value", validVec);
  EXPECT_EQ(KestAESCipher::encrypt(""), "");
  EXPECT_EQ(KestAESCipher::encryptEx(""), "");
  EXPECT_EQ(KestAESCipher::decrypt(std::string()), "");
  EXPECT_EQ(KestAESCipher::decryptEx(std::vector<char>()), "");
  EXPECT_EQ(KestAESCipher::encryptEx("value", "", 0), "");
  // A wrong but non-empty passphrase gives non-empty garbage, so an empty result here means the
  // empty passphrase was refused before decrypting.
  EXPECT_EQ(KestAESCipher::decryptEx(valid, "", 0), "");
  EXPECT_EQ(KestAESCipher::decryptEx(validVec, "", 0), "");
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type.
  for (auto encryptToVector :
       {+[](std::vector<char>& v) { KestAESCipher::encrypt("", v); },
        +[](std::vector<char>& v) { KestAESCipher::encryptEx("", v); },
        +[](std::vector<char>& v) { KestAESCipher::encryptEx("", v, "pp", 0); },
        +[](std::vector<char>& v) { KestAESCipher::encryptEx("value", v, "", 0); }}) {
    // Filled beforehand, so the check fails if a refused call leaves the vector as it was.
    std::vector<char> v(7, 'x');
    encryptToVector(v);
    EXPECT_TRUE(v.empty());
  }
}

// A text of whole 16-byte blocks in characters (16, 48, 80) but not whole 32-character groups
// is refused on every text overload, even when its characters are real cipher text.
TEST_F(AesCipher, DecryptRefusesTextsThatAreNotWholeGroups) {
  // 90 bytes need six blocks, so each full text has 192 characters and every cut below is a true
  // prefix of it.
  const std::string plain(90, 'y');
  struct Overload {
    const char* name;
    std::string text;  // 96 characters of real cipher text under the overload's key
    std::function<std::string(const std::string&)> decrypt;
  } overloads[] = {
      {"decrypt", KestAESCipher::encrypt(plain),
       [](const std::string& t) { return KestAESCipher::decrypt(t); }},
      {"decryptEx", KestAESCipher::encryptEx(plain),
       [](const std::string& t) { return KestAESCipher::decryptEx(t); }},
      {"decryptEx(passphrase)", KestAESCipher::encryptEx(plain, "pp", 0),
       [](const std::string& t) { return KestAESCipher::decryptEx(t, "pp", 0); }},
  };
  for (const Overload& o : overloads) {
    // Decrypting the full text first proves that key and text belong together, so the empty
    // results below come from the cut alone.
    ASSERT_EQ(o.decrypt(o.text), plain) << o.name;
    // Half a group, one and a half, and two and a half. Each prefix keeps the marked first
    // character.
    for (std::size_t n : {16u, 48u, 80u}) {
      EXPECT_EQ(o.decrypt(o.text.substr(0, n)), "") << o.name << ", " << n << " characters";
    }
  }
}

// The format carries no integrity check, so callers cannot detect a wrong passphrase from the
// result being empty.
TEST_F(AesCipher, WrongPassphraseGivesUnrelatedBytes) {
  const std::string back =
      KestAESCipher::decryptEx(KestAESCipher::encryptEx("secret", "right", 0), "wrong", 0);
  EXPECT_FALSE(back.empty());
  EXPECT_NE(back, "secret");
}

}  // namespace
