// SPDX-License-Identifier: Apache-2.0
// Thread stress: 32 threads that start together in a fresh process and mix every AES method,
// setCryptoBoolean(false) / (true), every RSA method and the first RSA load, for
// KEST_STRESS_SECONDS (2 s unless set), and at least one round of the mix per thread. The
// installation is fixed, so every result is checked against a value computed before the threads
// start. Afterwards: one provider initialisation, one RSA store and one RSA load. Run under
// ThreadSanitizer by make test.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rsa/rsa_key_store.h"
#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"

namespace {

constexpr int kThreads = 32;
constexpr int kOperations = 15;

double stressSeconds() {
  const char* s = std::getenv("KEST_STRESS_SECONDS");
  const double v = s != nullptr ? std::atof(s) : 0.0;
  return v > 0 ? v : 2.0;
}

// Values every thread checks against, computed before the threads start.
struct Expected {
  std::string plain = "stress plaintext: two blocks and a bit";
  std::string underDefault, underDynamic, underPassphrase;
  std::vector<unsigned char> spki;
  std::vector<unsigned char> aesKey = std::vector<unsigned char>(16, 0x5A);
  std::vector<unsigned char> wrappedAesKey;
  std::string underAesKey;
};

// One operation of the mix; returns false when its result is wrong.
bool runOperation(int op, const Expected& e, bool& loadedByMe) {
  const std::string& p = e.plain;
  switch (op) {
    case 0:
      return KestAESCipher::encrypt(p) == e.underDefault &&
             KestAESCipher::decrypt(e.underDefault) == p;
    case 1: {
      std::vector<char> v;
      KestAESCipher::encrypt(p, v);
      return KestAESCipher::decrypt(v) == p &&
             KestAESCipher::convertVct2String(v) == e.underDefault;
    }
    case 2:
      loadedByMe = true;
      return KestAESCipher::encryptEx(p) == e.underDynamic &&
             KestAESCipher::decryptEx(e.underDynamic) == p;
    case 3: {
      loadedByMe = true;
      std::vector<char> v;
      KestAESCipher::encryptEx(p, v);
      std::vector<char> w;
      return KestAESCipher::decryptEx(v) == p &&
             KestAESCipher::convertString2Vct(e.underDynamic, w) == 1 && w == v;
    }
    case 4:
      return KestAESCipher::encryptEx(p, "stress passphrase", 0) == e.underPassphrase &&
             KestAESCipher::decryptEx(e.underPassphrase, "stress passphrase", 0) == p;
    case 5: {
      std::vector<char> v;
      KestAESCipher::encryptEx(p, v, "stress passphrase", 0);
      return KestAESCipher::decryptEx(v, "stress passphrase", 0) == p;
    }
    case 6: {
      const char* key = reinterpret_cast<const char*>(e.aesKey.data());
      char* text = nullptr;
      int len = static_cast<int>(p.size());
      if (KestAESCipher_i::encryptWithKey_128(key, p.data(), &text, len) != 0) return false;
      char* back = nullptr;
      const bool ok = std::string(text) == e.underAesKey &&
                      KestAESCipher_i::decryptWithKey_128(key, text, &back, len) == 0 &&
                      std::string(back) == p;
      KestAESCipher_i::freeText(text);
      KestAESCipher_i::freeText(back);
      return ok;
    }
    case 7: {
      loadedByMe = true;
      std::string out;
      return KestAESCipher_i::decryptEx(e.underDynamic, out) == 0 && out == p;
    }
    case 8: {
      unsigned char* key = nullptr;
      int keyLen = 0;
      const int rc = KestAESCipher::generateKey(
          reinterpret_cast<const unsigned char*>("stress passphrase"), 17, key, keyLen);
      const bool ok =
          rc == 0 && keyLen == 16 && kest_test::expectedCipherText(key, 16, p) == e.underPassphrase;
      delete[] key;
      return ok;
    }
    case 9:
      // Reset and mark loaded; true only after this thread has seen a load, so that the key
      // never stays unloaded. Both reload the same configuration.
      KestAESCipher::setCryptoBoolean(false);
      if (loadedByMe) KestAESCipher::setCryptoBoolean(true);
      return true;
    case 10: {
      KestAESCipher object;  // loads ahead of use
      loadedByMe = true;
      return true;
    }
    case 11: {
      char* der = nullptr;
      int len = 0;
      const bool ok = KestRSACipher::getRSAPublicKey(&der, len) == 0 &&
                      std::vector<unsigned char>(der, der + len) == e.spki;
      KestRSACipher::freeRSAPublicKey(der);
      return ok;
    }
    case 12: {
      char* c = nullptr;
      int cLen = 0;
      if (KestRSACipher::encryptWithRSAPubKey(p.data(), static_cast<int>(p.size()), &c, cLen) != 0)
        return false;
      char* m = nullptr;
      int mLen = 0;
      const bool ok = KestRSACipher::decryptWithRSAPrivateKey(c, cLen, &m, mLen) == 0 &&
                      std::string(m, static_cast<std::size_t>(mLen)) == p;
      KestRSACipher::freeRSACipherText(c);
      KestRSACipher::freeRSAPlainText(m);
      return ok;
    }
    case 13: {
      const std::string wrapped(e.wrappedAesKey.begin(), e.wrappedAesKey.end());
      return KestRSACipher::encryptAESWithPubKey(p.data(), static_cast<int>(p.size()),
                                                 wrapped.data(),
                                                 static_cast<int>(wrapped.size())) == e.underAesKey;
    }
    case 14:
      return KestRSACipher::encryptAES(p.data(), static_cast<int>(p.size()),
                                       reinterpret_cast<const char*>(e.aesKey.data()),
                                       16) == e.underAesKey;
  }
  return false;
}

TEST(ThreadStress, EveryMethodFromManyThreadsAtOnce) {
  const auto& m = kest_test::rsa2048();
  Expected e;
  e.underDefault = kest_test::underDefaultKey(e.plain);
  e.underDynamic = kest_test::underPassphrase(kest_test::kInstallationPassphrase, e.plain);
  e.underPassphrase = kest_test::underPassphrase("stress passphrase", e.plain);
  e.spki = m.spkiDer;
  e.wrappedAesKey = kest_test::oaep(m.key, true, e.aesKey);
  e.underAesKey = kest_test::expectedCipherText(e.aesKey.data(), 16, e.plain);
  const double seconds = stressSeconds();

  kest_test::RunInFreshProcess([&] {
    kest_test::TempInstallation tree;
    kest_test::writeRsaInstallation(tree, m);
    tree.activate();

    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::vector<std::vector<long>> done(kThreads, std::vector<long>(kOperations, 0));
    std::vector<std::vector<long>> wrong(kThreads, std::vector<long>(kOperations, 0));
    std::vector<KestRSAKeyStore*> stores(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        bool loadedByMe = false;
        while (!go.load()) std::this_thread::yield();
        // The first calls race for the first RSA load and the first dynamic-key load.
        if (!runOperation(11 + t % 4, e, loadedByMe)) ++wrong[t][11 + t % 4];
        stores[t] = KestRSAKeyStore::instance();
        // At least one full round of the mix per thread, however slowly threads are run.
        for (long i = t; i < t + kOperations || !stop.load(std::memory_order_relaxed); ++i) {
          const int op = static_cast<int>(i % kOperations);
          if (!runOperation(op, e, loadedByMe)) ++wrong[t][op];
          ++done[t][op];
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : threads) th.join();

    long total = 0;
    for (int op = 0; op < kOperations; ++op) {
      long opDone = 0, opWrong = 0;
      for (int t = 0; t < kThreads; ++t) {
        opDone += done[t][op];
        opWrong += wrong[t][op];
      }
      total += opDone;
      EXPECT_EQ(opWrong, 0) << "operation " << op;
      EXPECT_GT(opDone, 0) << "operation " << op << " never ran";
    }
    std::printf("thread stress: %d threads, %ld operations in %.1f s\n", kThreads, total, seconds);
    EXPECT_EQ(kestProvCallCount(KEST_OP_INIT_LOG_LOCK), 1) << "one provider initialisation";
    EXPECT_EQ(std::set<KestRSAKeyStore*>(stores.begin(), stores.end()).size(), 1u) << "one store";
    EXPECT_EQ(kestProvCallCount(KEST_OP_PEM_DECODE), 1) << "one RSA load";
  });
}

}  // namespace
