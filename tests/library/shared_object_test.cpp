// Properties of the shipped libKestCipher.so: its exported symbols, its SONAME, and that the
// default key never appears in it as one 16-byte block.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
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

TEST(SharedObject, ExportsOnlyTheThreeClasses) {
  const std::string symbols = run("nm -D --defined-only --demangle '" KEST_LIBRARY_PATH
                                  "' | awk '{ $1=\"\"; $2=\"\"; print substr($0,3) }'");
  std::istringstream lines(symbols);
  std::string line;
  int exported = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line == "KESTCIPHER_1") continue;
    ++exported;
    const bool ours = line.rfind("KestAESCipher::", 0) == 0 ||
                      line.rfind("KestAESCipher_i::", 0) == 0 ||
                      line.rfind("KestRSACipher::", 0) == 0;
    EXPECT_TRUE(ours) << "unexpected export: " << line;
  }
  EXPECT_GT(exported, 30);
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
