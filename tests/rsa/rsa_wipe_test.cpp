// After the private-key operations return, no freed heap block holds the decrypted key
// password or an unwrapped AES key (freed_memory_probe.cpp inspects every freed block).
#include <KestCipher.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/freed_memory_probe.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"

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
      EXPECT_EQ(text.size(), 32u);
      KestRSACipher::freeRSAPlainText(plain);  // the caller's own copy, released after the probe
    }
  });
}

}  // namespace
