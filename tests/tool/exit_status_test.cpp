// SPDX-License-Identifier: Apache-2.0
// The exit statuses come from one table in the tool (cli/exit_status.cpp), which every --help
// ends with; docs/OPERATIONS.md's table and the man page's EXIT STATUS repeat it row for row, so
// none of the three can change alone. Markup is ignored: the guide's backticks, the page's fonts
// and line breaks.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "cli/exit_status.h"

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string collapse(std::string text) {
  text = std::regex_replace(text, std::regex("\\s+"), " ");
  return std::regex_replace(text, std::regex("^ | $"), "");
}

// code -> meaning of docs/OPERATIONS.md's "| Exit status | Meaning |" table.
std::map<int, std::string> guideRows() {
  std::istringstream in(slurp(KEST_OPERATIONS_PATH));
  std::string line;
  bool inTable = false;
  std::map<int, std::string> rows;
  const std::regex row("^\\| (\\d+) \\| (.*) \\|$");
  while (std::getline(in, line)) {
    if (line == "| Exit status | Meaning |") {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    std::smatch m;
    if (!std::regex_match(line, m, row)) break;
    std::string meaning = m[2];
    meaning.erase(std::remove(meaning.begin(), meaning.end(), '`'), meaning.end());
    rows[std::stoi(m[1])] = meaning;
  }
  return rows;
}

// code -> meaning of the man page's EXIT STATUS section: ".TP", ".B N", then the text.
std::map<int, std::string> manRows() {
  const std::string page = slurp(KEST_MANPAGE_PATH);
  const auto start = page.find(".SH EXIT STATUS\n");
  const auto end = page.find("\n.SH ", start + 1);
  std::map<int, std::string> rows;
  if (start == std::string::npos) return rows;
  const std::string section = page.substr(start, end - start);
  const std::regex entry("\\.TP\n\\.B (\\d+)\n([^.][^]*?)(?=\n\\.TP|$)");
  for (std::sregex_iterator it(section.begin(), section.end(), entry), stop; it != stop; ++it) {
    std::string text = std::regex_replace((*it)[2].str(), std::regex("\\\\f[BIRP]"), "");
    text = std::regex_replace(text, std::regex("\\\\-"), "-");
    rows[std::stoi((*it)[1])] = collapse(text);
  }
  return rows;
}

TEST(ExitStatus, TheOperatorGuideAndTheManPageShowTheToolsTable) {
  std::map<int, std::string> tool;
  for (std::size_t i = 0; i < kestcipher::kExitStatusCount; ++i) {
    tool[kestcipher::kExitStatuses[i].code] = kestcipher::kExitStatuses[i].meaning;
  }
  for (const auto& [what, rows] :
       {std::pair<const char*, std::map<int, std::string>>{"docs/OPERATIONS.md", guideRows()},
        {"the man page", manRows()}}) {
    ASSERT_FALSE(rows.empty()) << "no exit status table in " << what;
    for (const auto& [code, meaning] : tool) {
      const auto it = rows.find(code);
      ASSERT_NE(it, rows.end()) << what << " lacks exit status " << code;
      EXPECT_EQ(it->second, meaning) << what << ", exit status " << code;
    }
    for (const auto& [code, meaning] : rows) {
      EXPECT_TRUE(tool.count(code)) << what << " has exit status " << code << " the tool lacks";
    }
  }
  // --help says the same, from the same table.
  for (const auto& [code, meaning] : tool) {
    EXPECT_NE(kestcipher::exitStatusHelp().find(std::to_string(code) + " " + meaning),
              std::string::npos)
        << code;
  }
}

}  // namespace
