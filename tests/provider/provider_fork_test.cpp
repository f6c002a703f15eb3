// SPDX-License-Identifier: Apache-2.0
// The provider's fork gate: a fork waits until the calls inside OpenSSL have returned, so that a
// child never inherits one of OpenSSL's locks (its random generator's, its method store's) held
// by a thread it does not have. OpenSSL 3 itself releases none of them in a child. A thread
// starts a PBKDF2 of many iterations (a quarter of a second or more inside OpenSSL), and the main
// thread forks while it runs: fork must not return before that call has, and the child's own calls
// complete.
#include <KestCryptoProvider.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int derive(int iterations, unsigned char* out) {
  static const unsigned char kPassword[] = "fork gate password";
  static const unsigned char kSalt[] = "salt";
  return pbkdfDeriveKey(KEST_PROV_PBKDF_SCHEME_PBKDF2, KEST_PROV_PBKDF_PRF_HMAC_SHA256, kPassword,
                        sizeof kPassword - 1, kSalt, sizeof kSalt - 1, iterations, 16, out);
}

TEST(ProviderFork, AForkWaitsForACallInsideOpenSsl) {
  constexpr int kLongIterations = 1 << 20;
  unsigned char expected[16];
  ASSERT_EQ(derive(2048, expected), 0);  // registers the fork handlers

  std::atomic<bool> entered{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> release{false};
  Clock::time_point callEnd;
  // The thread stays alive until the fork is done, as a host's worker would (a thread that had
  // ended unjoined would be a leak to ThreadSanitizer in the child).
  std::thread inside([&] {
    unsigned char out[16];
    entered = true;
    EXPECT_EQ(derive(kLongIterations, out), 0);
    callEnd = Clock::now();
    returned = true;
    while (!release) std::this_thread::yield();
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside PBKDF2 by now
  ASSERT_FALSE(returned) << "the long derivation ended too soon to show anything";

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    unsigned char again[16];
    const bool ok = derive(2048, again) == 0 && std::memcmp(again, expected, 16) == 0;
    _exit(ok ? 0 : 1);
  }
  const Clock::time_point forkEnd = Clock::now();
  release = true;
  inside.join();
  ASSERT_GT(pid, 0);
  // The call leaves the gate a moment before it notes its end: fork returns about then, never
  // long before (without the gate, at once, with most of the derivation still to run).
  const auto early = std::chrono::duration<double, std::milli>(callEnd - forkEnd).count();
  const auto took = std::chrono::duration<double, std::milli>(forkEnd - start).count();
  EXPECT_LT(early, 100.0) << "fork returned after " << took << " ms, " << early
                          << " ms before the other thread's call into OpenSSL returned";

  // The child's own call: within 10 s, or it hangs.
  int status = 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child hung";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's derivation";
}

}  // namespace
