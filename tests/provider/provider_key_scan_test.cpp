// SPDX-License-Identifier: Apache-2.0
// The provider leaves no symmetric key behind: after symForgetKeys, after a thread ends and in
// a child forked while an idle worker thread lives, this process's writable memory holds no
// copy of a key it was given (key copy, key schedule), and a shorter key set up over a longer
// one leaves none of the longer key's tail. Keys are held masked (support/memory_scan.h); the
// positive control is a key whose run was not ended: the scan must find it.
#include <KestCryptoProvider.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/idle_worker.h"
#include "support/memory_scan.h"
#include "support/openssl_reference.h"

using kest_test::countInForkedChild;
using kest_test::countInProcessMemory;
using kest_test::MaskedSecret;

namespace {

using SymCall = int (*)(int, const unsigned char*, int, const unsigned char*, int,
                        const unsigned char*, int, unsigned char*, int*);

// One block under secret through call; the plain key exists only in a buffer wiped after.
void runBlock(SymCall call, const MaskedSecret& secret) {
  unsigned char key[32];
  secret.unmaskInto(key);
  unsigned char in[16] = {1, 2, 3};
  unsigned char out[16];
  int outLen = 0;
  EXPECT_EQ(call(KEST_PROV_ALG_AES_ECB, key, static_cast<int>(secret.size()), nullptr, 0, in, 16,
                 out, &outLen),
            0);
  kest_test::wipeTestBuffer(key, sizeof key);
}

struct Direction {
  const char* name;
  SymCall call;
};
const Direction kDirections[] = {{"symEncrypt", symEncrypt}, {"symDecrypt", symDecrypt}};

// Keys set up again after a forgotten run, after a change of key length and in place under the
// same length still give the published results (NIST SP 800-38A F.1.1 and F.1.5).
TEST(ProviderKeyScan, RunsAfterForgettingGiveThePublishedBlocks) {
  const std::vector<unsigned char> key128 = kest_test::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::vector<unsigned char> key256 =
      kest_test::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::vector<unsigned char> plain = kest_test::fromHex("6bc1bee22e409f96e93d7e117393172a");
  const std::string cipher128 = "3AD77BB40D7A3660A89ECAF32466EF97";
  const std::string cipher256 = "F3EED1BDB5D2A03C064B5A7E3DB181F8";
  const std::vector<unsigned char> zero(32, 0);
  struct Step {
    SymCall call;
    const std::vector<unsigned char>* key;
    bool forgetAfter;
  };
  const Step steps[] = {{symEncrypt, &key128, true},  {symEncrypt, &key256, false},
                        {symEncrypt, &key128, false}, {symDecrypt, &key128, true},
                        {symDecrypt, &key256, true},  {symEncrypt, &zero, true},
                        {symEncrypt, &key256, false}, {symDecrypt, &key256, true}};
  int i = 0;
  for (const Step& step : steps) {
    const bool encrypt = step.call == symEncrypt;
    const std::string expected =
        step.key == &zero ? "" : (step.key == &key128 ? cipher128 : cipher256);
    std::vector<unsigned char> in = encrypt ? plain : kest_test::fromHex(expected);
    unsigned char out[16];
    int outLen = 0;
    ASSERT_EQ(step.call(KEST_PROV_ALG_AES_ECB, step.key->data(), static_cast<int>(step.key->size()),
                        nullptr, 0, in.data(), 16, out, &outLen),
              0)
        << "step " << i;
    if (step.key != &zero) {
      EXPECT_EQ(kest_test::toHex(out, 16), encrypt ? expected : kest_test::toHex(plain.data(), 16))
          << "step " << i;
    }
    if (step.forgetAfter) symForgetKeys();
    ++i;
  }
}

TEST(ProviderKeyScan, AKeyWhoseRunIsNotEndedIsFound) {
  for (const Direction& d : kDirections) {
    const MaskedSecret key = MaskedSecret::pattern(d.call == symEncrypt ? 1 : 2, 16);
    runBlock(d.call, key);
    EXPECT_GE(countInProcessMemory(key), 1) << d.name << ": the scan does not see the provider";
    symForgetKeys();
    EXPECT_EQ(countInProcessMemory(key), 0) << d.name;
  }
}

TEST(ProviderKeyScan, ForgetKeysLeavesNoCopyOfAnyKeyLength) {
  std::uint32_t seed = 10;
  for (const Direction& d : kDirections) {
    for (const std::size_t length : {16u, 24u, 32u}) {
      const MaskedSecret key = MaskedSecret::pattern(++seed, length);
      runBlock(d.call, key);
      runBlock(d.call, key);  // a run of blocks under one key
      symForgetKeys();
      EXPECT_EQ(countInProcessMemory(key), 0) << d.name << " key length " << length;
    }
  }
}

TEST(ProviderKeyScan, AShorterKeyLeavesNoTailOfTheLongerOne) {
  for (const Direction& d : kDirections) {
    const MaskedSecret longKey = MaskedSecret::pattern(d.call == symEncrypt ? 30 : 31, 32);
    const MaskedSecret tail = longKey.slice(16, 16);
    runBlock(d.call, longKey);
    runBlock(d.call, MaskedSecret::pattern(40, 16));
    EXPECT_EQ(countInProcessMemory(tail), 0) << d.name << ": while the shorter key is in use";
    symForgetKeys();
    EXPECT_EQ(countInProcessMemory(longKey.slice(0, 16)), 0) << d.name;
  }
}

TEST(ProviderKeyScan, AnEndedThreadLeavesNoKey) {
  const MaskedSecret key = MaskedSecret::pattern(50, 16);
  std::thread([&] {
    runBlock(symEncrypt, key);
    runBlock(symDecrypt, key);
  }).join();
  EXPECT_EQ(countInProcessMemory(key), 0);
}

// A worker finishes its run and stays alive; a child forked now must not inherit its key.
TEST(ProviderKeyScan, AChildForkedBesideAnIdleWorkerInheritsNoKey) {
  const MaskedSecret key = MaskedSecret::pattern(60, 16);
  kest_test::IdleWorker worker([&] {
    runBlock(symEncrypt, key);
    runBlock(symDecrypt, key);
    symForgetKeys();
  });
  const long inChild = countInForkedChild(key);
  worker.release();
  EXPECT_EQ(inChild, 0) << "the child found the worker's key";
}

}  // namespace
