// SPDX-License-Identifier: Apache-2.0
// Many threads on the AES methods: one provider initialisation and one load per process, and
// reloads racing with encryption never mix two keys. Also run under ThreadSanitizer.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/installation.h"

namespace {

constexpr int kThreads = 16;

TEST(AesThreads, FirstUseFromManyThreadsInitialisesAndLoadsOnce) {
  kest_test::RunInFreshProcess([] {
    kest_test::TempInstallation tree;
    tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = shared\n");
    tree.activate();
    const std::string probe = "thread probe";
    const std::string expected = kest_test::underPassphrase("shared", probe);
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          if (t % 2 == 0) {
            if (KestAESCipher::encryptEx(probe) != expected) ++wrong;
          } else {
            if (KestAESCipher::decrypt(KestAESCipher::encrypt(probe)) != probe) ++wrong;
          }
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(kestProvCallCount(KEST_OP_INIT_LOG_LOCK), 1);
    EXPECT_EQ(kestProvCallCount(KEST_OP_PBKDF), 1);
  });
}

// One thread flips the configured passphrase (atomic rename) and resets the key; the others
// encrypt. Every result must be the cipher text under one of the two whole keys.
TEST(AesThreads, ReloadRacingWithEncryptionNeverMixesKeys) {
  kest_test::RunInFreshProcess([] {
    kest_test::TempInstallation tree;
    const std::string probe = std::string(64, 'r');
    const std::string underA = kest_test::underPassphrase("key A", probe);
    const std::string underB = kest_test::underPassphrase("key B", probe);
    auto install = [&](const char* passphrase) {
      const std::string tmp = tree.cryptoCfg() + ".tmp";
      kest_test::TempInstallation::writeFile(
          tmp, std::string("[Crypto]\ncryptopassphrase = ") + passphrase + "\n");
      std::filesystem::rename(tmp, tree.cryptoCfg());
    };
    install("key A");
    tree.activate();
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        while (!stop.load()) {
          const std::string text = KestAESCipher::encryptEx(probe);
          if (text != underA && text != underB) ++mixed;
        }
      });
    }
    for (int flip = 0; flip < 40; ++flip) {
      install(flip % 2 ? "key A" : "key B");
      KestAESCipher::setCryptoBoolean(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& th : workers) th.join();
    EXPECT_EQ(mixed.load(), 0);
  });
}

}  // namespace
