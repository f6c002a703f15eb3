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

namespace kest_test {

inline void RunInFreshProcess(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    std::fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "assertions failed in the child (see above)";
}

}  // namespace kest_test

#endif  // KEST_TESTS_FRESH_PROCESS_H
