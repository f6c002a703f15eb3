// SPDX-License-Identifier: Apache-2.0
// The tool's INI scanner and editor against the library's reader, on the same texts: every
// layout (line ends LF, CRLF, CR and mixed; a byte order mark; headers without ']'; duplicate
// sections and keys; comments; no final line break; a zero byte) must give the scanner exactly
// the entries the library reads, and an edit of crypto.cfg's passphrase must change nothing
// but that value, read back by the library as written.
#define SI_NO_CONVERSION
#include <KestIniReader.h>
#include <SimpleIni.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ini/ini_edit.h"
#include "ini/ini_scan.h"
#include "support/installation.h"

namespace kest_test {
namespace {

using kestcipher::IniEntry;
using kestcipher::IniScan;
using kestcipher::scanIni;
using kestcipher::withIniValue;

using Values = std::map<std::pair<std::string, std::string>, std::string>;

// Every section, key and value the library's INI parser holds for text, through the parser
// KestIniReader is built on, configured as it is (enumeration is not in KestIniReader's API).
Values libraryValues(const std::string& text) {
  CSimpleIniCaseA ini(/*isUtf8=*/false, /*multiKey=*/false, /*multiLine=*/false);
  EXPECT_GE(ini.LoadData(text.data(), text.size()), 0);
  Values v;
  CSimpleIniCaseA::TNamesDepend sections;
  ini.GetAllSections(sections);
  for (const auto& s : sections) {
    for (const auto& e : *ini.GetSection(s.pItem)) v[{s.pItem, e.first.pItem}] = e.second;
  }
  return v;
}

// The entries in effect by the scanner.
Values scannedValues(const std::string& text) {
  Values v;
  for (const IniEntry& e : scanIni(text).entries) {
    if (e.overriddenBy == 0) v[{e.section, e.key}] = std::string(kestcipher::entryValue(text, e));
  }
  return v;
}

// text's lines, each with its line break, as the library ends them.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines.push_back(text.substr(begin, i + 1 - begin));
    begin = i + 1;
  }
  if (begin < text.size()) lines.push_back(text.substr(begin));
  return lines;
}

// One template per layout; '|' stands for a line break, replaced by each style in turn.
struct Layout {
  const char* label;
  std::string text;
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> kLayouts = {
      {"the passphrase in clear", "[Crypto]|cryptopassphrase = first pass|"},
      {"other settings and sections around it",
       "; site settings|[Crypto]|cryptopassphrase_encrypted = OLDVALUE|"
       "cryptopassphrase = first pass|[Other]|setting = 42|"},
      {"no final line break", "[Crypto]|cryptopassphrase = first pass"},
      {"the section's header is the last line, without a break", "[Other]|a = 1|[Crypto]"},
      {"a byte order mark before a key",
       "\xEF\xBB\xBF"
       "cryptopassphrase = top|[Crypto]|x = 1|"},
      {"a byte order mark before the header",
       "\xEF\xBB\xBF[Crypto]|cryptopassphrase = first pass|"},
      {"duplicate sections and keys",
       "[Crypto]|cryptopassphrase = a|[Other]|x = 1|[Crypto]|cryptopassphrase = first pass|"
       "cryptopassphrase_encrypted = |x = 2|x = 3|"},
      {"comments, blanks and tabs",
       "|  [ Crypto ]  trailing||; cryptopassphrase = commented|\t# other = no|"
       "\tcryptopassphrase\t=\tfirst pass \t|"},
      {"a header without ']' runs into a comment",
       "[db|;password = OldSecret123|[Crypto]|cryptopassphrase = first pass|"},
      {"a header without ']' runs into a key", "[db|password = x|[Crypto]|cryptopassphrase = p|"},
      {"a header without ']' at the end", "[Crypto]|cryptopassphrase = p|[broken"},
      {"the section itself without ']'", "[Crypto|cryptopassphrase = first pass|"},
      {"a '[' left open at the end", "[Other]|x = 1| [ "},
      {"no such section", "[Other]|x = 1|"},
      {"empty", ""},
      {"a zero byte ends what the library reads",
       std::string("[Other]|x = 1|") + std::string(1, '\0') + "[Crypto]|cryptopassphrase = z|"},
      {"keys before any header, lines without '=' or a name",
       "cryptopassphrase = top|[Crypto]|cryptopassphrase|= x|cryptopassphrase = p|"},
  };
  return kLayouts;
}

// The text of a layout with its line breaks: one style throughout, or the three in turn.
std::string withBreaks(const std::string& t, const std::vector<std::string>& styles) {
  std::string out;
  std::size_t n = 0;
  for (const char c : t) {
    if (c == '|') {
      out += styles[n++ % styles.size()];
    } else {
      out += c;
    }
  }
  return out;
}

constexpr char kNewValue[] = "NEWVALUE";

const std::vector<std::pair<const char*, std::vector<std::string>>> kStyles = {
    {"LF", {"\n"}}, {"CRLF", {"\r\n"}}, {"CR", {"\r"}}, {"mixed", {"\r\n", "\r", "\n"}}};

TEST(IniDifferentialTest, TheScannerReadsWhatTheLibraryReads) {
  TempInstallation dir;
  for (const Layout& l : layouts()) {
    for (const auto& [style, breaks] : kStyles) {
      const std::string text = withBreaks(l.text, breaks);
      const std::string label = std::string(l.label) + " / " + style;
      EXPECT_EQ(scannedValues(text), libraryValues(text)) << label;
      // KestIniReader itself, on a file, for what the scanner finds in effect.
      const std::string path = dir.root() + "/t.cfg";
      TempInstallation::writeFile(path, text);
      KestIniReader reader(path);
      ASSERT_EQ(reader.initialize(false), 0) << label;
      for (const auto& [name, value] : scannedValues(text)) {
        EXPECT_EQ(reader.getParamValue("[" + name.first + "]", name.second), value)
            << label << ": [" << name.first << "] " << name.second;
      }
    }
  }
}

// Texts of random pieces (brackets, '=', comment marks, every line end, blanks, the names the
// edit looks for, a byte order mark, a zero byte): the scanner reads each as the library does,
// and the library reads the edit of each as the value changed and nothing else.
TEST(IniDifferentialTest, TheScannerReadsRandomTextsAsTheLibraryDoes) {
  static const char* const kPieces[] = {"[",
                                        "]",
                                        "=",
                                        ";",
                                        "#",
                                        "\n",
                                        "\r",
                                        "\r\n",
                                        " ",
                                        "\t",
                                        "Crypto",
                                        "cryptopassphrase",
                                        "x",
                                        "value",
                                        "[Crypto]",
                                        "\n[Crypto]\n",
                                        " = ",
                                        "\n;c\n",
                                        "(a NUL byte, added below)"};
  std::mt19937 random(17);
  int mismatches = 0;
  int withEntries = 0;
  for (int n = 0; n < 50000 && mismatches < 5; ++n) {
    std::string text = random() % 8 == 0 ? "\xEF\xBB\xBF" : "";
    const int pieces = static_cast<int>(random() % 24);
    for (int i = 0; i < pieces; ++i) {
      const std::size_t k = random() % (sizeof kPieces / sizeof kPieces[0]);
      text += k + 1 == sizeof kPieces / sizeof kPieces[0] ? std::string(1, '\0') : kPieces[k];
    }
    const Values read = libraryValues(text);
    withEntries += read.empty() ? 0 : 1;
    if (scannedValues(text) != read) {
      ++mismatches;
      ADD_FAILURE() << "scanner and library differ on: " << ::testing::PrintToString(text);
      continue;
    }
    // The edit of each: the new value, no clear passphrase, every other value as it was.
    Values want = read;
    want.erase({"Crypto", "cryptopassphrase"});
    want[{"Crypto", "cryptopassphrase_encrypted"}] = kNewValue;
    const std::string out =
        withIniValue(text, "Crypto", "cryptopassphrase_encrypted", kNewValue, {"cryptopassphrase"});
    if (libraryValues(out) != want) {
      ++mismatches;
      ADD_FAILURE() << "the edit of " << ::testing::PrintToString(text) << " reads as "
                    << ::testing::PrintToString(out);
    }
  }
  EXPECT_GT(withEntries, 5000) << "the texts hold entries";
}

// rekey's edit of crypto.cfg: the new value is the only passphrase the library reads, every
// other value reads as before, the clear passphrase's lines are gone, and every other line is
// there byte for byte, in order, with the new line the only one added.
TEST(IniDifferentialTest, TheEditorChangesExactlyTheValue) {
  TempInstallation dir;
  for (const Layout& l : layouts()) {
    for (const auto& [style, breaks] : kStyles) {
      const std::string text = withBreaks(l.text, breaks);
      const std::string label = std::string(l.label) + " / " + style;
      const std::string out = withIniValue(text, "Crypto", "cryptopassphrase_encrypted", kNewValue,
                                           {"cryptopassphrase"});

      const std::string path = dir.root() + "/crypto.cfg";
      TempInstallation::writeFile(path, out);
      KestIniReader reader(path);
      ASSERT_EQ(reader.initialize(false), 0) << label;
      EXPECT_EQ(reader.getParamValue("[Crypto]", "cryptopassphrase_encrypted"), kNewValue)
          << label << "\n"
          << out;
      EXPECT_EQ(reader.getParamValue("[Crypto]", "cryptopassphrase"), "") << label;
      Values want = libraryValues(text);
      want.erase({"Crypto", "cryptopassphrase"});
      want[{"Crypto", "cryptopassphrase_encrypted"}] = kNewValue;
      EXPECT_EQ(libraryValues(out), want) << label << "\n" << out;
      EXPECT_EQ(scannedValues(out), want) << label;

      // The lines: out less the added ones is text less the removed ones.
      const IniScan scan = scanIni(text);
      std::vector<std::string> got = linesOf(out);
      const std::size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
      ASSERT_EQ(out.compare(0, bom, text, 0, bom), 0) << label << ": the byte order mark is kept";
      std::vector<std::string> expected;
      {
        // text without the removed lines, then cut into lines again (a removed first line
        // leaves the byte order mark to the line after it).
        std::string rest = text;
        for (auto it = scan.entries.rbegin(); it != scan.entries.rend(); ++it) {
          if (it->section == "Crypto" &&
              (it->key == "cryptopassphrase" || it->key == "cryptopassphrase_encrypted")) {
            rest.erase(it->lineBegin, it->lineEnd - it->lineBegin);
          }
        }
        expected = linesOf(rest);
      }
      // Added: the entry line, and when the section is new or its header ended the text
      // without a break, that header or that break.
      std::vector<std::string> added;
      std::size_t i = 0;
      for (const std::string& line : got) {
        if (i < expected.size() && line == expected[i]) {
          ++i;
        } else if (i < expected.size() && line.size() > expected[i].size() &&
                   line.compare(0, expected[i].size(), expected[i]) == 0 &&
                   (line.back() == '\n' || line.back() == '\r')) {
          // A last line given the break it lacked.
          ++i;
        } else {
          added.push_back(line);
        }
      }
      EXPECT_EQ(i, expected.size()) << label << ": a line was lost\n" << out;
      ASSERT_FALSE(added.empty()) << label;
      EXPECT_EQ(added.back().rfind(std::string("cryptopassphrase_encrypted = ") + kNewValue, 0), 0U)
          << label;
      EXPECT_LE(added.size(), 2U) << label << "\n" << out;
      if (added.size() == 2) {
        EXPECT_EQ(added[0].rfind("[Crypto]", 0), 0U) << label;
      }
      // A file with one style of line break keeps it.
      if (breaks.size() == 1 && text.find_first_of("\r\n") != std::string::npos) {
        for (const std::string& line : added) {
          EXPECT_EQ(line.substr(line.find_first_of("\r\n")), breaks[0]) << label;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kest_test
