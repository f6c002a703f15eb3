// SPDX-License-Identifier: Apache-2.0
// No decrypting path hands a plaintext to the allocator: every freed heap block is inspected
// for it, and a working plaintext that is released must hold the fill byte 0xCC
// (freed_memory_probe.cpp replaces operator delete in this binary).
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/freed_memory_probe.h"
#include "support/openssl_reference.h"
#include "support/test_peer.h"

using Peer = KestCipherTestPeer;

namespace {

const std::vector<unsigned char> kKey = kest_test::fromHex("000102030405060708090a0b0c0d0e0f");
// Two blocks of plaintext, each 16 bytes long and recognisable.
const std::string kFirstTwoBlocks =
    "Block-one-secret"
    "Block-two-secret";
// Needles live in statics: a temporary std::string freed after arming would count as a hit.
const std::string kNeedleOne = "Block-one-secret";
const std::string kNeedleTwo = "Block-two-secret";

TEST(Wiping, FailedDecryptionOnThirdBlockLeavesNoPlaintextInFreedMemory) {
  const std::string plain = kFirstTwoBlocks + "Block-three-sec!";
  const std::string text = Peer::encryptInternal(plain, kKey.data());
  std::vector<char> vec;
  Peer::encryptVectorInternal(plain, vec, kKey.data());
  for (int path = 0; path < 2; ++path) {
    kestProvResetFaults();
    kestProvFailNthCall(KEST_OP_SYM_DECRYPT, 3);
    kest_test::armFreedMemoryProbe(kNeedleOne);
    const std::string out = path == 0 ? Peer::decryptInternal(text, kKey.data())
                                      : Peer::decryptVectorInternal(vec, kKey.data());
    EXPECT_EQ(out, "");
    EXPECT_EQ(kest_test::disarmFreedMemoryProbe(), 0) << "path " << path;
    EXPECT_GE(kest_test::freedBlocksFilledWithWipeByte(), 1)
        << "path " << path << ": the working plaintext is released without its 0xCC fill";
  }
  kestProvResetFaults();
}

TEST(Wiping, SuccessfulDecryptionsFreeNoPlaintext) {
  const std::string plain = kFirstTwoBlocks + "and a long tail of plaintext, well past one buffer";
  const std::string text = Peer::encryptInternal(plain, kKey.data());
  std::vector<char> vec;
  Peer::encryptVectorInternal(plain, vec, kKey.data());
  const std::string passText = KestAESCipher::encryptEx(plain, "pass phrase", 0);
  std::vector<char> passVec;
  KestAESCipher::encryptEx(plain, passVec, "pass phrase", 0);

  kest_test::armFreedMemoryProbe(kNeedleTwo);
  {
    // Every result lives until the probe is disarmed, so only the library's own frees count.
    const std::string a = Peer::decryptInternal(text, kKey.data());
    const std::string b = Peer::decryptVectorInternal(vec, kKey.data());
    const std::string c = KestAESCipher::decryptEx(passText, "pass phrase", 0);
    const std::string d = KestAESCipher::decryptEx(passVec, "pass phrase", 0);
    char* out = nullptr;
    int len = static_cast<int>(text.size());
    ASSERT_EQ(KestAESCipher_i::decryptWithKey_128(reinterpret_cast<const char*>(kKey.data()),
                                                  text.c_str(), &out, len),
              0);
    const long hits = kest_test::disarmFreedMemoryProbe();
    EXPECT_EQ(hits, 0);
    EXPECT_EQ(a, plain);
    EXPECT_EQ(b, plain);
    EXPECT_EQ(c, plain);
    EXPECT_EQ(d, plain);
    EXPECT_EQ(std::string(out), plain);
    KestAESCipher_i::freeText(out);
  }
}

}  // namespace
