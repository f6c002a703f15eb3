// SPDX-License-Identifier: Apache-2.0
// The fixes `kestcipher check` prints come from one table in the tool (check_fixes.cpp);
// docs/OPERATIONS.md's troubleshooting section shows the same table. Each row of one is a row of
// the other, word for word, so neither can change alone.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "commands/check_fixes.h"

namespace {

using Row = std::pair<std::string, std::string>;  // what check found, the fix

// The rows of the docs/OPERATIONS.md table whose header is "| What `kestcipher check` found | Fix
// |".
std::set<Row> guideRows() {
  std::ifstream in(KEST_OPERATIONS_PATH);
  std::string line;
  bool inTable = false;
  std::set<Row> rows;
  while (std::getline(in, line)) {
    if (line == "| What `kestcipher check` found | Fix |") {
      inTable = true;
      continue;
    }
    if (!inTable) continue;
    if (line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    const auto mid = line.find(" | ");
    EXPECT_NE(mid, std::string::npos) << line;
    if (mid == std::string::npos || line.size() < 4) continue;
    rows.insert({line.substr(2, mid - 2), line.substr(mid + 3, line.size() - mid - 5)});
  }
  return rows;
}

TEST(CheckFixes, TheOperatorGuideTableIsTheToolsTable) {
  std::set<Row> tool;
  for (std::size_t i = 0; i < kestcipher::kProblemFixCount; ++i) {
    const kestcipher::ProblemFix& f = kestcipher::kProblemFixes[i];
    EXPECT_EQ(static_cast<std::size_t>(f.problem), i) << f.id << ": out of the enum's order";
    tool.insert({f.found, "`" + std::string(f.fix) + "`"});
  }
  const std::set<Row> guide = guideRows();
  ASSERT_FALSE(guide.empty()) << "no table of check's fixes in " << KEST_OPERATIONS_PATH;
  for (const Row& r : tool) {
    EXPECT_TRUE(guide.count(r)) << "docs/OPERATIONS.md lacks the row: | " << r.first << " | "
                                << r.second << " |";
  }
  for (const Row& r : guide) {
    EXPECT_TRUE(tool.count(r)) << "the tool lacks docs/OPERATIONS.md's row: | " << r.first << " | "
                               << r.second << " |";
  }
}

}  // namespace
