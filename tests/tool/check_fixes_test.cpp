// SPDX-License-Identifier: Apache-2.0
// The fixes `kestcipher check` prints come from one table in the tool (check_fixes.cpp); README's
// troubleshooting section shows the same table. Each row of one is a row of the other, word for
// word, so neither can change alone.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "check_fixes.h"

namespace {

using Row = std::pair<std::string, std::string>;  // what check found, the fix

// The rows of the README table whose header is "| What `kestcipher check` found | Fix |".
std::set<Row> readmeRows() {
  std::ifstream in(KEST_README_PATH);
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

TEST(CheckFixes, TheReadmeTableIsTheToolsTable) {
  std::set<Row> tool;
  for (std::size_t i = 0; i < kestcipher::kProblemFixCount; ++i) {
    const kestcipher::ProblemFix& f = kestcipher::kProblemFixes[i];
    EXPECT_EQ(static_cast<std::size_t>(f.problem), i) << f.id << ": out of the enum's order";
    tool.insert({f.found, "`" + std::string(f.fix) + "`"});
  }
  const std::set<Row> readme = readmeRows();
  ASSERT_FALSE(readme.empty()) << "no table of check's fixes in " << KEST_README_PATH;
  for (const Row& r : tool) {
    EXPECT_TRUE(readme.count(r)) << "README lacks the row: | " << r.first << " | " << r.second
                                 << " |";
  }
  for (const Row& r : readme) {
    EXPECT_TRUE(tool.count(r)) << "the tool lacks README's row: | " << r.first << " | " << r.second
                               << " |";
  }
}

}  // namespace
