// SPDX-License-Identifier: Apache-2.0
// The INI reader's rules: comments, trimming, case, line endings, BOM, duplicates, long lines,
// what cannot be read, and the size limit (a sparse file past it costs no memory).
#include <KestIniReader.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "installation_facts.h"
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

// A file of `size` bytes: a value line, then comment lines (the last one cut) up to size.
std::string fileOfSize(std::size_t size) {
  std::string s = "[Crypto]\nk=v\n";
  const std::string line = "; " + std::string(1021, 'c') + "\n";
  while (s.size() + line.size() <= size) s += line;
  s += std::string(size - s.size(), ';');
  return s;
}

TEST(IniReader, FilesUpToTheLimitAreReadAndLargerOnesRefused) {
  const struct {
    const char* what;
    std::size_t size;
    int result;
  } cases[] = {
      {"exactly the limit", kest::kIniFileLimit, 0},
      {"one byte past the limit", kest::kIniFileLimit + 1, 1},
  };
  for (const auto& c : cases) {
    kest_test::TempInstallation tree;
    tree.writeCryptoCfg(fileOfSize(c.size));
    ASSERT_EQ(std::filesystem::file_size(tree.cryptoCfg()), c.size) << c.what;
    KestIniReader reader(tree.cryptoCfg());
    EXPECT_EQ(reader.initialize(false), c.result) << c.what;
    EXPECT_EQ(reader.getParamValue("[Crypto]", "k"), c.result == 0 ? "v" : "") << c.what;
  }
}

// The largest resident set this process has had, in KiB (VmHWM).
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// A 2 GiB sparse file (a few KiB on disk, its first line a valid section) is refused by its size
// before anything is allocated or read for it: in a child whose address space leaves only
// 256 MiB free (not under the sanitizers, whose runtimes reserve address space of their own),
// initialize returns 1 instead of throwing std::bad_alloc, and the child's peak resident memory
// grows by less than 8 MiB.
TEST(IniReader, ASparseFilePastTheLimitIsRefusedWithoutItsSizeInMemory) {
  kest_test::TempInstallation tree;
  tree.writeCryptoCfg("[Crypto]\nk=v\n");
  ASSERT_EQ(truncate(tree.cryptoCfg().c_str(), off_t{2} << 30), 0);
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (KEST_SANITIZED == 0) {
      long vmKiB = 0;
      std::ifstream status("/proc/self/status");
      for (std::string word; status >> word;) {
        if (word == "VmSize:") status >> vmKiB;
      }
      const rlim_t bound = (static_cast<rlim_t>(vmKiB) << 10) + (rlim_t{256} << 20);
      const rlimit limit{bound, bound};
      if (vmKiB <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    }
    const long before = peakResidentKiB();
    int result = -1;
    try {
      KestIniReader reader(tree.cryptoCfg());
      result = reader.initialize(false);
    } catch (const std::bad_alloc&) {
      _exit(11);
    }
    const long grown = peakResidentKiB() - before;
    std::printf("2 GiB sparse crypto.cfg: initialize %d, peak resident memory grew by %ld KiB\n",
                result, grown);
    std::fflush(stdout);
    _exit(result != 1 ? 12 : before < 0 || grown >= 8192 ? 13 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_NE(WEXITSTATUS(status), 10) << "the address-space limit could not be set";
  EXPECT_NE(WEXITSTATUS(status), 11) << "the reader allocated for the file's size";
  EXPECT_NE(WEXITSTATUS(status), 12) << "the file was not refused";
  EXPECT_NE(WEXITSTATUS(status), 13) << "peak resident memory grew by 8 MiB or more";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(IniReader, EmptyFileReadsWithNoValues) {
  EXPECT_EQ(valueIn("", "[Crypto]", "k"), "");
}

}  // namespace
