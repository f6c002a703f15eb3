// SPDX-License-Identifier: Apache-2.0
// ThrowawayUser: the tool run as a throwaway system user, on the one service-user fixture
// (support/service_user.h), which stages the tool and its library where that user can run them,
// so the tests pass from a build tree other users cannot enter. Needs root: ok() is false
// otherwise, and error() says why.
#ifndef KEST_TESTS_TOOL_SERVICE_USER_H
#define KEST_TESTS_TOOL_SERVICE_USER_H

#include <optional>
#include <string>
#include <vector>

#include "support/service_user.h"
#include "tool/tool_runner.h"

namespace kest_test {

class ThrowawayUser {
 public:
  ThrowawayUser() : user_({KESTCIPHER_PATH}) {}

  bool ok() const { return user_.ok(); }
  const std::string& error() const { return user_.error(); }
  const std::string& name() const { return user_.name(); }
  std::string owner() const { return user_.name() + ":" + user_.name(); }

  // The tool run as this user, with its groups, and KEST_ROOT as given.
  ToolResult run(std::vector<std::string> args, std::optional<std::string> root = std::nullopt,
                 const std::string& input = "") const {
    std::vector<std::string> argv = user_.command(KESTCIPHER_PATH, args);
    ToolCall c = makeCall({}, input, std::move(root));
    c.binary = argv.front();
    c.args.assign(argv.begin() + 1, argv.end());
    return runTool(c);
  }

 private:
  ServiceUser user_;
};

}  // namespace kest_test

#endif  // KEST_TESTS_TOOL_SERVICE_USER_H
