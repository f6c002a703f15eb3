// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the value commands (encrypt, decrypt, recrypt, pubkey) under real operating
// conditions: an output that fails (/dev/full, a closed descriptor, a closed pipe, a file size
// limit, a failing syscall injected with strace), --output that replaces a file only when every
// value succeeded, wrong keys, the built-in key behind --key dynamic, and what the tool leaves in
// its memory and in core dumps. Expected values are computed with OpenSSL, not the library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/installation.h"
#include "support/memory_scan.h"
#include "support/rsa_fixture.h"
#include "support/service_user.h"
#include "tool/tool_runner.h"

namespace kest_test {
namespace {

using namespace std::string_literals;

const char kStrace[] = "/usr/bin/strace";

// Where the child's standard output goes.
enum class Sink {
  kFile,        // a regular file the test reads back
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kClosed,      // descriptor 1 closed
  kBrokenPipe,  // a pipe whose read end is closed
};

struct ValueRun {
  std::vector<std::string> args;  // the tool's arguments
  std::string input;              // standard input
  std::string root;               // KEST_ROOT ("" unsets it)
  Sink sink = Sink::kFile;
  std::vector<std::string> prefix;  // a command the tool runs under (strace ...)
  rlim_t fileSizeLimit = 0;         // RLIMIT_FSIZE when non-zero, with SIGXFSZ ignored
  std::vector<std::pair<std::string, std::string>> env;
};

struct Outcome {
  int status = -1;  // exit status, -1 when a signal ended the tool
  int signal = 0;
  std::string out;
  std::string err;
};

Outcome runValues(const ValueRun& run) {
  const std::string dir = kest_test::makeTempDir("kest-values-io");
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in, std::ios::binary) << run.input;
  int pipeFds[2] = {-1, -1};
  if (run.sink == Sink::kBrokenPipe) {
    if (pipe(pipeFds) != 0) return {};
    close(pipeFds[0]);  // nobody will ever read
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(open(in.c_str(), O_RDONLY), 0);
    dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    switch (run.sink) {
      case Sink::kFile: dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1); break;
      case Sink::kDevFull: dup2(open("/dev/full", O_WRONLY), 1); break;
      case Sink::kClosed: close(1); break;
      case Sink::kBrokenPipe: dup2(pipeFds[1], 1); break;
    }
    signal(SIGPIPE, SIG_DFL);  // as a shell starts a command, whatever ran the test
    if (run.fileSizeLimit != 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{run.fileSizeLimit, run.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (run.root.empty()) {
      unsetenv("KEST_ROOT");
    } else {
      setenv("KEST_ROOT", run.root.c_str(), 1);
    }
    for (const auto& [name, value] : run.env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> all = run.prefix;
    all.push_back(KESTCIPHER_PATH);
    all.insert(all.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  o.out = slurp(out);
  o.err = slurp(err);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return o;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizer = true;
#else
constexpr bool kSanitizer = false;
#endif

// The tool under strace: output to /dev/null, and no leak check in a sanitizer build (the leak
// checker cannot run under ptrace).
ValueRun underStrace(const std::string& inject) {
  ValueRun r;
  r.prefix = {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", inject};
  r.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  return r;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += a + " ";
  return s;
}

int lineCount(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Every entry of dir, so that a temporary file left behind shows.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const char kPassphrase[] = "value commands passphrase";

// An installation whose dynamic key is derived from kPassphrase (stored in clear: the value
// commands need only crypto.cfg), with the RSA key of the fixture for pubkey, and a scratch
// directory for outputs.
class ValueCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.writeCryptoCfg(std::string("[Crypto]\ncryptopassphrase = ") + kPassphrase + "\n");
    const RsaMaterial& m = rsa2048();
    tree_.writeRsaCfg("[rsakey]\nprivateKeyPassword = " + underPassphrase(kPassphrase, m.password) +
                      "\n");
    tree_.writeRsaPem(m.pem);
    outDir_ = scratch_.root() + "/out";
    std::filesystem::create_directories(outDir_);
  }

  Outcome tool(std::vector<std::string> args, const std::string& input = "",
               Sink sink = Sink::kFile) const {
    ValueRun r;
    r.args = std::move(args);
    r.input = input;
    r.root = tree_.root();
    r.sink = sink;
    return runValues(r);
  }
  std::string passFile(const std::string& passphrase) const {
    const std::string path = scratch_.root() + "/pass";
    TempInstallation::writeFile(path, passphrase + "\n");
    return path;
  }

  TempInstallation tree_;
  TempInstallation scratch_;
  std::string outDir_;
};

// Many lines, so that what is written exceeds any buffer and any small limit.
std::string manyLines(const std::string& line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line + "\n";
  return s;
}

// The commands with an input whose output is several kilobytes.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
};

std::vector<CommandCase> valueCommands() {
  const std::string plain = "a stored value of some length";
  const std::string cipher = underDefaultKey(plain);
  return {
      {"encrypt", {"encrypt", "--key", "dynamic"}, manyLines(plain, 300)},
      {"decrypt", {"decrypt", "--key", "default"}, manyLines(cipher, 300)},
      {"recrypt", {"recrypt", "--from", "default", "--to", "dynamic"}, manyLines(cipher, 300)},
      {"pubkey", {"pubkey"}, ""},
  };
}

// --- item: output failures ---

TEST_F(ValueCommandsTest, AFailingStandardOutputIsExitOneWithOneLineNamingIt) {
  struct SinkCase {
    const char* name;
    Sink sink;
    const char* says;
  } sinks[] = {
      {"/dev/full", Sink::kDevFull, "standard output: cannot write: No space left on device"},
      {"closed descriptor", Sink::kClosed, "standard output: cannot write: Bad file descriptor"},
      // A reader that stopped early (`| head -1`): short, and still a failure.
      {"closed pipe", Sink::kBrokenPipe, "standard output closed early (broken pipe)"},
  };
  for (const CommandCase& c : valueCommands()) {
    for (const SinkCase& s : sinks) {
      const Outcome o = tool(c.args, c.input, s.sink);
      EXPECT_EQ(o.signal, 0) << c.name << " / " << s.name;
      EXPECT_EQ(o.status, 1) << c.name << " / " << s.name << ": " << o.err;
      EXPECT_EQ(o.err, std::string("kestcipher: ") + s.says + "\n") << c.name << " / " << s.name;
    }
  }
}

// A full file system, as RLIMIT_FSIZE makes it: a standard output file that cannot grow, and
// --output, which leaves the file it would replace as it was and no temporary file behind.
TEST_F(ValueCommandsTest, AFullFileSystemIsReportedAndLeavesNoPartialOutputFile) {
  const std::string target = outDir_ + "/restored.txt";
  for (const CommandCase& c : valueCommands()) {
    for (const bool toFile : {false, true}) {
      TempInstallation::writeFile(target, "the file as it was\n");
      ValueRun r;
      r.args = c.args;
      if (toFile) {
        r.args.push_back("--output");
        r.args.push_back(target);
      }
      r.input = c.input;
      r.root = tree_.root();
      r.fileSizeLimit = 256;  // below every command's output, above the file replaced
      const Outcome o = runValues(r);
      const std::string name = toFile ? target : std::string("standard output");
      EXPECT_EQ(o.status, 1) << c.name << " " << toFile << ": " << o.err;
      EXPECT_EQ(o.err, "kestcipher: " + name + ": cannot write: File too large\n") << c.name;
      EXPECT_EQ(slurp(target), "the file as it was\n") << c.name;
      EXPECT_EQ(entriesOf(outDir_), std::vector<std::string>{"restored.txt"}) << c.name;
    }
  }
}

// Each step of replacing the --output file fails in turn (strace injects the error): the file
// is left as it was, no temporary file stays, and the step is named.
TEST_F(ValueCommandsTest, AFailingStepOfOutputReplacementLeavesTheOldFile) {
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* inject;
    const char* says;
  } cases[] = {
      {"inject=write:error=EIO:when=1", "cannot write: Input/output error"},
      {"inject=fsync:error=EIO:when=1", "cannot flush to disk: Input/output error"},
      {"inject=rename,renameat,renameat2:error=EIO",
       "cannot move the new file into place: Input/output error"},
  };
  const std::string target = outDir_ + "/values.txt";
  for (const Case& c : cases) {
    // A sanitizer's runtime makes writes of its own when the tool starts.
    if (kSanitizer && std::string(c.inject).rfind("inject=write", 0) == 0) continue;
    TempInstallation::writeFile(target, "the file as it was\n");
    ValueRun r = underStrace(c.inject);
    r.args = {"encrypt", "--key", "default", "--output", target};
    r.input = "one\ntwo\n";
    const Outcome o = runValues(r);
    EXPECT_EQ(o.status, 1) << c.inject << ": " << o.err;
    EXPECT_NE(o.err.find(target + ": " + c.says), std::string::npos) << c.inject << ": " << o.err;
    EXPECT_EQ(slurp(target), "the file as it was\n") << c.inject;
    EXPECT_EQ(entriesOf(outDir_), std::vector<std::string>{"values.txt"}) << c.inject;
  }
  // Standard output that is a regular file is flushed to disk before the tool reports success.
  ValueRun r = underStrace("inject=fsync:error=EIO");
  r.args = {"encrypt", "--key", "default"};
  r.input = "one\n";
  const Outcome o = runValues(r);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err, "kestcipher: standard output: cannot flush to disk: Input/output error\n");
}

// --output replaces FILE only when every value succeeded; a new FILE is 0600, an existing one
// keeps its mode (and, as root, its owner); a symbolic link is refused, not followed.
TEST_F(ValueCommandsTest, OutputReplacesTheFileOnlyWhenEveryValueSucceeded) {
  const std::string target = outDir_ + "/values.txt";
  const std::string input = "first\nsecond\n";
  const std::string expected = underDefaultKey("first") + "\n" + underDefaultKey("second") + "\n";

  Outcome o = tool({"encrypt", "--key", "default", "--output", target}, input);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(slurp(target), expected);
  EXPECT_EQ(modeOf(target), 0600);

  TempInstallation::writeFile(target, "kept\n");
  chmod(target.c_str(), 0640);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  // Another user's file is replaced only when asked for (FileReplacementTest refuses it).
  o = tool({"encrypt", "--key", "default", "--output", target, "--output-owner-ok"}, input);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(slurp(target), expected);
  EXPECT_EQ(modeOf(target), 0640);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }

  // A value that fails on line 3: nothing of lines 1 and 2 reaches the file.
  std::filesystem::remove(target);
  TempInstallation::writeFile(target, "kept\n");
  o = tool({"decrypt", "--key", "default", "--output", target},
           underDefaultKey("a") + "\n" + underDefaultKey("b") + "\nnot a cipher text\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("line 3: not a cipher text"), std::string::npos) << o.err;
  EXPECT_EQ(slurp(target), "kept\n");
  std::filesystem::remove(target);
  o = tool({"encrypt", "--key", "default", "--output", target}, "ok\nbad\0\n"s);
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(entriesOf(outDir_).empty());

  const std::string outside = scratch_.root() + "/outside.txt";
  TempInstallation::writeFile(outside, "outside\n");
  std::filesystem::create_symlink(outside, target);
  o = tool({"encrypt", "--key", "default", "--output", target}, input);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "kestcipher: " + target + ": not a regular file (--output replaces files)\n");
  EXPECT_EQ(slurp(outside), "outside\n");
  EXPECT_TRUE(std::filesystem::is_symlink(target));
}

// --- item: wrong keys ---

// Plaintexts that a wrong key gives (control bytes, broken UTF-8) are refused by decrypt, naming
// the line; text in any script passes; --binary writes the bytes as they are.
TEST_F(ValueCommandsTest, DecryptRefusesAPlaintextThatIsNotText) {
  struct Case {
    const char* name;
    std::string plaintext;
    bool text;
  } cases[] = {
      {"ascii with tab", "user\tpassword 1!", true},
      {"latin, euro, cjk, emoji", "p\xc3\xa4ss \xe2\x82\xac \xe4\xb8\xad \xf0\x9f\x98\x80", true},
      {"highest code point", "\xf4\x8f\xbf\xbf", true},
      {"control byte", "bell\x07", false},
      {"DEL", "del\x7f", false},
      {"NUL inside", "a\0b"s, false},
      {"carriage return inside", "a\rb", false},
      {"lone continuation byte", "\x80x", false},
      {"overlong slash", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"cut sequence", "ab\xe2\x82", false},
      {"latin-1", "caf\xe9", false},
  };
  for (const Case& c : cases) {
    const std::string input = underDefaultKey("fine") + "\n" + underDefaultKey(c.plaintext) + "\n";
    const Outcome o = tool({"decrypt", "--key", "default"}, input);
    if (c.text) {
      EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
      EXPECT_EQ(o.out, "fine\n" + c.plaintext + "\n") << c.name;
    } else {
      EXPECT_EQ(o.status, 1) << c.name;
      EXPECT_EQ(o.err,
                "kestcipher: standard input, line 2: the plaintext is not text (control bytes or "
                "not UTF-8): the key is probably wrong (--binary writes it as it is)\n")
          << c.name;
      const Outcome binary = tool({"decrypt", "--key", "default", "--binary"}, input);
      EXPECT_EQ(binary.status, 0) << c.name << ": " << binary.err;
      EXPECT_EQ(binary.out, "fine\n" + c.plaintext + "\n") << c.name;
    }
  }
}

// A value under the dynamic key, decrypted or re-encrypted under another key, is refused; so is
// a second recrypt of values already moved.
TEST_F(ValueCommandsTest, AWrongKeyIsRefusedAndRecryptTwiceChangesNothing) {
  std::vector<std::string> values = {"db password", "x", "a value longer than one AES block"};
  std::string stored;
  for (const auto& v : values) stored += underPassphrase(kPassphrase, v) + "\n";

  const Outcome wrong = tool({"decrypt", "--key", "default"}, stored);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("line 1: the plaintext"), std::string::npos) << wrong.err;

  const std::string target = outDir_ + "/moved.txt";
  const Outcome once =
      tool({"recrypt", "--from", "dynamic", "--to", "default", "--output", target}, stored);
  ASSERT_EQ(once.status, 0) << once.err;
  std::string underDefault;
  for (const auto& v : values) underDefault += underDefaultKey(v) + "\n";
  EXPECT_EQ(slurp(target), underDefault);

  const Outcome twice =
      tool({"recrypt", "--from", "dynamic", "--to", "default", "--output", target}, slurp(target));
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("standard input, line 1: the plaintext"), std::string::npos)
      << twice.err;
  EXPECT_EQ(slurp(target), underDefault);
}

// encrypt takes a CRLF line end as a line end, and refuses a value ending in a zero byte (the
// library drops trailing zero bytes, so it would not come back whole).
TEST_F(ValueCommandsTest, EncryptTakesCrlfAsALineEndAndRefusesATrailingZeroByte) {
  const Outcome crlf = tool({"encrypt", "--key", "default"}, "one\r\ntwo\r\n\r\nlast");
  ASSERT_EQ(crlf.status, 0) << crlf.err;
  EXPECT_EQ(crlf.out, underDefaultKey("one") + "\n" + underDefaultKey("two") + "\n\n" +
                          underDefaultKey("last") + "\n");
  EXPECT_EQ(tool({"decrypt", "--key", "default"}, crlf.out).out, "one\ntwo\n\nlast\n");

  const Outcome nul = tool({"encrypt", "--key", "default"}, "fine\nends in nul\0\n"s);
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.err,
            "kestcipher: standard input, line 2: the value ends in a zero byte, which decryption "
            "drops: it cannot come back whole\n");
  EXPECT_EQ(tool({"encrypt", "--key", "default"}, "in\0side\n"s).status, 0);
}

// A long input goes through the library a batch at a time (the lines at hand, up to a bound):
// every line keeps its own result and, when refused, its own line number, whichever batch it
// falls in; empty lines, lower-case digits, a value beyond what a batch takes and a plaintext
// with a zero byte inside (written as it is with --binary) share batches with the rest.
TEST_F(ValueCommandsTest, EveryLineOfALongInputKeepsItsResultAndItsNumber) {
  std::vector<std::string> values;
  for (int i = 0; i < 3000; ++i) {
    const std::string kinds[] = {"v" + std::to_string(i), "", "sixteen bytes!!!",
                                 std::string(70, 'w') + std::to_string(i)};
    values.push_back(kinds[i % 4]);
  }
  values[1500] = std::string(70000, 'L');  // more than one batch's call takes
  std::string plain;
  std::string cipher;
  for (const std::string& v : values) {
    plain += v + "\n";
    cipher += (v.empty() ? "" : underDefaultKey(v)) + "\n";
  }
  const Outcome enc = tool({"encrypt", "--key", "default"}, plain);
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out, cipher);

  std::string lower = cipher;
  for (std::size_t i = 1; i < lower.size(); ++i) {
    if (lower[i] >= 'A' && lower[i] <= 'F' && lower[i - 1] != '\n') lower[i] += 'a' - 'A';
  }
  const std::string zeroInside = "a\0b"s;
  const Outcome dec =
      tool({"decrypt", "--key", "default", "--binary"}, lower + underDefaultKey(zeroInside) + "\n");
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, plain + zeroInside + "\n");

  const Outcome moved = tool({"recrypt", "--from", "default", "--to", "default"}, cipher);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, cipher);

  // A refusal deep in the input names its line, for each command.
  // The inserted line becomes line 2901, before the value "v2900".
  std::string broken = cipher;
  const std::size_t at = broken.find("\n" + underDefaultKey(values[2900]) + "\n");
  ASSERT_NE(at, std::string::npos);
  broken.insert(at + 1, "not a cipher text\n");
  const Outcome refused = tool({"decrypt", "--key", "default"}, broken);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("standard input, line 2901: not a cipher text"), std::string::npos)
      << refused.err;
  std::string zeroEnd = plain;
  zeroEnd.insert(zeroEnd.find("\n" + values[2900] + "\n") + 1, "ends in nul\0\n"s);
  const Outcome refusedEnc = tool({"encrypt", "--key", "default"}, zeroEnd);
  EXPECT_EQ(refusedEnc.status, 1);
  EXPECT_NE(refusedEnc.err.find("standard input, line 2901: the value ends in a zero byte"),
            std::string::npos)
      << refusedEnc.err;
}

// --- item: the built-in key behind a key name ---

// When the installation falls back to the built-in key, --key dynamic (and recrypt's --from and
// --to, and a kept generation that falls back) is refused with the reason check gives, unless
// --allow-default-key; then the values are under the built-in key.
TEST_F(ValueCommandsTest, AFallbackToTheBuiltInKeyIsRefusedUnlessAllowed) {
  TempInstallation fallback;  // no crypto.cfg
  const std::string defaultWord = fallback.root() + "/etc/conf/crypto.cfg.previous.1";
  TempInstallation::writeFile(defaultWord, "[Crypto]\ncryptopassphrase = default\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string says;
    std::string allowedOut;
  } cases[] = {
      {{"encrypt", "--key", "dynamic"},
       "v\n",
       "--key dynamic is the built-in default key: " + fallback.cryptoCfg() + ": missing",
       underDefaultKey("v") + "\n"},
      {{"decrypt", "--key", "dynamic"}, underDefaultKey("v") + "\n", "--key dynamic", "v\n"},
      {{"recrypt", "--from", "default", "--to", "dynamic"},
       underDefaultKey("v") + "\n",
       "--to dynamic",
       underDefaultKey("v") + "\n"},
      {{"recrypt", "--from", "dynamic", "--to", "default"},
       underDefaultKey("v") + "\n",
       "--from dynamic",
       underDefaultKey("v") + "\n"},
      {{"encrypt", "--key", "previous"},
       "v\n",
       "--key previous is the built-in default key: " + defaultWord + ": the passphrase is",
       underDefaultKey("v") + "\n"},
  };
  for (const Case& c : cases) {
    ValueRun r;
    r.args = c.args;
    r.input = c.input;
    r.root = fallback.root();
    const Outcome refused = runValues(r);
    EXPECT_EQ(refused.status, 1) << joined(c.args);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--allow-default-key"), std::string::npos) << refused.err;
    EXPECT_EQ(lineCount(refused.err), 1) << refused.err;
    EXPECT_EQ(refused.out, "");

    r.args.push_back("--allow-default-key");
    const Outcome allowed = runValues(r);
    EXPECT_EQ(allowed.status, 0) << joined(r.args) << allowed.err;
    EXPECT_EQ(allowed.out, c.allowedOut) << joined(r.args);
  }
  // --key has no default: the command line names the key.
  const Outcome none = tool({"encrypt"}, "v\n");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("--key is required"), std::string::npos) << none.err;
}

// previous is the latest kept crypto.cfg generation, previous:N generation N.
TEST_F(ValueCommandsTest, PreviousNamesTheKeptGenerations) {
  const std::string conf = tree_.root() + "/etc/conf/";
  TempInstallation::writeFile(conf + "crypto.cfg.previous.1", "[Crypto]\ncryptopassphrase = one\n");
  TempInstallation::writeFile(conf + "crypto.cfg.previous.2", "[Crypto]\ncryptopassphrase = two\n");
  struct Case {
    const char* key;
    const char* passphrase;
  } cases[] = {{"previous", "two"}, {"previous:2", "two"}, {"previous:1", "one"}};
  for (const Case& c : cases) {
    const Outcome o = tool({"encrypt", "--key", c.key}, "v\n");
    ASSERT_EQ(o.status, 0) << c.key << ": " << o.err;
    EXPECT_EQ(o.out, underPassphrase(c.passphrase, "v") + "\n") << c.key;
  }
  const Outcome missing = tool({"encrypt", "--key", "previous:3"}, "v\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--key previous:3: no kept generation 3"), std::string::npos)
      << missing.err;
}

// --- item: secrets left by the tool ---

// A running tool, its standard input and output pipes held by the test.
class RunningTool {
 public:
  // Runs binary (the tool unless given) with args, as user when given (its staged copy of the
  // tool), with env added to the environment.
  explicit RunningTool(const std::vector<std::string>& args, const std::string& root,
                       const ServiceUser* user = nullptr,
                       const std::string& binary = KESTCIPHER_PATH,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> command = {binary};
    command.insert(command.end(), args.begin(), args.end());
    if (user != nullptr) command = user->command(KESTCIPHER_PATH, args);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      setenv("KEST_ROOT", root.c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : command) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~RunningTool() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  pid_t pid() const { return pid_; }
  // Waits (up to 10 s) until the tool sleeps in read(2) on its standard input: everything it
  // was given is done.
  bool waitUntilReading() const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/syscall";
    const std::string reading = std::to_string(SYS_read) + " 0x0 ";
    for (int i = 0; i < 1000; ++i) {
      if (slurp(path).rfind(reading, 0) == 0) return true;
      usleep(10000);
    }
    return false;
  }
  // Writes a line and waits (up to 10 s) for the tool's answer line.
  std::string ask(const std::string& line) {
    const std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    std::string answer;
    while (answer.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return answer;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return answer;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// After a long value and then a short one, the idle tool (waiting for its next line) holds
// neither value, nor the tail of the long one, in any writable memory: not in a reused line
// buffer, a stream buffer or a freed block. The passphrase is gone too, once derived; the key
// derived from it, which the tool still needs, is found, so the scan sees the tool's memory.
TEST_F(ValueCommandsTest, AnIdleToolHoldsNoValueItHasDone) {
  if (geteuid() != 0) GTEST_SKIP() << "reading the memory of a non-dumpable process needs root";
  const std::string passphrase = "positive control passphrase 91x";
  const std::string longValue = "LongValueHead-" + std::string(180, 'q') + "-LongValueTailMark";
  const std::string shortValue = "ShortValue-77";
  struct Case {
    const char* command;
    std::vector<std::string> keys;
    bool inputIsCipher;   // the value goes in under the passphrase
    bool outputIsCipher;  // the answer is under the passphrase (else the default key)
  } cases[] = {
      {"encrypt", {"--key", "passphrase", "--passphrase-file"}, false, true},
      {"decrypt", {"--key", "passphrase", "--passphrase-file"}, true, false},
      {"recrypt",
       {"--to", "default", "--from", "passphrase", "--from-passphrase-file"},
       true,
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {c.command};
    args.insert(args.end(), c.keys.begin(), c.keys.end());
    args.push_back(passFile(passphrase));
    RunningTool t(args, tree_.root());
    for (const std::string& v : {longValue, shortValue}) {
      const std::string line = c.inputIsCipher ? underPassphrase(passphrase, v) : v;
      const std::string expected = std::string(c.command) == "decrypt" ? v
                                   : c.outputIsCipher ? underPassphrase(passphrase, v)
                                                      : underDefaultKey(v);
      ASSERT_EQ(t.ask(line), expected + "\n") << c.command;
    }
    ASSERT_TRUE(t.waitUntilReading()) << c.command;
    const std::vector<unsigned char> key = opensslLibraryKdf(passphrase);
    const std::vector<long> found =
        countInOtherProcess(t.pid(), {std::string(key.begin(), key.end()), "LongValueHead",
                                      "LongValueTailMark", shortValue, passphrase});
    ASSERT_EQ(found.size(), 5u);
    EXPECT_GE(found[0], 1) << c.command << ": the scan does not see the derived key";
    EXPECT_EQ(found[4], 0) << c.command << ": the passphrase, once derived";
    EXPECT_EQ(found[1], 0) << c.command << ": the long value";
    EXPECT_EQ(found[2], 0) << c.command << ": the tail of the long value";
    EXPECT_EQ(found[3], 0) << c.command << ": the short value";
  }
}

// The positive control of the scrub that follows each value: the test build of the tool plants
// a marker all through the stack a value's work used, right after the work; the idle tool must
// hold no copy of it, for each value command. Without the scrub the marker is found whatever
// the CPU (the scan above finds the values themselves only where registers are wide enough).
TEST_F(ValueCommandsTest, TheStackAValueUsedIsScrubbedAfterIt) {
  if (geteuid() != 0) GTEST_SKIP() << "reading the memory of a non-dumpable process needs root";
  const std::string marker = "kestcipher stack marker 3b9f";
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"encrypt", "--key", "default"}, "a value"},
      {{"decrypt", "--key", "default"}, underDefaultKey("a value")},
      {{"recrypt", "--from", "default", "--to", "dynamic"}, underDefaultKey("a value")},
  };
  for (const auto& c : cases) {
    // Without the scrub the marker stays (the control); with it, none is left.
    for (const bool scrubbed : {false, true}) {
      std::vector<std::pair<std::string, std::string>> env = {{"KESTCIPHER_STACK_MARKER", "1"}};
      if (!scrubbed) env.emplace_back("KESTCIPHER_NO_STACK_SCRUB", "1");
      RunningTool t(c.args, tree_.root(), nullptr, KESTCIPHER_INTERRUPTIBLE_PATH, env);
      ASSERT_FALSE(t.ask(c.line).empty()) << c.args[0];
      ASSERT_TRUE(t.waitUntilReading()) << c.args[0];
      const std::vector<long> found = countInOtherProcess(t.pid(), {marker});
      ASSERT_EQ(found.size(), 1u);
      if (scrubbed) {
        EXPECT_EQ(found[0], 0) << c.args[0] << ": the marker is on the idle tool's stack";
      } else {
        EXPECT_GE(found[0], 1) << c.args[0] << ": the scan does not see the planted marker";
      }
    }
  }
}

// The tool makes no core dump: its core size limit is 0 and it is not dumpable (which also keeps
// same-user processes out of its memory). A plain process of the same user is the control.
TEST_F(ValueCommandsTest, TheToolCannotDumpCore) {
  RunningTool t({"encrypt", "--key", "default"}, tree_.root());
  ASSERT_EQ(t.ask("v"), underDefaultKey("v") + "\n");
  const std::string limits = slurp("/proc/" + std::to_string(t.pid()) + "/limits");
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;

  if (geteuid() != 0) return;
  // A non-dumpable process's /proc/PID files belong to root, whoever runs it.
  const ServiceUser user({KESTCIPHER_PATH});
  ASSERT_TRUE(user.ok()) << user.error();
  RunningTool asUser({"encrypt", "--key", "default"}, tree_.root(), &user);
  ASSERT_EQ(asUser.ask("v"), underDefaultKey("v") + "\n");
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(asUser.pid()) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  const uid_t uid = user.uid();
  std::fflush(nullptr);
  const pid_t control = fork();
  if (control == 0) {
    if (setgid(user.gid()) != 0 || setuid(uid) != 0) _exit(126);
    execl("/bin/sleep", "sleep", "10", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {  // until the child has dropped to the user
    if (stat(("/proc/" + std::to_string(control) + "/status").c_str(), &st) == 0 &&
        st.st_uid == uid) {
      break;
    }
    usleep(10000);
  }
  EXPECT_EQ(st.st_uid, uid);
  kill(control, SIGKILL);
  waitpid(control, nullptr, 0);
}

}  // namespace
}  // namespace kest_test
