// No trace left: trace_host uses every method of the three classes against a sound
// installation under strace. Between the host's two markers the library may open only the
// three installation files and only for reading, and may write, create, rename, remove or
// change no file, open no socket and print nothing. OpenSSL's reads of its own configuration
// at initialisation are the crypto provider's and are reported separately (they must be
// read-only as well). In a sanitizer build the sanitizer runtime probes memory by writing to a
// pipe of its own; those pipes and writes are allowed there, and only there.
// KEST_KEEP_TRACE=1 keeps the trace beside the temporary tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/installation.h"
#include "support/rsa_fixture.h"

namespace {

bool straceWorks() {
  return std::system("strace -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The traced lines between the two markers.
std::vector<std::string> libraryLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find("/kest-trace-marker/begin") != std::string::npos) {
      inside = true;
    } else if (line.find("/kest-trace-marker/end") != std::string::npos) {
      inside = false;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(NoTrace, OnlyReadsTheInstallationAndWritesNothing) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace in this environment";
  kest_test::TempInstallation tree;
  kest_test::writeRsaInstallation(tree, kest_test::rsa2048());
  const std::string log = tree.root() + ".strace";  // beside the tree, removed at the end
  const std::string out = log + ".out";
  // Removes both files on every exit, a failed assertion included.
  struct Cleanup {
    const std::string &log, &out;
    ~Cleanup() {
      if (std::getenv("KEST_KEEP_TRACE") == nullptr) std::remove(log.c_str());
      std::remove(out.c_str());
    }
  } cleanup{log, out};
  const std::string command =
      // LeakSanitizer cannot run under ptrace; the host's leaks are not this test's subject.
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" KEST_ROOT='" + tree.root() +
      "' strace -f -qq -s 256 -o '" + log +
      "' -e "
      "trace=%file,%network,pipe,pipe2,write,writev,pwrite64,pwritev,pwritev2,ftruncate,sendfile,"
      "copy_file_range '" KEST_TRACE_HOST "' >'" +
      out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0)
      << "the host's results were wrong, or: " << readAll(out);
  EXPECT_EQ(readAll(out), "") << "the host printed something";

  const std::set<std::string> installation = {tree.cryptoCfg(), tree.rsaCfg(), tree.rsaPem()};
  const std::regex openCall(
      R"(^\d+\s+(open|openat|openat2|creat)\((?:AT_FDCWD, )?\"([^\"]*)\", ([A-Z_|]+))");
  const std::regex readOnlyCall(
      R"(^\d+\s+(stat|lstat|newfstatat|fstat|statx|access|faccessat|faccessat2|readlink|readlinkat|getcwd|close)\b)");
  const std::regex pipeCall(R"(^\d+\s+pipe2?\(\[(\d+), (\d+)\])");
  const std::regex writeCall(R"(^\d+\s+write\((\d+),)");
  std::set<std::string> opened, providerOpened, sanitizerPipes;
  int lines = 0, sanitizerWrites = 0;
  for (const std::string& line : libraryLines(readAll(log))) {
    ++lines;
    std::smatch m;
    if (KEST_TRACE_SANITIZED && std::regex_search(line, m, pipeCall)) {
      sanitizerPipes.insert({m[1], m[2]});
    } else if (KEST_TRACE_SANITIZED && std::regex_search(line, m, writeCall) &&
               sanitizerPipes.count(m[1]) != 0) {
      ++sanitizerWrites;
    } else if (std::regex_search(line, m, openCall)) {
      const std::string path = m[2];
      const std::string flags = m[3];
      EXPECT_EQ(flags.find("O_WRONLY"), std::string::npos) << line;
      EXPECT_EQ(flags.find("O_RDWR"), std::string::npos) << line;
      EXPECT_EQ(flags.find("O_CREAT"), std::string::npos) << line;
      EXPECT_EQ(flags.find("O_TRUNC"), std::string::npos) << line;
      if (installation.count(path) != 0) {
        opened.insert(path);
      } else {
        providerOpened.insert(path);
        EXPECT_NE(path.find("openssl"), std::string::npos) << "opened by the library: " << line;
      }
    } else {
      EXPECT_TRUE(std::regex_search(line, readOnlyCall)) << "not a read-only call: " << line;
    }
  }
  EXPECT_GT(lines, 0) << "the markers were not seen";
  EXPECT_EQ(opened, installation) << "each installation file is read";
  for (const std::string& p : providerOpened) std::printf("opened by OpenSSL: %s\n", p.c_str());
  if (sanitizerWrites > 0) std::printf("sanitizer runtime pipe writes: %d\n", sanitizerWrites);
}

}  // namespace
