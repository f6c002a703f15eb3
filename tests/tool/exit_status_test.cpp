// SPDX-License-Identifier: Apache-2.0
// The exit statuses, as docs/OPERATIONS.md's table documents them, are what the built tool's
// --help ends with and what the man page's EXIT STATUS says, row for row, so that none of the
// three can change alone. Markup is ignored: the guide's backticks, the page's fonts and line
// breaks.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "support/doc_table.h"
#include "support/files.h"
#include "support/tool_launcher.h"

namespace kest_test {
namespace {

using Table = std::map<int, std::string>;  // code -> meaning

std::string collapse(std::string text) {
  text = std::regex_replace(text, std::regex("\\s+"), " ");
  return std::regex_replace(text, std::regex("^ | $"), "");
}

// docs/OPERATIONS.md's "| Exit status | Meaning |" table.
Table guideRows() {
  Table rows;
  for (const DocRow& r :
       docTable(slurp(KEST_SOURCE_DIR "/docs/OPERATIONS.md"), "| Exit status | Meaning |")) {
    const bool numbered = r.size() == 2 && std::regex_match(r[0], std::regex("\\d+"));
    EXPECT_TRUE(numbered) << "not a row of code and meaning: " << r.front();
    if (numbered) rows[std::stoi(r[0])] = plainText(r[1]);
  }
  return rows;
}

// The man page's EXIT STATUS section: ".TP", ".B N", then the text.
Table manRows() {
  const std::string page = slurp(KEST_SOURCE_DIR "/docs/kestcipher.1");
  const auto start = page.find(".SH EXIT STATUS\n");
  Table rows;
  if (start == std::string::npos) return rows;
  const auto end = page.find("\n.SH ", start + 1);
  const std::string section = page.substr(start, end - start);
  const std::regex entry("\\.TP\n\\.B (\\d+)\n([^.][^]*?)(?=\n\\.TP|$)");
  for (std::sregex_iterator it(section.begin(), section.end(), entry), stop; it != stop; ++it) {
    std::string text = std::regex_replace((*it)[2].str(), std::regex("\\\\f[BIRP]"), "");
    text = std::regex_replace(text, std::regex("\\\\-"), "-");
    rows[std::stoi((*it)[1])] = collapse(text);
  }
  return rows;
}

// The footer of the tool's own --help, as the guide's table would give it.
std::string helpFooter(const Table& rows) {
  std::string t = "Exit status:";
  for (const auto& [code, meaning] : rows) {
    t += (t.size() == 12 ? " " : "; ") + std::to_string(code) + " " + meaning;
  }
  return t + ".";
}

TEST(ExitStatus, HelpAndTheManPageSayWhatTheOperatorGuideSays) {
  const Table guide = guideRows();
  ASSERT_GE(guide.size(), 5u) << "no exit status table in docs/OPERATIONS.md";
  const Table man = manRows();
  ASSERT_FALSE(man.empty()) << "no EXIT STATUS section in the man page";
  for (const auto& [code, meaning] : guide) {
    const auto it = man.find(code);
    ASSERT_NE(it, man.end()) << "the man page lacks exit status " << code;
    EXPECT_EQ(it->second, meaning) << "the man page, exit status " << code;
  }
  for (const auto& [code, meaning] : man) {
    EXPECT_TRUE(guide.count(code))
        << "the man page has exit status " << code << " docs/OPERATIONS.md lacks";
  }

  const ToolResult help = run(kestcipher({"--help"}));
  ASSERT_EQ(help.status, 0) << help.err;
  // The footer is the last paragraph, however the help wraps it.
  const auto at = help.out.find("\nExit status:");
  ASSERT_NE(at, std::string::npos) << help.out;
  const std::string footer =
      collapse(help.out.substr(at + 1, help.out.find("\n\n", at + 1) - at - 1));
  EXPECT_EQ(footer, helpFooter(guide));
}

}  // namespace
}  // namespace kest_test
