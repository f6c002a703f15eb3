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
#include "support/fresh_process.h"
#include "support/method_paths.h"
#include "support/rsa_fixture.h"

namespace {

constexpr int kThreads = 32;

double stressSeconds() {
  const char* s = std::getenv("KEST_STRESS_SECONDS");
  const double v = s != nullptr ? std::atof(s) : 0.0;
  return v > 0 ? v : 2.0;
}

using kest_test::kMethodPathCount;
using kest_test::kMethodPaths;
using kest_test::MethodResults;

// The mix: every path of kMethodPaths, then two of the key state's own.
constexpr int kOperations = kMethodPathCount + 2;

// One operation of the mix; returns false when its result is wrong. loadedByMe is set once
// this thread has made a call that loads the dynamic key.
bool runOperation(int op, const MethodResults& e, bool& loadedByMe) {
  if (op < kMethodPathCount) {
    if (kMethodPaths[op].loadsDynamicKey) loadedByMe = true;
    return kMethodPaths[op].run(e);
  }
  if (op == kMethodPathCount) {
    // Reset and mark loaded; true only after this thread has seen a load, so that the key
    // never stays unloaded. Both reload the same configuration.
    KestAESCipher::setCryptoBoolean(false);
    if (loadedByMe) KestAESCipher::setCryptoBoolean(true);
    return true;
  }
  KestAESCipher object;  // loads ahead of use
  loadedByMe = true;
  return true;
}

// The first of the four KestRSACipher paths, which the threads' first calls race on.
int firstRsaPath() {
  int i = 0;
  while (i < kMethodPathCount && !kMethodPaths[i].rsaClass) ++i;
  return i;
}

TEST(ThreadStress, EveryMethodFromManyThreadsAtOnce) {
  const auto& m = kest_test::rsa2048();
  const MethodResults e = kest_test::expectedResults("stress plaintext: two blocks and a bit",
                                                     "stress passphrase", 0x5A);
  const int firstRsa = firstRsaPath();
  ASSERT_LE(firstRsa + 4, kMethodPathCount);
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
        if (!runOperation(firstRsa + t % 4, e, loadedByMe)) ++wrong[t][firstRsa + t % 4];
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
      const char* name = op < kMethodPathCount ? kMethodPaths[op].name : "key state";
      EXPECT_EQ(opWrong, 0) << "operation " << op << " (" << name << ")";
      EXPECT_GT(opDone, 0) << "operation " << op << " (" << name << ") never ran";
    }
    std::printf("thread stress: %d threads, %ld operations in %.1f s\n", kThreads, total, seconds);
    EXPECT_EQ(kestProvCallCount(KEST_OP_INIT_LOG_LOCK), 1) << "one provider initialisation";
    EXPECT_EQ(std::set<KestRSAKeyStore*>(stores.begin(), stores.end()).size(), 1u) << "one store";
    EXPECT_EQ(kestProvCallCount(KEST_OP_PEM_DECODE), 1) << "one RSA load";
  });
}

}  // namespace
