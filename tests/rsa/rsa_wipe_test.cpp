// SPDX-License-Identifier: Apache-2.0
// After the private-key operations return, no freed heap block holds the decrypted key
// password or an unwrapped AES key (freed_memory_probe.cpp inspects every freed block), and the
// stack buffer of the RSA decryption holds 0xCC, not the plaintext (stack_probe.h).
#include <KestCipher.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/freed_memory_probe.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"
#include "support/stack_probe.h"

namespace {

TEST(RsaWiping, PasswordAndUnwrappedKeyNeverReachFreedMemory) {
  const auto& m = kest_test::rsa2048();
  const std::string aesKey = "unwrapped-aes-key-32-bytes-long!";
  const auto wrapped =
      kest_test::oaep(m.key, true, std::vector<unsigned char>(aesKey.begin(), aesKey.end()));
  kest_test::RunInFreshProcess([&] {
    kest_test::TempInstallation tree;
    kest_test::writeRsaInstallation(tree, m);
    tree.activate();
    char* key = nullptr;
    int len = 0;
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 0);  // load outside the probe
    KestRSACipher::freeRSAPublicKey(key);

    for (const std::string* needle : {&m.password, &aesKey}) {
      kest_test::armFreedMemoryProbe(*needle);
      char* plain = nullptr;
      int plainLen = 0;
      ASSERT_EQ(KestRSACipher::decryptWithRSAPrivateKey(
                    reinterpret_cast<const char*>(wrapped.data()), static_cast<int>(wrapped.size()),
                    &plain, plainLen),
                0);
      const std::string text = KestRSACipher::encryptAESWithPubKey(
          "data", 4, reinterpret_cast<const char*>(wrapped.data()),
          static_cast<int>(wrapped.size()));
      EXPECT_EQ(kest_test::disarmFreedMemoryProbe(), 0)
          << "needle of " << needle->size() << " bytes";
      if (needle == &m.password) {
        EXPECT_GE(kest_test::freedBlocksFilledWithWipeByte(), 1) << "the password's 0xCC fill";
      }
      EXPECT_EQ(text.size(), 32u);
      KestRSACipher::freeRSAPlainText(plain);  // the caller's own copy, released after the probe
    }
  });
}

// Copies needle into a stack array and returns without overwriting it: what an unwiped buffer
// leaves behind, for the positive control of the stack scan.
__attribute__((noinline)) void leaveOnStack(const std::string& needle) {
  volatile char buffer[256];
  for (std::size_t i = 0; i < needle.size() && i < sizeof buffer; ++i) buffer[i] = needle[i];
}

TEST(RsaWiping, PrivateKeyBufferOnTheStackIsFilledWith0xCC) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime runs on every function exit, over the very "
                  "dead stack this test reads; the normal and address-sanitizer builds run it";
#endif
  const auto& m = kest_test::rsa2048();
  // The RSA plaintext: the AES key that encryptAESWithPubKey unwraps.
  const std::string aesKey = "unwrapped-aes-key-32-bytes-long!";
  const auto wrapped =
      kest_test::oaep(m.key, true, std::vector<unsigned char>(aesKey.begin(), aesKey.end()));
  kest_test::RunInFreshProcess([&] {
    kest_test::TempInstallation tree;
    kest_test::writeRsaInstallation(tree, m);
    tree.activate();
    char* key = nullptr;
    int len = 0;
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 0);  // load outside the probes
    KestRSACipher::freeRSAPublicKey(key);

    {
      kest_test::StackProbe idle([] {});
      kest_test::StackProbe control([&] { leaveOnStack(aesKey); });
      ASSERT_TRUE(idle.ran() && control.ran());
      ASSERT_TRUE(control.contains(aesKey)) << "the scan must find a buffer left unwiped";
      ASSERT_LT(idle.longestRun(0xCC), 64u);
    }

    const char* in = reinterpret_cast<const char*>(wrapped.data());
    const int inLen = static_cast<int>(wrapped.size());
    const std::string junk(256, 'j');
    // Each call keeps its results in these, so that nothing runs on the probe's stack after
    // the library returns; they are checked and released afterwards.
    int rc = -1;
    char* plain = nullptr;
    int plainLen = 0;
    std::string text;
    struct Case {
      const char* what;
      std::function<void()> call;  // runs on the probe's stack
      int rc;
      std::size_t textSize;
      // The 0xCC run left: the whole buffer, except where the AES encryption that follows the
      // unwrapping reuses the dead frame (all but about 400 bytes in a sanitizer build; the
      // unwrapped key, at the buffer's low end, is still looked for).
      std::size_t fill;
    } cases[] = {
        {"decryptWithRSAPrivateKey, success",
         [&] { rc = KestRSACipher::decryptWithRSAPrivateKey(in, inLen, &plain, plainLen); }, 0, 0,
         4096},
        {"decryptWithRSAPrivateKey, RSA step fails",
         [&] { rc = KestRSACipher::decryptWithRSAPrivateKey(junk.data(), 256, &plain, plainLen); },
         5, 0, 4096},
        {"encryptAESWithPubKey, success",
         [&] { text = KestRSACipher::encryptAESWithPubKey("data", 4, in, inLen); }, -1, 32, 256},
        {"encryptAESWithPubKey, RSA step fails",
         [&] { text = KestRSACipher::encryptAESWithPubKey("data", 4, junk.data(), 256); }, -1, 0,
         4096},
    };
    for (const Case& c : cases) {
      rc = -1;
      text.clear();
      {
        kest_test::StackProbe probe(c.call);
        ASSERT_TRUE(probe.ran()) << c.what;
        EXPECT_FALSE(probe.contains(aesKey)) << c.what << ": plaintext left on the stack";
        EXPECT_GE(probe.longestRun(0xCC), c.fill) << c.what << ": the RSA buffer is not 0xCC";
      }
      EXPECT_EQ(rc, c.rc) << c.what;
      EXPECT_EQ(text.size(), c.textSize) << c.what;
      if (c.rc == 0) {
        EXPECT_EQ(std::string(plain, static_cast<std::size_t>(plainLen)), aesKey) << c.what;
      }
      KestRSACipher::freeRSAPlainText(plain);
      plain = nullptr;
    }
  });
}

}  // namespace
