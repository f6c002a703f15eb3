// SPDX-License-Identifier: Apache-2.0
// Properties of the shipped libKestCipher.so: its exported symbols against the committed list,
// its SONAME, and that the default key never appears in it as one 16-byte block.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/openssl_reference.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The names of `text`'s lines, without comments (#) and empty lines, sorted.
std::set<std::string> symbolLines(std::istream& text) {
  std::set<std::string> names;
  std::string line;
  while (std::getline(text, line)) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

// "mangled (demangled)" for a failure message.
std::string describe(const std::string& symbol) {
  const std::string name = symbol.substr(0, symbol.find('@'));
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string text = symbol;
  if (status == 0 && demangled != nullptr) text += " (" + std::string(demangled) + ")";
  std::free(demangled);
  return text;
}

// The exported symbols are exactly tests/library/exports.txt: a member added to or removed from
// a public class, a changed signature, an inline function that starts being exported or a
// symbol of a static dependency leaking out is named here.
TEST(SharedObject, ExportsExactlyTheCommittedList) {
  std::ifstream listFile(KEST_EXPORTS_LIST);
  ASSERT_TRUE(listFile) << "cannot read " KEST_EXPORTS_LIST;
  const std::set<std::string> expected = symbolLines(listFile);
  std::istringstream nmOutput(run("nm -D --defined-only -j '" KEST_LIBRARY_PATH "'"));
  const std::set<std::string> actual = symbolLines(nmOutput);
  ASSERT_FALSE(actual.empty()) << "nm lists no symbol of " KEST_LIBRARY_PATH;
  std::string extra;
  std::string missing;
  for (const auto& s : actual) {
    if (expected.count(s) == 0) extra += "\n  " + describe(s);
  }
  for (const auto& s : expected) {
    if (actual.count(s) == 0) missing += "\n  " + describe(s);
  }
  EXPECT_TRUE(extra.empty()) << "exported but not in " KEST_EXPORTS_LIST ":" << extra;
  EXPECT_TRUE(missing.empty()) << "in " KEST_EXPORTS_LIST " but not exported:" << missing;
}

TEST(SharedObject, HasAVersionedSoname) {
  EXPECT_NE(run("readelf -d '" KEST_LIBRARY_PATH "'").find("Library soname: [libKestCipher.so.1]"),
            std::string::npos);
}

TEST(SharedObject, DefaultKeyIsNotStoredAsOneBlock) {
  std::ifstream in(KEST_LIBRARY_PATH, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 1000u);
  const auto key = kest_test::configuredDefaultKey();
  EXPECT_EQ(image.find(std::string(key.begin(), key.end())), std::string::npos);
  // Each 4-byte word is there, apart from the others.
  for (int w = 0; w < 4; ++w) {
    EXPECT_NE(image.find(std::string(key.begin() + 4 * w, key.begin() + 4 * w + 4)),
              std::string::npos)
        << w;
  }
}

}  // namespace
