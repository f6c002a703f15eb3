// SPDX-License-Identifier: Apache-2.0
// kestcipher set FILE SECTION NAME on the component tree of rotation_fixture.h: the value the
// library reads is replaced where it stands, or the line and section added, every other byte
// (comments, order, a byte order mark, CRLF line ends, a last line without a break) stays, the
// library reads back the secret, the owner, group and mode stay, and what is refused (no value,
// two lines, a link, the installation's own file, names an INI line cannot hold, a secret in
// argv) leaves the file as it was.
#include <KestCipher.h>
#include <KestIniReader.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/text.h"
#include "tool/rotation_fixture.h"

namespace kest_test {
namespace {

class SetTest : public ::testing::Test {
 protected:
  void SetUp() override { t_.writeComponentFiles(); }

  ToolResult set(const std::string& rel, const std::string& section, const std::string& name,
                 const std::string& input, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"set", t_.path(rel), section, name};
    args.insert(args.end(), extra.begin(), extra.end());
    return t_.tool(args, input);
  }

  // The value the library's INI reader gives for [section] name.
  std::string iniValue(const std::string& rel, const std::string& section,
                       const std::string& name) const {
    KestIniReader reader(t_.path(rel));
    if (reader.initialize(false) != 0) return "";
    return reader.getParamValue(section, name);
  }
  // The same, decrypted under the dynamic key.
  std::string readBack(const std::string& rel, const std::string& section,
                       const std::string& name) const {
    return plaintextUnder("dynamic", iniValue(rel, section, name));
  }

  RotationTree t_;
};

// Replaced where it stands, or added (below the header, or a new section at the end), in a file
// with LF ends and comments and in one with a byte order mark and CRLF ends: only the value's
// bytes (or the added line) differ, and the library reads the secret back.
TEST_F(SetTest, SetsTheValueTheLibraryReadsAndKeepsEveryOtherByte) {
  struct Case {
    const char* file;
    const char* section;
    const char* name;
    bool added;
  } cases[] = {
      {"app/db.cfg", "database", "password", false},  // replaced in place
      {"app/db.cfg", "database", "new_password", true},
      {"app/db.cfg", "brand new", "token", true},
      {"app/win.ini", "service", "new_token", true},
  };
  for (const Case& c : cases) {
    const std::string before = slurp(t_.path(c.file));
    const std::string oldValue = iniValue(c.file, c.section, c.name);
    struct stat st {};
    ASSERT_EQ(::chmod(t_.path(c.file).c_str(), 0640), 0);
    ASSERT_EQ(::stat(t_.path(c.file).c_str(), &st), 0);
    const ToolResult r =
        set(c.file, c.section, c.name, "the secret of " + std::string(c.name) + "\n");
    ASSERT_EQ(r.status, 0) << c.name << r.all();
    EXPECT_NE(r.out.find(std::string("[") + c.section + "] " + c.name + ": " +
                         (c.added ? "added" : "replaced") + ", under dynamic"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readBack(c.file, c.section, c.name), "the secret of " + std::string(c.name));
    const std::string after = slurp(t_.path(c.file));
    EXPECT_EQ(after.find("the secret of"), std::string::npos) << "never in the clear";
    if (c.added) {
      // Every old byte is there, in order, around the one added line (and header).
      std::size_t pos = 0;
      std::size_t i = 0;
      for (; i < before.size() && pos < after.size(); ++pos) {
        if (after[pos] == before[i]) ++i;
      }
      EXPECT_EQ(i, before.size()) << c.file << "\n" << after;
      if (std::string(c.file) == "app/win.ini") {
        EXPECT_NE(after.find(std::string(c.name) + " = "), std::string::npos);
        EXPECT_NE(after.find("\r\n" + std::string(c.name) + " = "), std::string::npos) << after;
      }
    } else {
      // The old value's bytes, and only they, became the new value's.
      const std::size_t at = before.find(oldValue);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(after, before.substr(0, at) + iniValue(c.file, c.section, c.name) +
                           before.substr(at + oldValue.size()));
    }
    struct stat now {};
    ASSERT_EQ(::stat(t_.path(c.file).c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, st.st_mode & 07777);
    EXPECT_EQ(now.st_uid, st.st_uid);
    EXPECT_EQ(now.st_gid, st.st_gid);
  }
}

// A key held twice (in one section, or in a section that appears twice): set replaces the
// value the library reads, the last, names its line, and leaves the earlier line as it was.
TEST_F(SetTest, AKeyHeldTwiceHasTheValueTheLibraryReadsReplaced) {
  struct Case {
    const char* label;
    std::string text;  // @ marks the value set replaces
    std::size_t line;
  } cases[] = {
      {"one section", "[db]\npassword = first\nuser = x\npassword = @\n", 4},
      {"a section twice", "[db]\npassword = first\n[other]\nx = 1\n[db]\npassword = @\nuser = y\n",
       6},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    const std::size_t at = text.find('@');
    text.replace(at, 1, "second");
    writeFile(t_.path("app/twice.cfg"), text);
    ASSERT_EQ(iniValue("app/twice.cfg", "db", "password"), "second") << c.label;

    const ToolResult r = set("app/twice.cfg", "db", "password", "the new secret\n");
    ASSERT_EQ(r.status, 0) << c.label << "\n" << r.all();
    EXPECT_EQ(r.out, t_.path("app/twice.cfg") + ":" + std::to_string(c.line) +
                         ": [db] password: replaced, under dynamic\n")
        << c.label;
    EXPECT_EQ(readBack("app/twice.cfg", "db", "password"), "the new secret") << c.label;
    std::string expected = c.text;
    expected.replace(at, 1, iniValue("app/twice.cfg", "db", "password"));
    EXPECT_EQ(slurp(t_.path("app/twice.cfg")), expected) << c.label;
  }
}

// A value from a file with Windows line ends: the CR of its CR LF is the line end, as encrypt
// reads lines, so the library reads back the value without it.
TEST_F(SetTest, AValueEndingInCrLfIsStoredWithoutTheCr) {
  const ToolResult r = set("app/db.cfg", "database", "password", "the windows secret\r\n");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readBack("app/db.cfg", "database", "password"), "the windows secret");
}

// --json gives one object; -q prints nothing; another key is named by --key.
TEST_F(SetTest, JsonQuietAndAnotherKey) {
  ToolResult r = set("app/db.cfg", "database", "password", "v1\n", {"--json"});
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out.rfind("{\"schema_version\": 1, \"file\": ", 0), 0U) << r.out;
  EXPECT_NE(r.out.find("\"section\": \"database\", \"key\": \"password\""), std::string::npos);
  EXPECT_NE(r.out.find("\"under\": \"dynamic\", \"added\": false}"), std::string::npos) << r.out;

  r = set("app/db.cfg", "database", "password", "v2\n", {"-q"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.all(), "");
  EXPECT_EQ(readBack("app/db.cfg", "database", "password"), "v2");

  r = set("app/db.cfg", "database", "password", "v3\n", {"--key", "default"});
  EXPECT_EQ(r.status, 0) << r.all();
  const std::string value = iniValue("app/db.cfg", "database", "password");
  EXPECT_EQ(KestAESCipher::decrypt(value), "v3");
}

// What set refuses leaves the file byte for byte as it was, and never repeats a word of argv.
TEST_F(SetTest, RefusalsLeaveTheFileAsItWas) {
  std::filesystem::create_symlink(t_.path("app/db.cfg"), t_.path("app/link.cfg"));
  struct Case {
    std::string file;
    std::string section;
    std::string name;
    std::string input;
    std::vector<std::string> extra;
    int status;
    std::string says;
  } cases[] = {
      {"app/db.cfg", "database", "password", "", {}, 1, "no value"},
      {"app/db.cfg", "database", "password", "\n", {}, 1, "the value is empty"},
      {"app/db.cfg", "database", "password", "one\ntwo\n", {}, 1, "more than one line"},
      {"app/link.cfg", "database", "password", "v\n", {}, 1, "a symbolic link"},
      {"app/none.cfg", "database", "password", "v\n", {}, 1, "cannot read"},
      {"app/db.cfg", "a]b", "password", "v\n", {}, 2, "SECTION: not a section name"},
      {"app/db.cfg", "database", "pass=word", "v\n", {}, 2, "NAME: not a key name"},
      {"app/db.cfg", "database", "; x", "v\n", {}, 2, "NAME: not a key name"},
      {"app/db.cfg", "database", "password", "v\n", {"SECRET1"}, 2, "not shown"},
      {"app/db.cfg", "database", "password", "v\n", {"--key", "dynamc"}, 2, "did you mean"},
      {"app/db.cfg", "database", "password", "v\n", {"--passphrase-file", "-"}, 2, "has no effect"},
      {"app/db.cfg",
       "database",
       "password",
       "v\n",
       {"--key", "passphrase", "--passphrase-file", "-"},
       2,
       "standard input gives the value"},
  };
  const std::string before = slurp(t_.path("app/db.cfg"));
  for (const Case& c : cases) {
    const ToolResult r = set(c.file, c.section, c.name, c.input, c.extra);
    EXPECT_EQ(r.status, c.status) << c.says << "\n" << r.all();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("SECRET1"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(slurp(t_.path("app/db.cfg")), before) << c.says;
  }

  // The installation's own file is rekey's.
  const std::string crypto = t_.root() + "/etc/conf/crypto.cfg";
  const std::string cryptoBefore = slurp(crypto);
  const ToolResult own = t_.tool({"set", crypto, "Crypto", "extra"}, "v\n");
  EXPECT_EQ(own.status, 1);
  EXPECT_NE(own.err.find("the installation's own file"), std::string::npos) << own.err;
  EXPECT_EQ(slurp(crypto), cryptoBefore);
}

// A file the library does not read as INI (JSON, YAML, a zero byte, lines that are no INI) is
// refused with one line and left byte for byte; files that are INI, however bare, take the value.
TEST_F(SetTest, AFileThatIsNotIniIsRefusedUnchanged) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string says;  // "" when set takes it
  } cases[] = {
      {"{\"db\": {\"password\": \"x\"}}\n", "opens as JSON"},
      {"\n  \t{\n  \"db\": 1\n}\n", "opens as JSON"},
      {"[\n  {\"db\": 1}\n]\n", "opens as a JSON array"},
      {"[1, 2]\n", "opens as a JSON array"},
      {"---\ndb:\n  password: x\n", "YAML's document marker"},
      {"# settings\n--- !app\ndb: {}\n", "YAML's document marker"},
      {"db:\n  password: x\n", "no section header or key = value line"},
      {"[db]\nuser = a\n\0tail = b\n"s, "zero byte (line 3)"},
      {"", ""},
      {"; only a comment\n", ""},
      {"\xEF\xBB\xBF[db]\r\nuser = a\r\n", ""},
      {"user = a\n", ""},
      {"[ db ]\n", ""},
  };
  for (const Case& c : cases) {
    writeFile(t_.path("app/other.cfg"), c.text);
    const ToolResult r = set("app/other.cfg", "db", "password", "v\n");
    if (c.says.empty()) {
      EXPECT_EQ(r.status, 0) << r.all();
      EXPECT_EQ(readBack("app/other.cfg", "db", "password"), "v") << c.text;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.text << r.all();
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("not an INI file as the library reads it: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left unchanged"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(t_.path("app/other.cfg")), c.text);
  }
}

}  // namespace
}  // namespace kest_test
