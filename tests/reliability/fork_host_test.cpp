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

#include "support/fresh_process.h"
#include "support/method_paths.h"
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

using kest_test::kMethodPathCount;
using kest_test::kMethodPaths;
using kest_test::MethodResults;

// Every path once; the bit of each wrong one set in the result (0: all right).
int runEveryPath(const MethodResults& e) {
  int wrong = 0;
  for (int i = 0; i < kMethodPathCount; ++i) {
    if (!kMethodPaths[i].run(e)) wrong |= 1 << i;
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
          if (code >= 1 && code <= kMethodPathCount) {
            ADD_FAILURE() << "a child got a wrong result first on: " << kMethodPaths[code - 1].name;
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
  const MethodResults e =
      kest_test::expectedResults("a secret of a forking host", "host passphrase", 0x3C);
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
          if (!kMethodPaths[i % kMethodPathCount].run(e)) ++workerWrong[t];
          if (i % kMethodPathCount == t) ++workerRounds[t];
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
        while (first < kMethodPathCount && (wrong & (1 << first)) == 0) ++first;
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
        f.children, kMethodPathCount, f.hung, f.wrong, elapsed, median * 1e3, slowest * 1e3,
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
