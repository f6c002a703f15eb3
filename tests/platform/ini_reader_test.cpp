// SPDX-License-Identifier: Apache-2.0
// The INI reader's rules: comments, trimming, case, line endings, BOM, duplicates, long lines,
// and what cannot be read.
#include <KestIniReader.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/installation.h"

namespace {

std::string valueIn(const std::string& content, const std::string& section,
                    const std::string& key) {
  kest_test::TempInstallation tree;
  tree.writeCryptoCfg(content);
  KestIniReader reader(tree.cryptoCfg());
  EXPECT_EQ(reader.initialize(false), 0);
  return reader.getParamValue(section, key);
}

TEST(IniReader, SyntaxRules) {
  const std::string longValue(100000, 'V');
  struct Case {
    const char* what;
    std::string content;
    std::string section, key, value;
  } cases[] = {
      {"basic", "[Crypto]\nk=v\n", "[Crypto]", "k", "v"},
      {"bare section name", "[Crypto]\nk=v\n", "Crypto", "k", "v"},
      {"trimmed", "[Crypto]\n   k   =   v w   \n", "[Crypto]", "k", "v w"},
      {"semicolon comment", "[Crypto]\n;k=commented\nk=v\n", "[Crypto]", "k", "v"},
      {"hash comment", "[Crypto]\n#k=commented\n", "[Crypto]", "k", ""},
      {"case-sensitive key", "[Crypto]\nKey=v\n", "[Crypto]", "key", ""},
      {"case-sensitive section", "[CRYPTO]\nk=v\n", "[Crypto]", "k", ""},
      {"CRLF", "[Crypto]\r\nk=v\r\nj=w\r\n", "[Crypto]", "k", "v"},
      {"UTF-8 BOM", "\xEF\xBB\xBF[Crypto]\nk=v\n", "[Crypto]", "k", "v"},
      {"last duplicate wins", "[Crypto]\nk=first\nk=second\n", "[Crypto]", "k", "second"},
      {"long line read whole", "[Crypto]\nk=" + longValue + "\n", "[Crypto]", "k", longValue},
      {"other section", "[Other]\nk=v\n", "[Crypto]", "k", ""},
      {"no final newline", "[Crypto]\nk=v", "[Crypto]", "k", "v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valueIn(c.content, c.section, c.key), c.value) << c.what;
  }
}

TEST(IniReader, UnreadableFilesFailToInitialise) {
  kest_test::TempInstallation tree;
  KestIniReader missing(tree.cryptoCfg());
  EXPECT_NE(missing.initialize(false), 0);
  EXPECT_EQ(missing.getParamValue("[Crypto]", "k"), "");
  std::filesystem::create_directory(tree.cryptoCfg());
  KestIniReader directory(tree.cryptoCfg());
  EXPECT_NE(directory.initialize(false), 0);
  // A FIFO in place of the file is refused at once, not waited on.
  std::filesystem::remove(tree.cryptoCfg());
  ASSERT_EQ(mkfifo(tree.cryptoCfg().c_str(), 0600), 0);
  KestIniReader fifo(tree.cryptoCfg());
  EXPECT_NE(fifo.initialize(false), 0);
  KestIniReader empty("");
  EXPECT_NE(empty.initialize(false), 0);
}

TEST(IniReader, EmptyFileReadsWithNoValues) {
  EXPECT_EQ(valueIn("", "[Crypto]", "k"), "");
}

}  // namespace
