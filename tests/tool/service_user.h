// SPDX-License-Identifier: Apache-2.0
// A throwaway system user (and its group) for one test, removed when the object goes, and a
// way to run the tool as that user. Needs root: ok() is false otherwise, or when useradd fails.
#ifndef KEST_TESTS_TOOL_SERVICE_USER_H
#define KEST_TESTS_TOOL_SERVICE_USER_H

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/tool_runner.h"

namespace kest_test {

class ThrowawayUser {
 public:
  ThrowawayUser() {
    static std::atomic<int> counter{0};
    name_ = "kestop" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    if (geteuid() != 0) return;
    const std::string cmd =
        "useradd --system --no-create-home --shell /usr/sbin/nologin "
        "--user-group " +
        name_ + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  ~ThrowawayUser() {
    // A user that cannot be removed only stays behind as a system account.
    if (ok_ && std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str()) != 0) return;
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  std::string owner() const { return name_ + ":" + name_; }

  // The tool run as this user, with its groups, and KEST_ROOT as given.
  ToolResult run(std::vector<std::string> args, std::optional<std::string> root = std::nullopt,
                 const std::string& input = "") const {
    ToolCall c = makeCall({}, input, std::move(root));
    c.binary = "/usr/bin/setpriv";
    c.args = {"--reuid=" + name_, "--regid=" + name_, "--init-groups", KESTCIPHER_PATH};
    c.args.insert(c.args.end(), args.begin(), args.end());
    return runTool(c);
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace kest_test

#endif  // KEST_TESTS_TOOL_SERVICE_USER_H
