// SPDX-License-Identifier: Apache-2.0
// The RSA result codes have one source, rsa_result_codes.h: docs/LIBRARY.md's table, the comments
// of the public header and the kestcipher tool's messages must say the same for every code.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "rsa_result_codes.h"
#include "support/doc_table.h"
#include "support/files.h"

#if defined(KESTCIPHER_PATH)
#include <filesystem>

#include "support/rsa_fixture.h"
#include "support/tool_launcher.h"
#endif

namespace {

using Table = std::map<int, std::string>;

// A code listed twice would overwrite its first entry here; the size check in the test below
// catches that.
Table fromHeader() {
  Table t;
  for (std::size_t i = 0; i < kest::kRsaCodeCount; ++i) {
    t[kest::kRsaCodes[i].code] = kest::kRsaCodes[i].meaning;
  }
  return t;
}

// docs/LIBRARY.md's "| Code | Meaning |" table, markdown code spans taken as plain text.
Table fromDocument(const std::string& document) {
  Table t;
  for (const kest_test::DocRow& r : kest_test::docTable(document, "| Code | Meaning |")) {
    EXPECT_TRUE(r.size() == 2 && std::regex_match(r[0], std::regex("\\d+"))) << r.front();
    if (r.size() == 2 && std::regex_match(r[0], std::regex("\\d+"))) {
      t[std::stoi(r[0])] = kest_test::plainText(r[1]);
    }
  }
  return t;
}

// The code list in the comment above class KestRSACipher: "//   N   meaning", continued on
// lines indented further.
Table fromPublicHeader(const std::string& header) {
  Table t;
  const std::size_t end = header.find("class KEST_CIPHER_EXPORT KestRSACipher");
  // The comment block starts after the last blank line before the class, so it must have no blank
  // line of its own; an empty "//" line is fine.
  const std::size_t begin = header.rfind("\n\n", end);
  if (end == std::string::npos || begin == std::string::npos) return t;
  std::istringstream in(header.substr(begin, end - begin));
  std::string line;
  // Exactly three spaces stand before the code, while a continuation has seven. "//   3   some
  // text" followed by "//       and more" gives "some text and more" for code 3.
  const std::regex entry(R"(^//   (\d+) +(\S.*)$)");
  const std::regex continuation(R"(^//       (\S.*)$)");
  // The code whose meaning may still continue, or -1 when none is open.
  int last = -1;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      last = std::stoi(m[1]);
      t[last] = m[2];
    } else if (last >= 0 && std::regex_match(line, m, continuation)) {
      t[last] += " " + std::string(m[1]);
    } else {
      // Any other line closes the entry, so indented prose further down is not appended to it.
      last = -1;
    }
  }
  return t;
}

TEST(RsaResultCodes, LibraryReferenceAndPublicHeaderSayWhatTheTableSays) {
  const Table codes = fromHeader();
  ASSERT_EQ(codes.size(), 11u);
  EXPECT_EQ(fromDocument(kest_test::slurp(KEST_SOURCE_DIR "/docs/LIBRARY.md")), codes)
      << "docs/LIBRARY.md";
  EXPECT_EQ(fromPublicHeader(kest_test::slurp(KEST_SOURCE_DIR "/include/KestCipher.h")), codes)
      << "include/KestCipher.h";
  EXPECT_EQ(kest::rsaResultMeaning(11), nullptr);
  EXPECT_EQ(kest::rsaResultMeaning(-1), nullptr);
}

#if defined(KESTCIPHER_PATH)
// kestcipher check prints the table's meaning of the code the library gives for each tree.
TEST(RsaResultCodes, TheToolPrintsTheTablesMeaning) {
  const auto& m = kest_test::rsa2048();
  struct Case {
    const char* what;
    void (*breakIt)(const kest_test::TempInstallation&);
    int code;
  } cases[] = {
      {"sound", [](const kest_test::TempInstallation&) {}, 0},
      {"rsakey.cfg without the password",
       [](const kest_test::TempInstallation& t) { t.writeRsaCfg("[rsakey]\n"); }, 1},
      {"rsakey.pem missing",
       [](const kest_test::TempInstallation& t) { std::filesystem::remove(t.rsaPem()); }, 2},
      {"rsakey.pem not a key",
       [](const kest_test::TempInstallation& t) { t.writeRsaPem("not a key\n"); }, 3},
  };
  for (const Case& c : cases) {
    kest_test::TempInstallation tree;
    kest_test::writeRsaInstallation(tree, m);
    c.breakIt(tree);
    const kest_test::ToolResult r = kest_test::run(kest_test::kestcipher({"check", tree.root()}));
    const std::string expected =
        "code " + std::to_string(c.code) + ": " + kest::rsaResultMeaning(c.code);
    EXPECT_NE(r.out.find(expected), std::string::npos) << c.what << "\n" << r.all();
  }
}
#endif

}  // namespace
