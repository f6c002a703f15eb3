// SPDX-License-Identifier: Apache-2.0
// A threaded host that forks, as a pre-forking server does: worker threads loop over every
// exported path (default, dynamic and caller key, passphrase, the dynamic key's reload, RSA
// public and private key, AES under a plain and a wrapped key) through the shipped
// libKestCipher.so, while the main thread forks KEST_FORK_CHILDREN children (300 unless set, 150
// under AddressSanitizer) at short random intervals. Each child, forked while the workers are
// inside calls, makes every call once on its only thread and compares the results with the
// parent's, then exits. A child that has not exited within its deadline is hung (on a lock some
// worker held at the fork): it is killed and fails the test, as does a wrong result in any child
// or worker.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 4;
constexpr int kLiveChildren = 4;  // children running at once

// Under AddressSanitizer a fork and the child's first writes (copy-on-write of its shadow
// memory) cost several times more: fewer children keep the test as short.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultChildren = 150;
#else
constexpr int kDefaultChildren = 300;
#endif

int childCount() {
  const char* s = std::getenv("KEST_FORK_CHILDREN");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return n > 0 ? n : kDefaultChildren;
}

// A child's deadline: 10 s unless KEST_FORK_DEADLINE_SECONDS says more (under memcheck).
std::chrono::seconds childDeadline() {
  const char* s = std::getenv("KEST_FORK_DEADLINE_SECONDS");
  const int n = s != nullptr ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 10 ? n : 10);
}

// The results every caller must get, computed with OpenSSL before any thread starts.
struct Expected {
  std::string plain = "a secret of a forking host";
  std::string passphrase = "host passphrase";
  std::string underDefault, underDynamic, underPassphrase, underCallerKey;
  std::vector<unsigned char> derivedKey;  // from passphrase
  std::vector<unsigned char> callerKey = std::vector<unsigned char>(16, 0x3C);
  std::vector<unsigned char> spki;
  std::string wrappedCallerKey;
};

struct ForkPath {
  const char* name;
  bool (*run)(const Expected&);
};

const ForkPath kPaths[] = {
    {"default key, text",
     [](const Expected& e) {
       return KestAESCipher::encrypt(e.plain) == e.underDefault &&
              KestAESCipher::decrypt(e.underDefault) == e.plain;
     }},
    {"default key, vector",
     [](const Expected& e) {
       std::vector<char> v;
       KestAESCipher::encrypt(e.plain, v);
       return KestAESCipher::convertVct2String(v) == e.underDefault &&
              KestAESCipher::decrypt(v) == e.plain;
     }},
    {"dynamic key, text",
     [](const Expected& e) {
       return KestAESCipher::encryptEx(e.plain) == e.underDynamic &&
              KestAESCipher::decryptEx(e.underDynamic) == e.plain;
     }},
    {"dynamic key, vector",
     [](const Expected& e) {
       std::vector<char> v;
       KestAESCipher::encryptEx(e.plain, v);
       return KestAESCipher::convertVct2String(v) == e.underDynamic &&
              KestAESCipher::decryptEx(v) == e.plain;
     }},
    {"dynamic key, reloaded",
     [](const Expected& e) {
       KestAESCipher::setCryptoBoolean(false);  // the next call derives the key again
       std::string out;
       return KestAESCipher_i::decryptEx(e.underDynamic, out) == 0 && out == e.plain;
     }},
    {"passphrase, text",
     [](const Expected& e) {
       return KestAESCipher::encryptEx(e.plain, e.passphrase, 0) == e.underPassphrase &&
              KestAESCipher::decryptEx(e.underPassphrase, e.passphrase, 0) == e.plain;
     }},
    {"passphrase, vector",
     [](const Expected& e) {
       std::vector<char> v;
       KestAESCipher::encryptEx(e.plain, v, e.passphrase, 0);
       return KestAESCipher::decryptEx(v, e.passphrase, 0) == e.plain;
     }},
    {"generateKey",
     [](const Expected& e) {
       unsigned char* key = nullptr;
       int keyLen = 0;
       const bool ok =
           KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(e.passphrase.data()),
                                      static_cast<int>(e.passphrase.size()), key, keyLen) == 0 &&
           std::vector<unsigned char>(key, key + keyLen) == e.derivedKey;
       delete[] key;
       return ok;
     }},
    {"caller key",
     [](const Expected& e) {
       const char* key = reinterpret_cast<const char*>(e.callerKey.data());
       char* text = nullptr;
       int len = static_cast<int>(e.plain.size());
       if (KestAESCipher_i::encryptWithKey_128(key, e.plain.data(), &text, len) != 0) return false;
       char* back = nullptr;
       const bool ok = std::string(text) == e.underCallerKey &&
                       KestAESCipher_i::decryptWithKey_128(key, text, &back, len) == 0 &&
                       std::string(back) == e.plain;
       KestAESCipher_i::freeText(text);
       KestAESCipher_i::freeText(back);
       return ok;
     }},
    {"RSA public key",
     [](const Expected& e) {
       char* der = nullptr;
       int len = 0;
       const bool ok = KestRSACipher::getRSAPublicKey(&der, len) == 0 &&
                       std::vector<unsigned char>(der, der + len) == e.spki;
       KestRSACipher::freeRSAPublicKey(der);
       return ok;
     }},
    {"RSA public and private key",
     [](const Expected& e) {
       char* c = nullptr;
       int cLen = 0;
       if (KestRSACipher::encryptWithRSAPubKey(e.plain.data(), static_cast<int>(e.plain.size()), &c,
                                               cLen) != 0) {
         return false;
       }
       char* m = nullptr;
       int mLen = 0;
       const bool ok = KestRSACipher::decryptWithRSAPrivateKey(c, cLen, &m, mLen) == 0 &&
                       std::string(m, static_cast<std::size_t>(mLen)) == e.plain;
       KestRSACipher::freeRSACipherText(c);
       KestRSACipher::freeRSAPlainText(m);
       return ok;
     }},
    {"AES under a wrapped key",
     [](const Expected& e) {
       return KestRSACipher::encryptAESWithPubKey(
                  e.plain.data(), static_cast<int>(e.plain.size()), e.wrappedCallerKey.data(),
                  static_cast<int>(e.wrappedCallerKey.size())) == e.underCallerKey;
     }},
    {"AES under a plain key",
     [](const Expected& e) {
       return KestRSACipher::encryptAES(e.plain.data(), static_cast<int>(e.plain.size()),
                                        reinterpret_cast<const char*>(e.callerKey.data()),
                                        16) == e.underCallerKey;
     }},
};
constexpr int kPathCount = static_cast<int>(sizeof kPaths / sizeof kPaths[0]);

// Every path once; the bit of each wrong one set in the result (0: all right).
int runEveryPath(const Expected& e) {
  int wrong = 0;
  for (int i = 0; i < kPathCount; ++i) {
    if (!kPaths[i].run(e)) wrong |= 1 << i;
  }
  return wrong;
}

struct Child {
  pid_t pid;
  Clock::time_point forked;
};

struct Figures {
  int children = 0;
  int hung = 0;
  int wrong = 0;                // children that exited with a wrong result or by a signal
  std::vector<double> seconds;  // each child that exited, fork to exit
  double forkSeconds = 0;       // in fork() itself, in the parent, all children together
};

// Reaps the children that have exited and kills those past their deadline; with wait set, does
// not return before at least one has gone.
void reap(std::vector<Child>& live, Figures& f, bool wait) {
  const std::chrono::seconds deadline = childDeadline();
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (auto it = live.begin(); it != live.end();) {
      int status = 0;
      const pid_t done = waitpid(it->pid, &status, WNOHANG);
      if (done == it->pid) {
        f.seconds.push_back(std::chrono::duration<double>(now - it->forked).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
          ++f.wrong;
          const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
          if (code >= 1 && code <= kPathCount) {
            ADD_FAILURE() << "a child got a wrong result first on: " << kPaths[code - 1].name;
          }
        }
        it = live.erase(it);
      } else if (now - it->forked > deadline) {
        kill(it->pid, SIGKILL);
        waitpid(it->pid, &status, 0);
        ++f.hung;
        it = live.erase(it);
      } else {
        ++it;
      }
    }
    if (!wait || live.size() < static_cast<std::size_t>(kLiveChildren)) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

TEST(ForkingHost, ChildrenForkedDuringCallsCompleteEveryPath) {
  const kest_test::RsaMaterial& m = kest_test::rsa2048();
  Expected e;
  e.underDefault = kest_test::underDefaultKey(e.plain);
  e.underDynamic = kest_test::underPassphrase(kest_test::kInstallationPassphrase, e.plain);
  e.underPassphrase = kest_test::underPassphrase(e.passphrase, e.plain);
  e.derivedKey = kest_test::opensslLibraryKdf(e.passphrase);
  e.underCallerKey = kest_test::expectedCipherText(e.callerKey.data(), 16, e.plain);
  e.spki = m.spkiDer;
  const std::vector<unsigned char> wrapped = kest_test::oaep(m.key, true, e.callerKey);
  e.wrappedCallerKey.assign(wrapped.begin(), wrapped.end());
  const int children = childCount();

  kest_test::RunInFreshProcess([&] {
    kest_test::TempInstallation tree;
    kest_test::writeRsaInstallation(tree, m);
    tree.activate();
    // The parent's own results first: the figures below compare the children with them.
    ASSERT_EQ(runEveryPath(e), 0) << "the parent's results";

    std::atomic<bool> stop{false};
    std::vector<long> workerWrong(kWorkers, 0);
    std::vector<long> workerRounds(kWorkers, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
      workers.emplace_back([&, t] {
        for (int i = t; !stop.load(std::memory_order_relaxed); ++i) {
          if (!kPaths[i % kPathCount].run(e)) ++workerWrong[t];
          if (i % kPathCount == t) ++workerRounds[t];
        }
      });
    }

    Figures f;
    std::vector<Child> live;
    std::mt19937 random(20260102);
    std::uniform_int_distribution<int> pause(0, 2000);
    const Clock::time_point start = Clock::now();
    for (int n = 0; n < children; ++n) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
      reap(live, f, true);
      const Clock::time_point forked = Clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        const int wrong = runEveryPath(e);
        int first = 0;
        while (first < kPathCount && (wrong & (1 << first)) == 0) ++first;
        _exit(wrong == 0 ? 0 : first + 1);
      }
      ASSERT_GT(pid, 0) << "fork";
      f.forkSeconds += std::chrono::duration<double>(Clock::now() - forked).count();
      live.push_back({pid, forked});
      ++f.children;
    }
    while (!live.empty()) {
      reap(live, f, false);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (std::thread& w : workers) w.join();

    std::sort(f.seconds.begin(), f.seconds.end());
    const double median = f.seconds.empty() ? 0 : f.seconds[f.seconds.size() / 2];
    const double slowest = f.seconds.empty() ? 0 : f.seconds.back();
    long rounds = 0;
    for (const long r : workerRounds) rounds += r;
    std::printf(
        "forking host: %d children of %d paths each, %d hung, %d wrong; %.1f s in all; a child "
        "%.1f ms (median), %.1f ms (slowest), a fork %.2f ms (mean); %d workers, %ld rounds of "
        "every path\n",
        f.children, kPathCount, f.hung, f.wrong, elapsed, median * 1e3, slowest * 1e3,
        f.children > 0 ? f.forkSeconds * 1e3 / f.children : 0.0, kWorkers, rounds);
    EXPECT_EQ(f.hung, 0) << "children hung past " << childDeadline().count() << " s, of "
                         << f.children;
    EXPECT_EQ(f.wrong, 0) << "children with a wrong result or killed by a signal";
    for (int t = 0; t < kWorkers; ++t) {
      EXPECT_EQ(workerWrong[t], 0) << "worker " << t;
      EXPECT_GT(workerRounds[t], 0) << "worker " << t << " made no round";
    }
  });
}

}  // namespace
