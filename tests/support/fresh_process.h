// SPDX-License-Identifier: Apache-2.0
// Runs a test body in a forked child, for behaviour that happens once per process (the first
// dynamic-key load, the RSA store's load). Failures inside the child are printed by gtest in
// the child and make it exit non-zero, which fails the calling test.
#ifndef KEST_TESTS_FRESH_PROCESS_H
#define KEST_TESTS_FRESH_PROCESS_H

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KEST_TEST_LEAK_CHECK() __lsan_do_recoverable_leak_check()
#else
#define KEST_TEST_LEAK_CHECK() 0
#endif

namespace kest_test {

// Whether the child runs LeakSanitizer's check (in ASan builds) before it exits.
enum class LeakCheck { kOn, kOff };

inline void RunInFreshProcess(const std::function<void()>& body, LeakCheck check = LeakCheck::kOn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    // _exit skips LeakSanitizer's exit-time check, so the child runs it itself.
    const bool leaked = check == LeakCheck::kOn && KEST_TEST_LEAK_CHECK() != 0;
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() || leaked ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "assertions failed in the child (see above)";
}

}  // namespace kest_test

#endif  // KEST_TESTS_FRESH_PROCESS_H
