// SPDX-License-Identifier: Apache-2.0
// The dynamic key's page: left out of core dumps (VmFlags "dd" in /proc/self/smaps) and locked
// in memory ("lo") where RLIMIT_MEMLOCK allows; in a process that may lock nothing (an
// unprivileged user with RLIMIT_MEMLOCK 0) the page is used unlocked, still left out of core
// dumps, and the dynamic key still encrypts as it should.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "aes/key_state.h"
#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/installation.h"

namespace {

// The VmFlags of the mapping that holds p ("" when none does).
std::string vmFlagsOf(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

bool hasFlag(const std::string& flags, const char* flag) {
  return flags.find(std::string(" ") + flag + " ") != std::string::npos;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kProbe = "a probe under the dynamic key";

TEST(KeyPage, IsLeftOutOfCoreDumpsAndLockedWhenAllowed) {
  kest_test::RunInFreshProcess([] {
    kest_test::clearRoot();
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), kest_test::underDefaultKey(kProbe));
    const std::string flags = vmFlagsOf(kest::dynamicKeyStorage());
    ASSERT_FALSE(flags.empty()) << "no mapping holds the dynamic key";
    EXPECT_TRUE(hasFlag(flags, "dd")) << "VmFlags:" << flags;
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
    // The sanitizers replace mlock with a call that locks nothing.
    if (!kSanitized && (geteuid() == 0 || limit.rlim_cur >= 4096)) {
      EXPECT_TRUE(hasFlag(flags, "lo")) << "VmFlags:" << flags;
    }
  });
}

TEST(KeyPage, WorksUnlockedWhenNothingMayBeLocked) {
  kest_test::RunInFreshProcess([] {
    kest_test::clearRoot();
    // Root may lock past any limit: become an unprivileged user first (and stay dumpable, so
    // that /proc/self/smaps stays readable).
    if (geteuid() == 0) {
      ASSERT_EQ(setuid(65534), 0);
      ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
    }
    const struct rlimit none = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &none), 0);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), kest_test::underDefaultKey(kProbe));
    EXPECT_EQ(KestAESCipher::decryptEx(KestAESCipher::encryptEx(kProbe)), kProbe);
    const std::string flags = vmFlagsOf(kest::dynamicKeyStorage());
    ASSERT_FALSE(flags.empty()) << "no mapping holds the dynamic key";
    EXPECT_TRUE(hasFlag(flags, "dd")) << "VmFlags:" << flags;
    EXPECT_FALSE(hasFlag(flags, "lo")) << "VmFlags:" << flags;
  });
}

}  // namespace
