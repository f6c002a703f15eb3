// SPDX-License-Identifier: Apache-2.0
// No trace left: trace_host uses every method of the three classes against a sound
// installation under strace. Between the host's two markers the library may open only the
// three installation files and only for reading, and may write, create, rename, remove or
// change no file, open no socket and print nothing. OpenSSL's reads of its own configuration
// at initialisation are the crypto provider's and are reported separately (they must be
// read-only as well). In a sanitizer build the sanitizer runtime probes memory by writing to a
// pipe of its own; those pipes and writes are allowed there, and only there.
// With KEST_ROOT unset or empty, the host's library may touch no file at all but OpenSSL's
// configuration: not even a path below "" or "/".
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

#include "support/files.h"
#include "support/installation.h"
#include "support/rsa_fixture.h"

using kest_test::slurp;

namespace {

bool straceWorks() {
  return std::system("strace -qq -o /dev/null /bin/true >/dev/null 2>&1") == 0;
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

// The files of one traced run of trace_host, removed on every exit (KEST_KEEP_TRACE=1 keeps
// the trace).
struct TraceFiles {
  std::string log, out;
  explicit TraceFiles(const std::string& base) : log(base + ".strace"), out(base + ".strace.out") {}
  ~TraceFiles() {
    if (std::getenv("KEST_KEEP_TRACE") == nullptr) std::remove(log.c_str());
    std::remove(out.c_str());
  }
};

// Runs trace_host with `args` under strace, its environment changed by `env` (shell words
// before the command). Returns the host's exit status as std::system gives it.
int traceHost(const TraceFiles& files, const std::string& env, const std::string& args) {
  const std::string command =
      // LeakSanitizer cannot run under ptrace; the host's leaks are not this test's subject.
      "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " + env +
      " strace -f -qq -s 256 -o '" + files.log +
      "' -e "
      "trace=%file,%network,pipe,pipe2,write,writev,pwrite64,pwritev,pwritev2,ftruncate,sendfile,"
      "copy_file_range '" KEST_TRACE_HOST "' " +
      args + " >'" + files.out + "' 2>&1";
  return std::system(command.c_str());
}

TEST(NoTrace, OnlyReadsTheInstallationAndWritesNothing) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace in this environment";
  kest_test::TempInstallation tree;
  kest_test::writeRsaInstallation(tree, kest_test::rsa2048());
  const TraceFiles files(tree.root());  // beside the tree
  const std::string& log = files.log;
  const std::string& out = files.out;
  ASSERT_EQ(traceHost(files, "KEST_ROOT='" + tree.root() + "'", ""), 0)
      << "the host's results were wrong, or: " << slurp(out);
  EXPECT_EQ(slurp(out), "") << "the host printed something";

  const std::set<std::string> installation = {tree.cryptoCfg(), tree.rsaCfg(), tree.rsaPem()};
  const std::regex openCall(
      R"(^\d+\s+(open|openat|openat2|creat)\((?:AT_FDCWD, )?\"([^\"]*)\", ([A-Z_|]+))");
  const std::regex readOnlyCall(
      R"(^\d+\s+(stat|lstat|newfstatat|fstat|statx|access|faccessat|faccessat2|readlink|readlinkat|getcwd|close)\b)");
  const std::regex pipeCall(R"(^\d+\s+pipe2?\(\[(\d+), (\d+)\])");
  const std::regex writeCall(R"(^\d+\s+write\((\d+),)");
  std::set<std::string> opened, providerOpened, sanitizerPipes;
  int lines = 0, sanitizerWrites = 0;
  for (const std::string& line : libraryLines(slurp(log))) {
    ++lines;
    std::smatch m;
    if (KEST_SANITIZED && std::regex_search(line, m, pipeCall)) {
      sanitizerPipes.insert({m[1], m[2]});
    } else if (KEST_SANITIZED && std::regex_search(line, m, writeCall) &&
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

TEST(NoTrace, WithoutARootTheLibraryOpensNoFile) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace in this environment";
  // A tree the environment does not name, for the location of the trace only.
  kest_test::TempInstallation tree;
  const std::regex pathArgument(R"re("([^"]*)")re");
  for (const char* env : {"env -u KEST_ROOT", "KEST_ROOT="}) {
    const TraceFiles files(tree.root() + (env[0] == 'e' ? ".unset" : ".empty"));
    ASSERT_EQ(traceHost(files, env, "--no-installation"), 0)
        << env << ": the host's results were wrong, or: " << slurp(files.out);
    EXPECT_EQ(slurp(files.out), "") << env << ": the host printed something";
    int lines = 0;
    for (const std::string& line : libraryLines(slurp(files.log))) {
      ++lines;
      std::smatch m;
      if (!std::regex_search(line, m, pathArgument)) continue;  // a write to the sanitizer's pipe
      const std::string path = m[1];
      if (path.empty() && line.find("AT_EMPTY_PATH") != std::string::npos) continue;  // fstat
      EXPECT_NE(path.find("openssl"), std::string::npos) << env << ": the library touched " << line;
      EXPECT_EQ(path.find("crypto.cfg"), std::string::npos) << env << ": " << line;
      EXPECT_EQ(path.find("rsakey"), std::string::npos) << env << ": " << line;
    }
    EXPECT_GT(lines, 0) << env << ": the markers were not seen";
  }
}

}  // namespace
