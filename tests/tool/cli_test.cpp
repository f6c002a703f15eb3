// End-to-end tests of kestcipher's command line as an operator meets it: errors that name the
// offending option (never a stray word, which may be a secret), the closest name for a typo,
// options without effect refused, --root and KEST_ROOT, --passphrase-file - and a path that
// does not exist, --version, a passphrase derived once per run that still gives the library's
// cipher text byte for byte, and what a terminal sees: progress on standard error, typed
// plaintexts not echoed.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/installation.h"
#include "tool/tool_runner.h"

namespace kest_test {
namespace {

using namespace std::string_literals;

std::string hex(const std::vector<char>& v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (const char c : v) {
    s += kDigits[static_cast<unsigned char>(c) >> 4];
    s += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return s;
}

int lines(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

class CliTest : public ::testing::Test {
 protected:
  ToolResult tool(std::vector<std::string> args, std::string input = "",
                  std::optional<std::string> root = std::nullopt) {
    return runTool(makeCall(std::move(args), std::move(input), std::move(root)));
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = tree_.root() + "/" + name;
    TempInstallation::writeFile(path, content);
    return path;
  }
  TempInstallation tree_;
};

// Every command-line error: exit 2, one line, the offending option named with the closest one,
// the command's --help pointed at, and nothing of what may be a secret repeated.
TEST_F(CliTest, CommandLineErrorsNameTheOptionAndNeverEchoAWord) {
  const std::string pass = file("pass", "p\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> says;
  } cases[] = {
      {{"encrypt", "--kye", "dynamic"},
       {"--kye: not an option", "did you mean --key?", "see kestcipher encrypt --help"}},
      {{"pubkey", "--pme"}, {"--pme: not an option", "did you mean --pem?", "pubkey --help"}},
      {{"decrypt", "--key", "default", "--outptu=SECRET1"}, {"--outptu", "--output?"}},
      {{"--verison"}, {"--verison: not an option", "--version?", "see kestcipher --help"}},
      {{"encrpyt"}, {"encrpyt: not a command", "did you mean encrypt?"}},
      {{"encrypt", "--key", "dynamc"}, {"--key: not a key name", "did you mean dynamic?"}},
      {{"encrypt", "--key", "SECRET1"}, {"--key: not a key name", "encrypt --help"}},
      {{"recrypt", "--from", "SECRET1", "--to", "dynamic"}, {"--from: not a key name"}},
      {{"encrypt", "--key", "default", "SECRET1"}, {"unexpected arguments", "not shown"}},
      {{"encrypt", "--key", "dynamic", "--passphrase-file", pass},
       {"--passphrase-file: has no effect with --key dynamic"}},
      {{"recrypt", "--from", "default", "--to", "dynamic", "--from-passphrase-file", pass},
       {"--from-passphrase-file: has no effect with --from default"}},
      {{"encrypt", "--key", "passphrase", "--passphrase-file", pass, "--allow-default-key"},
       {"--allow-default-key: has no effect"}},
      {{"decrypt", "--key", "default", "--allow-default-key"}, {"--allow-default-key"}},
      {{"pubkey", "/a", "--root", "/b"}, {"--root and ROOT name different roots"}},
      {{"encrypt"}, {"--key is required", "encrypt --help"}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    const ToolResult r = tool(c.args, "v\n");
    EXPECT_EQ(r.status, 2) << joined << r.err;
    for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("SECRET1"), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
}

// A passphrase file that cannot be opened is named by its option; its path is shown only when
// it exists (a passphrase typed in place of the path is never repeated).
TEST_F(CliTest, APassphraseFileIsNamedByItsOption) {
  const ToolResult missing =
      tool({"encrypt", "--key", "passphrase", "--passphrase-file", "my secret words"}, "v\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--passphrase-file: cannot open the file given"), std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.err.find("my secret words"), std::string::npos) << missing.err;

  const ToolResult directory = tool({"recrypt", "--from", "passphrase", "--from-passphrase-file",
                                     tree_.root(), "--to", "default"},
                                    "v\n");
  EXPECT_EQ(directory.status, 1);
  EXPECT_NE(directory.err.find("--from-passphrase-file " + tree_.root() + ": not a regular file"),
            std::string::npos)
      << directory.err;
  EXPECT_EQ(lines(missing.err) + lines(directory.err), 2);
}

// --passphrase-file - takes the passphrase from the first line of standard input; the values
// follow it (for recrypt: the --from passphrase, then the --to one).
TEST_F(CliTest, PassphraseFileDashReadsStandardInput) {
  const ToolResult enc =
      tool({"encrypt", "--key", "passphrase", "--passphrase-file", "-"}, "first pass\nv1\nv2\n");
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out, KestAESCipher::encryptEx("v1", "first pass", 0) + "\n" +
                         KestAESCipher::encryptEx("v2", "first pass", 0) + "\n");

  const ToolResult re = tool({"recrypt", "--from", "passphrase", "--from-passphrase-file", "-",
                              "--to", "passphrase", "--to-passphrase-file", "-"},
                             "first pass\nsecond pass\n" + enc.out);
  ASSERT_EQ(re.status, 0) << re.err;
  EXPECT_EQ(re.out, KestAESCipher::encryptEx("v1", "second pass", 0) + "\n" +
                        KestAESCipher::encryptEx("v2", "second pass", 0) + "\n");
}

// The key is derived once per run; the cipher text is still the library's, byte for byte, in
// both forms, for passphrases given and read from a crypto.cfg, and decrypts back whole.
TEST_F(CliTest, OneDerivationPerRunGivesTheLibrarysCipherText) {
  const std::vector<std::string> values = {
      "a",
      "0123456789abcde",
      "0123456789abcdef",
      "0123456789abcdefg",
      "inner\0zero"s,
      "tab\there",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
      std::string(100000, 'x'),
  };
  std::string input;
  for (const std::string& v : values) input += v + "\n";
  const std::string cfg = file("other.cfg", "[Crypto]\ncryptopassphrase = from a file\n");
  struct Case {
    std::string passphrase;  // the key's passphrase for the library
    std::vector<std::string> keyArgs;
  } cases[] = {
      {"correct horse",
       {"--key", "passphrase", "--passphrase-file", file("p1", "correct horse\n")}},
      // "default" is the default key for the library's derivation too.
      {"default", {"--key", "passphrase", "--passphrase-file", file("p2", "default\n")}},
      {"from a file", {"--key", "config:" + cfg}},
  };
  for (const Case& c : cases) {
    for (const bool vectorHex : {false, true}) {
      std::vector<std::string> args = {"encrypt"};
      args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
      if (vectorHex) args.insert(args.end(), {"--form", "vector-hex"});
      const ToolResult enc = tool(args, input);
      ASSERT_EQ(enc.status, 0) << c.passphrase << ": " << enc.err;
      std::string want;
      for (const std::string& v : values) {
        std::vector<char> cv;
        KestAESCipher::encryptEx(v, cv, c.passphrase, 0);
        want += (vectorHex ? hex(cv) : KestAESCipher::encryptEx(v, c.passphrase, 0)) + "\n";
      }
      EXPECT_EQ(enc.out, want) << c.passphrase << (vectorHex ? " vector-hex" : " text");

      args[0] = "decrypt";
      args.push_back("--binary");
      const ToolResult dec = tool(args, enc.out);
      ASSERT_EQ(dec.status, 0) << dec.err;
      EXPECT_EQ(dec.out, input) << c.passphrase;
    }
  }
}

// --root is taken by every command that reads an installation; KEST_ROOT is the fallback.
TEST_F(CliTest, RootIsAnOptionOfEveryCommandAndKestRootTheFallback) {
  const ToolResult none = tool({"pubkey", "--root", tree_.root()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(tree_.root() + ": the RSA key does not load"), std::string::npos)
      << none.err;
  const ToolResult env = tool({"pubkey"}, "", tree_.root());
  EXPECT_EQ(env.err, none.err);
  for (const char* cmd : {"encrypt", "decrypt", "pubkey"}) {
    const ToolResult help = tool({cmd, "--help"});
    EXPECT_NE(help.out.find("--root"), std::string::npos) << cmd;
  }
}

TEST_F(CliTest, VersionNamesTheLibraryOpenSslAndTheDefaultKey) {
  const ToolResult r = tool({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("kestcipher " KESTCIPHER_EXPECTED_VERSION "\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("library: libKestCipher.so." KESTCIPHER_EXPECTED_SOVERSION "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("crypto: "s + OpenSSL_version(OPENSSL_VERSION) + "\n"), std::string::npos)
      << r.out;
  const bool publicKey = std::string(KEST_TEST_DEFAULT_KEY) == "5E0C3A9B71D24F86A3B8E1576C09D2F4";
  EXPECT_EQ(r.out.find("documented public KEST_DEFAULT_KEY") != std::string::npos, publicKey)
      << r.out;
  EXPECT_EQ(r.err, "");
}

// --- a terminal ---

struct PtyRun {
  int status = -1;
  std::string terminal;  // everything the tool wrote to the terminal
  std::string out;       // standard output (a file)
};

// Runs the tool with the terminal of a new pty as controlling terminal, standard error and,
// when stdinIsTerminal, standard input (else inputFile). typed is written to the terminal once
// `waitFor` has appeared on it, followed by an end of file (Ctrl-D).
PtyRun runOnPty(const std::vector<std::string>& args, bool stdinIsTerminal,
                const std::string& inputFile, const std::string& waitFor, const std::string& typed,
                const std::vector<std::pair<std::string, std::string>>& env) {
  char dirTemplate[] = "/tmp/kest-cli-pty-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string outPath = dir + "/out";
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (!stdinIsTerminal) dup2(open(inputFile.c_str(), O_RDONLY), 0);
    dup2(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    unsetenv("KEST_ROOT");
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(KESTCIPHER_INTERRUPTIBLE_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  PtyRun r;
  bool typedYet = typed.empty() && waitFor.empty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO: the tool has ended and closed the terminal
      r.terminal.append(buf, static_cast<std::size_t>(n));
    }
    if (!typedYet && r.terminal.find(waitFor) != std::string::npos) {
      const std::string keys = typed + "\x04";
      EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
      typedYet = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(outPath);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// A run that lasts shows its count and rate on a terminal, and nothing on a file or a pipe. The
// test build lets the test set how long a run lasts before progress shows.
TEST_F(CliTest, ProgressShowsOnATerminalOnly) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "value " + std::to_string(i) + "\n";
  const std::string values = file("values", input);
  const std::vector<std::pair<std::string, std::string>> now = {
      {"KESTCIPHER_PROGRESS_AFTER_MS", "0"}};

  const PtyRun shown = runOnPty({"encrypt", "--key", "default"}, false, values, "", "", now);
  ASSERT_EQ(shown.status, 0) << shown.terminal;
  EXPECT_NE(shown.terminal.find("values, "), std::string::npos) << shown.terminal;
  EXPECT_NE(shown.terminal.find("/s"), std::string::npos) << shown.terminal;
  EXPECT_EQ(lines(shown.out), 5000);

  ToolCall quiet = makeCall({"encrypt", "--key", "default"}, input, std::nullopt);
  quiet.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
  quiet.env = now;
  const ToolResult r = runTool(quiet);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, shown.out);

  // Without the hook, a short run shows nothing even on a terminal.
  const PtyRun brief = runOnPty({"encrypt", "--key", "default"}, false, values, "", "", {});
  EXPECT_EQ(brief.status, 0);
  EXPECT_EQ(brief.terminal.find("values, "), std::string::npos) << brief.terminal;
}

// Plaintexts typed at a terminal are read with echo off, after a prompt on the terminal.
TEST_F(CliTest, PlaintextTypedAtATerminalIsNotEchoed) {
  const PtyRun r =
      runOnPty({"encrypt", "--key", "default"}, true, "", "(Ctrl-D ends)", "typed value one\n", {});
  ASSERT_EQ(r.status, 0) << r.terminal;
  EXPECT_NE(r.terminal.find("Values to encrypt"), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find("typed value"), std::string::npos) << r.terminal;
  EXPECT_EQ(r.out, KestAESCipher::encrypt("typed value one") + "\n");
}

}  // namespace
}  // namespace kest_test
