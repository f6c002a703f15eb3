// SPDX-License-Identifier: Apache-2.0
// A set-user-ID root host run by an ordinary user: the environment is that user's, so the
// KEST_ROOT it sets must not make the host (euid 0) load the user's tree. The same program
// without the bit, and run by root itself, does load it: the control that the tree, the
// variable and the host work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/service_user.h"

namespace {

constexpr int kDefaultKey = 0;  // the host's exit status: the dynamic key is the default key
constexpr int kTreeKey = 3;     // the host's exit status: the tree's passphrase was used

// Whether this process runs with no_new_privs, under which the kernel ignores the bit.
bool noNewPrivileges() {
  std::ifstream status("/proc/self/status");
  for (std::string word; status >> word;) {
    if (word == "NoNewPrivs:") {
      int v = 0;
      status >> v;
      return v != 0;
    }
  }
  return false;
}

TEST(SetUserIdHost, IgnoresTheKestRootOfItsCaller) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "a set-user-ID root program and a throwaway user to run it need root";
  }
  if (noNewPrivileges()) GTEST_SKIP() << "no_new_privs is set: the kernel would ignore the bit";
  const kest_test::ServiceUser user({KEST_SETUID_HOST});
  ASSERT_TRUE(user.ok()) << user.error();
  const std::string host = user.staged(KEST_SETUID_HOST);
  const std::string dir = std::filesystem::path(host).parent_path().string();
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
  if ((fs.f_flag & ST_NOSUID) != 0) {
    GTEST_SKIP() << dir << " is on a file system mounted nosuid: the bit would be ignored";
  }

  // The caller's own tree, beside the staged host where the caller can reach it.
  const kest_test::TempInstallation tree(dir);
  tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = the caller's passphrase\n");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.root())) {
    ASSERT_EQ(chown(entry.path().c_str(), user.uid(), user.gid()), 0) << entry.path();
  }
  ASSERT_EQ(chown(tree.root().c_str(), user.uid(), user.gid()), 0);

  // The hosts inherit the variable; this process does not use the library.
  ASSERT_EQ(setenv("KEST_ROOT", tree.root().c_str(), 1), 0);
  using kest_test::ServiceUser;
  EXPECT_EQ(ServiceUser::run(user.command(KEST_SETUID_HOST)), kTreeKey)
      << "the host without the bit, run by the user, did not load the user's tree";
  ASSERT_EQ(chmod(host.c_str(), 04755), 0);
  EXPECT_EQ(ServiceUser::run(user.command(KEST_SETUID_HOST)), kDefaultKey)
      << "the set-user-ID host loaded the tree its caller named";
  EXPECT_EQ(ServiceUser::run({host}), kTreeKey)
      << "the set-user-ID host run by root itself did not load the tree";
  unsetenv("KEST_ROOT");
}

}  // namespace
