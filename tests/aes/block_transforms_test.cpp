// SPDX-License-Identifier: Apache-2.0
// The four block transforms against OpenSSL's own AES-ECB, their zero-fill rules, their
// refusals (no provider call) and provider failures on a chosen block.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/openssl_reference.h"
#include "support/test_peer.h"

using Peer = KestCipherTestPeer;

namespace {

// Calls the internal transforms directly through the test peer with an explicit AES-128 key, so no
// key loading or passphrase takes part. Encrypting fills the last block with zeros and yields
// marked hex text or raw bytes; decrypting reverses that and drops trailing zeros. Results are
// compared with a published vector and with OpenSSL, and then refusals and injected provider
// failures must both end in an empty result. The provider's fault settings and call counts are
// shared by the whole process, so the fixture resets them around each test.
const std::vector<unsigned char> kNistKey = kest_test::fromHex("2b7e151628aed2a6abf7158809cf4f3c");

class BlockTransforms : public ::testing::Test {
 protected:
  void SetUp() override { kestProvResetFaults(); }
  void TearDown() override { kestProvResetFaults(); }
  const unsigned char* key() const { return kNistKey.data(); }
  // Sums both directions, so a refusal test notices a provider call of either kind.
  static long providerCalls() {
    return kestProvCallCount(KEST_OP_SYM_ENCRYPT) + kestProvCallCount(KEST_OP_SYM_DECRYPT);
  }
};

TEST_F(BlockTransforms, CipherTextEqualsOpenSslEcbOfZeroFilledPlaintext) {
  // The NIST SP 800-38A ECB-AES128 plaintext as one 64-byte value.
  const auto nist = kest_test::fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string nistPlain(nist.begin(), nist.end());
  // Four blocks give 128 characters. The first cipher byte is 3A, and the marker adds 32 to the
  // code of its 3, which makes S; the rest is plain upper-case hex.
  EXPECT_EQ(Peer::encryptInternal(nistPlain, key()),
            "S"
            "AD77BB40D7A3660A89ECAF32466EF97F5D3D58503B9699DE785895A96FDBAAF"
            "43B1CD7F598ECE23881B00E3ED0306887B0C785E27E8AD3F8223207104725DD4");
  // The value with an inner zero needs its explicit length 9, or it would end after four
  // characters. 1000 bytes give 63 blocks and 2016 characters.
  for (const std::string& plain : {std::string("a"), std::string(16, 'b'), std::string(17, 'c'),
                                   std::string("pass\0word", 9), std::string(1000, 'z')}) {
    const std::string text = Peer::encryptInternal(plain, key());
    EXPECT_EQ(text, kest_test::expectedCipherText(key(), 16, plain));
    EXPECT_EQ(text.size(), 32 * ((plain.size() + 15) / 16));
    std::vector<char> vec;
    Peer::encryptVectorInternal(plain, vec, key());
    EXPECT_EQ(KestAESCipher::convertVct2String(vec), text) << "the two forms must convert";
  }
}

TEST_F(BlockTransforms, RoundTripsAndZeroFillRemoval) {
  // Trailing zeros are dropped because they look the same as the fill, so abc with two zeros comes
  // back as abc. A value of zeros alone is the exception: nothing is dropped, and 20 zeros return
  // as the full 32 bytes of two blocks.
  struct Case {
    const char* what;
    std::string plain;
    std::string back;  // from both paths
  } cases[] = {
      {"short", "secret", "secret"},
      {"one block", std::string(16, 'q'), std::string(16, 'q')},
      {"seventeen", std::string(17, 'r'), std::string(17, 'r')},
      {"trailing zeros go", std::string("abc\0\0", 5), "abc"},
      {"inner zero stays", std::string("ab\0de", 5), std::string("ab\0de", 5)},
      {"inner zero in the last of two blocks", std::string(16, 'x') + std::string("y\0z", 3),
       std::string(16, 'x') + std::string("y\0z", 3)},
      {"only zeros, one block", std::string(3, '\0'), std::string(16, '\0')},
      {"only zeros, two blocks", std::string(20, '\0'), std::string(32, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Peer::decryptInternal(Peer::encryptInternal(c.plain, key()), key()), c.back)
        << c.what;
    std::vector<char> vec;
    Peer::encryptVectorInternal(c.plain, vec, key());
    // Raw form: 20 bytes take two blocks and so 32 bytes, with no marker and no hex.
    EXPECT_EQ(vec.size(), 16 * ((c.plain.size() + 15) / 16)) << c.what;
    EXPECT_EQ(Peer::decryptVectorInternal(vec, key()), c.back) << c.what;
  }
}

TEST_F(BlockTransforms, RefusalsMakeNoProviderCall) {
  // P is the digit 0 with 32 added, so this is a well-formed single group; most of the texts below
  // are that group with one thing wrong.
  const std::string marked = "P" + std::string(31, '0');
  // In turn: empty, first character unmarked, one character short, two too many, and a first byte
  // with its top bit set, which is negative where char is signed.
  for (const std::string& text : {std::string(), "0" + std::string(31, '0'), marked.substr(0, 31),
                                  marked + "00", "\x90" + std::string(31, '0')}) {
    EXPECT_EQ(Peer::decryptInternal(text, key()), "");
  }
  // Raw cipher bytes must be a non-empty multiple of 16; 15 and 17 lie on either side of one
  // block.
  for (std::size_t n : {0u, 15u, 17u}) {
    EXPECT_EQ(Peer::decryptVectorInternal(std::vector<char>(n, 1), key()), "") << n;
  }
  EXPECT_EQ(Peer::encryptInternal("", key()), "");
  std::vector<char> vec(40, 1);
  Peer::encryptVectorInternal("", vec, key());
  EXPECT_TRUE(vec.empty());
  // The count starts from SetUp's reset, so 0 proves that the arguments were rejected before any
  // block was processed.
  EXPECT_EQ(providerCalls(), 0);
}

TEST_F(BlockTransforms, ProviderFailureOnAnyBlockGivesEmptyResult) {
  const std::string plain(48, 'p');  // three blocks
  // Both cipher forms are made before a fault is armed, so the decrypt checks below work on good
  // input.
  const std::string text = Peer::encryptInternal(plain, key());
  std::vector<char> vec;
  Peer::encryptVectorInternal(plain, vec, key());
  // The first and the last of three blocks: failing on the third shows that blocks already
  // finished are discarded too.
  for (int failing : {1, 3}) {
    kestProvFailNthCall(KEST_OP_SYM_ENCRYPT, failing);
    EXPECT_EQ(Peer::encryptInternal(plain, key()), "") << failing;
    kestProvFailNthCall(KEST_OP_SYM_ENCRYPT, failing);
    // Starts with five bytes, so an empty vector afterwards shows that the failed call cleared it.
    std::vector<char> out(5, 1);
    Peer::encryptVectorInternal(plain, out, key());
    EXPECT_TRUE(out.empty()) << failing;
    kestProvFailNthCall(KEST_OP_SYM_DECRYPT, failing);
    EXPECT_EQ(Peer::decryptInternal(text, key()), "") << failing;
    kestProvFailNthCall(KEST_OP_SYM_DECRYPT, failing);
    EXPECT_EQ(Peer::decryptVectorInternal(vec, key()), "") << failing;
  }
}

TEST_F(BlockTransforms, WrongKeyGivesUnrelatedBytesNotAnError) {
  // A copy, because the other tests share kNistKey.
  std::vector<unsigned char> other = kNistKey;
  // One flipped bit, 2b to 2a, is enough: the block decrypts without an error, but to unrelated
  // bytes.
  other[0] ^= 1;
  const std::string back =
      Peer::decryptInternal(Peer::encryptInternal("attack at dawn", key()), other.data());
  EXPECT_FALSE(back.empty());
  EXPECT_NE(back, "attack at dawn");
}

}  // namespace
