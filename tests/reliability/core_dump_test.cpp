// SPDX-License-Identifier: Apache-2.0
// Secrets out of core dumps: core_host uses every method against a sound installation (on its
// main thread, or on a worker thread that stays alive), every call returns, and `gcore` takes a
// core of the idle host. The core must hold no copy of the dynamic key, its passphrase, the
// default key (the host keeps a result of encrypt()), a passphrase-derived key, the RSA key's
// password, or the RSA private exponent and primes (taken from the PEM with the openssl tool,
// searched as 16-byte windows in big-endian order and in the little-endian limb order of
// OpenSSL's big numbers).
// Positive controls: a secret the host keeps on its heap is found in the same core, and in the
// core of a host that keeps the decoded private key the primes and exponent are found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/installation.h"
#include "support/rsa_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

bool gcoreWorks() {
  return std::system("command -v gcore >/dev/null 2>&1") == 0;
}

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A running core_host with a pipe to its standard input and one from its standard output.
class Host {
 public:
  explicit Host(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KEST_CORE_HOST));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KEST_CORE_HOST, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Host() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Whether the host printed "ready": every call it makes has returned.
  bool ready() const {
    char line[6] = {};
    std::size_t got = 0;
    while (got < sizeof line) {
      const ssize_t n = read(stdout_, line + got, sizeof line - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got == sizeof line && std::memcmp(line, "ready\n", 6) == 0;
  }
  // Lets the host end; its exit status (0: every result was right).
  int finish() {
    close(stdin_);
    stdin_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool waited_ = false;
};

// The core file gcore writes for pid, read whole; empty when gcore fails. The file is removed on
// every exit; one over 1 GiB is refused rather than read.
Bytes takeCore(const std::string& dir, pid_t pid) {
  const std::string prefix = dir + "/core";
  const std::string path = prefix + "." + std::to_string(pid);
  struct Remove {
    const std::string& path;
    ~Remove() { unlink(path.c_str()); }
  } remove{path};
  const std::string command = "gcore -o " + prefix + " " + std::to_string(pid) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  Bytes core;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size <= (1 << 30)) {
    core.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < core.size()) {
      const ssize_t n = read(fd, core.data() + got, core.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    core.resize(got);
  } else {
    ADD_FAILURE() << "the core is over 1 GiB";
  }
  close(fd);
  return core;
}

std::size_t countIn(const Bytes& haystack, const Bytes& needle) {
  std::size_t hits = 0;
  const unsigned char* at = haystack.data();
  const unsigned char* const end = haystack.data() + haystack.size();
  while (at < end) {
    const void* found =
        memmem(at, static_cast<std::size_t>(end - at), needle.data(), needle.size());
    if (found == nullptr) break;
    ++hits;
    at = static_cast<const unsigned char*>(found) + 1;
  }
  return hits;
}

// The private exponent and primes of the PEM, as the openssl tool prints them (big-endian).
std::map<std::string, Bytes> privateValues(const kest_test::TempInstallation& tree,
                                           const std::string& password) {
  const std::string passFile = tree.root() + "/pem-password";
  kest_test::TempInstallation::writeFile(passFile, password);
  const std::string command = "openssl rsa -in " + tree.rsaPem() + " -passin file:" + passFile +
                              " -noout -text 2>/dev/null";
  std::map<std::string, Bytes> values;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return values;
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  unlink(passFile.c_str());

  std::istringstream lines(text);
  std::string line, current;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ') {
      const std::string name = line.substr(0, line.find(':'));
      current = (name == "privateExponent" || name == "prime1" || name == "prime2") ? name : "";
      continue;
    }
    if (current.empty()) continue;
    std::string digits;
    for (const char c : line) {
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    const Bytes b = kest_test::fromHex(digits);
    values[current].insert(values[current].end(), b.begin(), b.end());
  }
  for (auto& [name, value] : values) {
    while (!value.empty() && value.front() == 0) value.erase(value.begin());  // sign byte
  }
  return values;
}

// 16-byte windows of a big number at every 8-byte step, in big-endian order and in the
// little-endian limb order (least significant byte first).
std::vector<Bytes> windows(const Bytes& bigEndian) {
  std::vector<Bytes> out;
  const Bytes little(bigEndian.rbegin(), bigEndian.rend());
  for (const Bytes* order : {&bigEndian, &little}) {
    for (std::size_t at = 0; at + 16 <= order->size(); at += 8) {
      out.emplace_back(order->begin() + static_cast<std::ptrdiff_t>(at),
                       order->begin() + static_cast<std::ptrdiff_t>(at + 16));
    }
  }
  return out;
}

// How many of value's windows occur in core.
std::size_t windowsFound(const Bytes& core, const Bytes& value) {
  std::size_t found = 0;
  for (const Bytes& w : windows(value)) found += countIn(core, w) > 0 ? 1 : 0;
  return found;
}

const std::string kControl = "kest core control 5b0e9d2c7a41f386";

class CoreDump : public ::testing::Test {
 protected:
  void SetUp() override {
#if KEST_SANITIZED
    // A sanitizer reserves terabytes of shadow memory: gcore then writes a sparse core of that
    // size and takes minutes. The normal build runs these tests on the same library code.
    GTEST_SKIP() << "not under a sanitizer (terabyte-sized cores of its shadow memory)";
#endif
    if (!gcoreWorks()) GTEST_SKIP() << "gcore is not installed";
    kest_test::writeRsaInstallation(tree_, rsa());
    tree_.activate();
    values_ = privateValues(tree_, rsa().password);
    ASSERT_EQ(values_.size(), 3u) << "openssl did not print the private values";
  }
  static const kest_test::RsaMaterial& rsa() {
    return kest_test::rsa2048();
  }

  // A core of a host run with args, once it is ready; the host's exit status in *status.
  Bytes coreOf(const std::vector<std::string>& args, int* status) {
    Host host(args);
    EXPECT_TRUE(host.ready()) << "the host did not get ready";
    Bytes core = takeCore(tree_.root(), host.pid());
    *status = host.finish();
    return core;
  }

  kest_test::TempInstallation tree_;
  std::map<std::string, Bytes> values_;
};

// The host's calls on its main thread, or on a worker thread that stays alive afterwards (a
// pool's): the worker's malloc arena and stack, which no later call reuses, are in the core.
class IdleHost : public CoreDump, public ::testing::WithParamInterface<const char*> {};

TEST_P(IdleHost, KeepsNoSecretInItsCore) {
  int status = -1;
  std::vector<std::string> args;
  if (std::string(GetParam()) == "Worker") args.emplace_back("worker");
  const Bytes core = coreOf(args, &status);
  EXPECT_EQ(status, 0) << "a method of the host gave a wrong result";
  if (core.empty()) GTEST_SKIP() << "gcore cannot take a core here (ptrace not permitted?)";
  EXPECT_GE(countIn(core, bytesOf(kControl)), 1u) << "the search does not see the host's heap";

  const struct {
    const char* name;
    Bytes secret;
  } secrets[] = {
      {"dynamic key", kest_test::opensslLibraryKdf(kest_test::kInstallationPassphrase)},
      {"default key", kest_test::configuredDefaultKey()},
      {"crypto.cfg passphrase", bytesOf(kest_test::kInstallationPassphrase)},
      {"key derived from the host's passphrase",
       kest_test::opensslLibraryKdf("host caller passphrase")},
      {"RSA key password", bytesOf(rsa().password)},
  };
  for (const auto& s : secrets) {
    EXPECT_EQ(countIn(core, s.secret), 0u) << s.name;
  }
  for (const auto& [name, value] : values_) {
    EXPECT_EQ(windowsFound(core, value), 0u)
        << name << ": windows of " << windows(value).size() << " found";
  }
}

INSTANTIATE_TEST_SUITE_P(CoreDump, IdleHost, ::testing::Values("MainThread", "Worker"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

TEST_F(CoreDump, TheSearchFindsAPrivateKeyTheHostKeeps) {
  int status = -1;
  const Bytes core = coreOf({"keep-private-key", rsa().password}, &status);
  EXPECT_EQ(status, 0) << "the host could not decode the key";
  if (core.empty()) GTEST_SKIP() << "gcore cannot take a core here (ptrace not permitted?)";
  for (const auto& [name, value] : values_) {
    // OpenSSL keeps big numbers in little-endian limbs: at least that half of the windows.
    EXPECT_GE(windowsFound(core, value), windows(value).size() / 2) << name;
  }
}

}  // namespace
