// SPDX-License-Identifier: Apache-2.0
// The fixes `kestcipher check` prints come from one table in the tool (check_fixes.cpp);
// docs/OPERATIONS.md's troubleshooting section shows the same table. Each row of one is a row of
// the other, word for word, so neither can change alone.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "commands/check_fixes.h"
#include "support/doc_table.h"
#include "support/files.h"

namespace {

using Row = std::pair<std::string, std::string>;  // what check found, the fix

const char kGuide[] = KEST_SOURCE_DIR "/docs/OPERATIONS.md";

// The rows of the docs/OPERATIONS.md table whose header is "| What `kestcipher check` found | Fix
// |".
std::set<Row> guideRows() {
  std::set<Row> rows;
  for (const kest_test::DocRow& r :
       kest_test::docTable(kest_test::slurp(kGuide), "| What `kestcipher check` found | Fix |")) {
    EXPECT_EQ(r.size(), 2u) << r.front();
    if (r.size() == 2) rows.insert({r[0], r[1]});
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
  ASSERT_FALSE(guide.empty()) << "no table of check's fixes in " << kGuide;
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
