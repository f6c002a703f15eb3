// SPDX-License-Identifier: Apache-2.0
// What a terminal sees of kestcipher (support/tool_pty.h): progress on standard error only when
// it is a terminal, plaintexts typed at it read with echo off, and a passphrase prompt that
// Ctrl-C interrupts leaving the terminal echoing.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/installation_fixture.h"
#include "support/text.h"
#include "support/tool_launcher.h"
#include "support/tool_pty.h"

namespace kest_test {
namespace {

using TerminalTest = InstallationTest;

// What is typed at the terminal once `waitFor` has appeared on it (after the text the step
// before waited for).
struct PtyStep {
  std::string waitFor;
  std::string typed;
};

// Runs the test build of the tool with a new pty as its controlling terminal and standard error,
// and as its standard input when stdinIsTerminal (else input). Each step's text is typed once
// its prompt has appeared, and after the last one an end of file (Ctrl-D). The result's err is
// everything the tool wrote to the terminal.
inline ToolResult runOnPtySteps(const std::vector<std::string>& args, bool stdinIsTerminal,
                                const std::string& input, const std::vector<PtyStep>& steps,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  Launch l = kestcipher(args).withInput(input);
  l.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
  l.env = env;
  TerminalTool t(l, stdinIsTerminal ? TerminalInput::kTerminal : TerminalInput::kLaunchInput);
  EXPECT_TRUE(t.started());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!t.waitFor(steps[i].waitFor, 60)) break;
    EXPECT_TRUE(t.type(steps[i].typed + (i + 1 == steps.size() ? "\x04" : "")));
  }
  return t.finish();
}

// One step: typed once `waitFor` has appeared (none when both are empty).
inline ToolResult runOnPty(const std::vector<std::string>& args, bool stdinIsTerminal,
                           const std::string& input, const std::string& waitFor,
                           const std::string& typed,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<PtyStep> steps;
  if (!waitFor.empty() || !typed.empty()) steps.push_back({waitFor, typed});
  return runOnPtySteps(args, stdinIsTerminal, input, steps, env);
}

// A run that lasts shows its count and rate on a terminal, and nothing on a file or a pipe. The
// test build lets the test set how long a run lasts before progress shows.
TEST_F(TerminalTest, ProgressShowsOnATerminalOnly) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "value " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> now = {
      {"KESTCIPHER_PROGRESS_AFTER_MS", "0"}};

  const ToolResult shown = runOnPty({"encrypt", "--key", "default"}, false, input, "", "", now);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("values, "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("/s"), std::string::npos) << shown.err;
  EXPECT_EQ(lineCount(shown.out), 5000);

  Launch quiet = kestcipher({"encrypt", "--key", "default"}).withInput(input);
  quiet.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
  quiet.env = now;
  const ToolResult r = run(quiet);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, shown.out);

  // Without the hook, a short run shows nothing even on a terminal.
  const ToolResult brief = runOnPty({"encrypt", "--key", "default"}, false, input, "", "", {});
  EXPECT_EQ(brief.status, 0);
  EXPECT_EQ(brief.err.find("values, "), std::string::npos) << brief.err;
}

// Plaintexts typed at a terminal are read with echo off, after a prompt on the terminal.
TEST_F(TerminalTest, PlaintextTypedAtATerminalIsNotEchoed) {
  const ToolResult r =
      runOnPty({"encrypt", "--key", "default"}, true, "", "(Ctrl-D ends)", "typed value one\n", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Values to encrypt"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("typed value"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, KestAESCipher::encrypt("typed value one") + "\n");
}

// decrypt and recrypt reading a terminal say so on standard error instead of waiting in silence
// (cipher values are not secret: they echo); with a FILE or -q they say nothing.
TEST_F(TerminalTest, DecryptAndRecryptAtATerminalPromptFirst) {
  const std::string c = KestAESCipher::encrypt("at the terminal");
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
    std::string out;
  } cases[] = {
      {{"decrypt", "--key", "default"}, "kestcipher: Cipher values to decrypt", "at the terminal"},
      {{"decrypt", "--key", "default", "-"}, "Cipher values to decrypt", "at the terminal"},
      {{"recrypt", "--from", "default", "--to", "passphrase", "--to-passphrase-file",
        secretFile("to-pass", "tp")},
       "Cipher values to re-encrypt",
       KestAESCipher::encryptEx("at the terminal", "tp", 0)},
  };
  for (const Case& k : cases) {
    const ToolResult r = runOnPtySteps(k.args, true, "", {{k.prompt, c + "\n"}}, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(k.prompt), std::string::npos) << r.err;
    EXPECT_EQ(r.out, k.out + "\n") << r.err;
  }
  const std::string values = secretFile("cipher-values", c);
  const ToolResult fromFile =
      runOnPtySteps({"decrypt", "--key", "default", values}, true, "", {}, {});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(fromFile.err.find("Cipher values"), std::string::npos) << fromFile.err;
  EXPECT_EQ(fromFile.out, "at the terminal\n");
  const ToolResult quiet =
      runOnPtySteps({"decrypt", "-q", "--key", "default"}, true, "", {{"", c + "\n"}}, {});
  EXPECT_EQ(quiet.err.find("Cipher values"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.out, "at the terminal\n");
}

// A new passphrase or value typed at a terminal is asked twice, not shown, and refused when the
// two differ, with nothing changed; the same twice is taken.
TEST_F(TerminalTest, ANewSecretTypedAtATerminalIsAskedTwice) {
  const std::string root = at("typed");
  const std::vector<std::string> initArgs = {"init", root, "--bits", "2048", "--passphrase-stdin"};
  ToolResult r = runOnPtySteps(
      initArgs, true, "",
      {{"New passphrase: ", "typed one\n"}, {"The same passphrase again: ", "typed two\n"}}, {});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the two passphrases typed differ; nothing was changed"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/conf/crypto.cfg"));
  EXPECT_EQ(r.err.find("typed two"), std::string::npos) << "echo is off: " << r.err;

  r = runOnPtySteps(
      initArgs, true, "",
      {{"New passphrase: ", "typed one\n"}, {"The same passphrase again: ", "typed one\n"}}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string value = "encrypted under it";
  ToolResult enc = toolWithoutRoot({"encrypt", "--key", "dynamic", "--root", root}, value + "\n");
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out, KestAESCipher::encryptEx(value, "typed one", 0) + "\n");

  // rekey likewise: a mismatch leaves the passphrase as it was.
  r = runOnPtySteps(
      {"rekey", root, "--passphrase-stdin"}, true, "",
      {{"New passphrase: ", "second one\n"}, {"The same passphrase again: ", "second two\n"}}, {});
  EXPECT_EQ(r.status, 1) << r.err;
  enc = toolWithoutRoot({"encrypt", "--key", "dynamic", "--root", root}, value + "\n");
  EXPECT_EQ(enc.out, KestAESCipher::encryptEx(value, "typed one", 0) + "\n");

  // set: the value typed twice.
  const std::string ini = secretFile("typed.cfg", "[svc]");
  r = runOnPtySteps({"set", ini, "svc", "token", "--root", root}, true, "",
                    {{"New value: ", "tok en\n"}, {"The same value again: ", "tok en\n"}}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("tok en"), std::string::npos) << r.err;
  const std::string text = slurp(ini);
  const std::string cipher = text.substr(text.find("token = ") + 8, 32);
  EXPECT_EQ(KestAESCipher::decryptEx(cipher, "typed one", 0), "tok en");
}

// A passphrase typed at the terminal to encrypt under (encrypt --key, recrypt --to, set --key)
// is asked twice: two that differ encrypt nothing; the same twice encrypt under it. A passphrase
// to decrypt with is asked once.
TEST_F(TerminalTest, APassphraseToEncryptUnderIsAskedTwice) {
  const std::string plain = "a value";
  const std::string values = secretFile("plain-values", plain);
  const std::string cipher = secretFile("cipher-values", KestAESCipher::encrypt(plain));
  struct Case {
    std::vector<std::string> args;
    std::string prompt;
  } cases[] = {
      {{"encrypt", "--key", "passphrase", values}, "Passphrase (--key): "},
      {{"recrypt", "--from", "default", "--to", "passphrase", cipher}, "Passphrase (--to): "},
  };
  for (const Case& k : cases) {
    const ToolResult differ = runOnPtySteps(
        k.args, false, "",
        {{k.prompt, "typed one\n"}, {"The same passphrase again: ", "typed two\n"}}, {});
    EXPECT_EQ(differ.status, 1) << differ.err;
    EXPECT_NE(differ.err.find("the two passphrases typed differ; nothing was encrypted"),
              std::string::npos)
        << differ.err;
    EXPECT_EQ(differ.out, "");
    EXPECT_EQ(differ.err.find("typed"), differ.err.find("typed differ")) << "echo is off";

    const ToolResult same = runOnPtySteps(
        k.args, false, "",
        {{k.prompt, "typed one\n"}, {"The same passphrase again: ", "typed one\n"}}, {});
    ASSERT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, KestAESCipher::encryptEx(plain, "typed one", 0) + "\n");
  }
  const std::string ini = secretFile("twice.cfg", "[svc]");
  const ToolResult set = runOnPtySteps(
      {"set", ini, "svc", "token", "--key", "passphrase"}, false, "v\n",
      {{"Passphrase (--key): ", "pa\n"}, {"The same passphrase again: ", "pb\n"}}, {});
  EXPECT_EQ(set.status, 1) << set.err;
  EXPECT_EQ(slurp(ini), "[svc]\n");

  // Decrypting asks once.
  const std::string under = secretFile("under", KestAESCipher::encryptEx(plain, "p1", 0));
  const ToolResult dec = runOnPtySteps({"decrypt", "--key", "passphrase", under}, false, "",
                                       {{"Passphrase (--key): ", "p1\n"}}, {});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, plain + "\n");
  EXPECT_EQ(dec.err.find("again"), std::string::npos) << dec.err;
}

// Ctrl-C at the passphrase prompt ends the tool with the terminal's echo back on.
TEST_F(TerminalTest, AnInterruptedPassphrasePromptLeavesTheTerminalEchoing) {
  TerminalTool t(kestcipher({"encrypt", "--key", "passphrase"}), TerminalInput::kTerminal);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.waitFor("Passphrase")) << t.terminal();
  termios during{};
  ASSERT_TRUE(t.attributes(during));
  EXPECT_EQ(during.c_lflag & ECHO, 0u);  // the prompt is up with echo off

  kill(t.pid(), SIGINT);
  const ToolResult r = t.wait();
  EXPECT_EQ(r.signal, SIGINT) << r.status;
  termios after{};
  ASSERT_TRUE(t.attributes(after));
  EXPECT_NE(after.c_lflag & ECHO, 0u);
}

// What `kestcipher COMMAND --help` writes to a terminal of `columns` columns: the whole text,
// standard output being the terminal.
std::string helpOnTerminal(const std::string& command, unsigned short columns) {
  winsize ws{};
  ws.ws_col = columns;
  ws.ws_row = 50;
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execl(KESTCIPHER_PATH, "kestcipher", command.c_str(), "--help", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string out;
  if (pid < 0) return out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// --help fits a terminal's width: at 60 columns no line is wider, but for an example's command
// line (never broken); at 120 columns the descriptions use the room (a line wider than 80).
TEST_F(TerminalTest, HelpIsWrappedAtTheTerminalsWidth) {
  for (const char* command : {"encrypt", "recrypt", "check", "edit"}) {
    const std::string narrow = helpOnTerminal(command, 60);
    const std::string wide = helpOnTerminal(command, 120);
    ASSERT_NE(narrow.find("Usage: kestcipher"), std::string::npos) << command << narrow;
    std::size_t widest = 0;
    std::istringstream lines(narrow);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("  kestcipher ", 0) == 0 || line.rfind("  printf ", 0) == 0) continue;
      EXPECT_LE(line.size(), 60U) << command << ": " << line;
    }
    std::istringstream wideLines(wide);
    for (std::string line; std::getline(wideLines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      widest = std::max(widest, line.size());
    }
    EXPECT_GT(widest, 80U) << command << ": at 120 columns\n" << wide;
    EXPECT_LE(widest, 120U) << command;
  }
}

}  // namespace
}  // namespace kest_test
