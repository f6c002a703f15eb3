// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of kestcipher's command line as an operator meets it: errors that name the
// offending option (never a stray word, which may be a secret), the closest name for a typo,
// options without effect refused, --root and KEST_ROOT, --passphrase-file - and a path that
// does not exist, --version, a passphrase derived once per run that still gives the library's
// cipher text byte for byte, and what a terminal sees: progress on standard error, typed
// plaintexts not echoed.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/tool_launcher.h"
#include "support/tool_pty.h"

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

using CliTest = InstallationTest;

// Every command-line error: exit 2, one line, the offending option named with the closest one,
// the command's --help pointed at, and nothing of what may be a secret repeated.
TEST_F(CliTest, CommandLineErrorsNameTheOptionAndNeverEchoAWord) {
  const std::string pass = secretFile("pass", "p");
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
      {{"encrypt", "--key", "previous:abc"}, {"--key: not a key name"}},
      {{"encrypt", "--key", "previous:99999999999"}, {"--key: not a key name"}},
      {{"encrypt", "--key", "default", "SECRET1", "SECRET1"},
       {"unexpected arguments", "not shown"}},
      {{"encrypt", "--key", "dynamic", "--passphrase-file", pass},
       {"--passphrase-file: has no effect with --key dynamic"}},
      {{"recrypt", "--from", "default", "--to", "dynamic", "--from-passphrase-file", pass},
       {"--from-passphrase-file: has no effect with --from default"}},
      {{"encrypt", "--key", "passphrase", "--passphrase-file", pass, "--allow-default-key"},
       {"--allow-default-key: has no effect"}},
      {{"decrypt", "--key", "default", "--allow-default-key"}, {"--allow-default-key"}},
      {{"pubkey", "/a", "--root", "/b"}, {"--root and ROOT name different roots"}},
      {{"encrypt"}, {"--key is required", "encrypt --help"}},
      // An option of the command given before it, and single letters that are not options.
      {{"--root", "/x", "check"},
       {"--root: options go after the command: kestcipher check --root", "check --help"}},
      {{"-q", "check", "/x"}, {"-q: options go after the command: kestcipher check -q"}},
      {{"--json"}, {"--json: options go after the command: kestcipher COMMAND --json"}},
      {{"check", "-j", "/x"}, {"check: -j: not an option (see kestcipher check --help)"}},
      {{"-v"}, {"-v: not an option; did you mean -V?"}},
      {{"-j"}, {"-j: not an option (see kestcipher --help)"}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    const ToolResult r = toolWithoutRoot(c.args, "v\n");
    EXPECT_EQ(r.status, 2) << joined << r.err;
    for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("SECRET1"), std::string::npos) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_EQ(r.out, "") << joined;
  }
}

// A value typed where the values FILE goes is not repeated: a FILE that does not exist is named
// by its place, one that exists by its name.
TEST_F(CliTest, AValuesFileThatDoesNotExistIsNotRepeated) {
  for (const char* command : {"encrypt", "decrypt"}) {
    const ToolResult r = toolWithoutRoot({command, "--key", "default", "SECRET1 typed here"}, "");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("FILE: cannot open the file given"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("SECRET1"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const ToolResult dir = toolWithoutRoot({"decrypt", "--key", "default", scratch()}, "");
  EXPECT_EQ(dir.status, 1);
  EXPECT_NE(dir.err.find(scratch() + ": not a file of values"), std::string::npos) << dir.err;
}

// A passphrase file that cannot be opened is named by its option; its path is shown only when
// it exists (a passphrase typed in place of the path is never repeated).
TEST_F(CliTest, APassphraseFileIsNamedByItsOption) {
  const ToolResult missing = toolWithoutRoot(
      {"encrypt", "--key", "passphrase", "--passphrase-file", "my secret words"}, "v\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--passphrase-file: cannot open the file given"), std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.err.find("my secret words"), std::string::npos) << missing.err;

  const ToolResult directory = toolWithoutRoot(
      {"recrypt", "--from", "passphrase", "--from-passphrase-file", scratch(), "--to", "default"},
      "v\n");
  EXPECT_EQ(directory.status, 1);
  EXPECT_NE(directory.err.find("--from-passphrase-file " + scratch() + ": not a regular file"),
            std::string::npos)
      << directory.err;
  EXPECT_EQ(lines(missing.err) + lines(directory.err), 2);
}

// --passphrase-file - takes the passphrase from the first line of standard input; the values
// follow it (for recrypt: the --from passphrase, then the --to one).
TEST_F(CliTest, PassphraseFileDashReadsStandardInput) {
  const ToolResult enc = toolWithoutRoot(
      {"encrypt", "--key", "passphrase", "--passphrase-file", "-"}, "first pass\nv1\nv2\n");
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out, KestAESCipher::encryptEx("v1", "first pass", 0) + "\n" +
                         KestAESCipher::encryptEx("v2", "first pass", 0) + "\n");

  const ToolResult re =
      toolWithoutRoot({"recrypt", "--from", "passphrase", "--from-passphrase-file", "-", "--to",
                       "passphrase", "--to-passphrase-file", "-"},
                      "first pass\nsecond pass\n" + enc.out);
  ASSERT_EQ(re.status, 0) << re.err;
  EXPECT_EQ(re.out, KestAESCipher::encryptEx("v1", "second pass", 0) + "\n" +
                        KestAESCipher::encryptEx("v2", "second pass", 0) + "\n");
}

// The key is derived once per run; the cipher text is still the library's, byte for byte, in
// both forms, for passphrases given and read from a crypto.cfg, the dynamic key and the
// built-in one, and decrypts back whole.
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
  const std::string cfg = secretFile("other.cfg", "[Crypto]\ncryptopassphrase = from a file");
  struct Case {
    std::string passphrase;  // the key's passphrase for the library
    std::vector<std::string> keyArgs;
  } cases[] = {
      {"correct horse",
       {"--key", "passphrase", "--passphrase-file", secretFile("p1", "correct horse")}},
      // "default" is the default key for the library's derivation too.
      {"default", {"--key", "passphrase", "--passphrase-file", secretFile("p2", "default")}},
      {"from a file", {"--key", "config:" + cfg}},
      // The dynamic key is the one the installation's passphrase gives.
      {"installation pass", {"--key", "dynamic", "--root", root()}},
      // The built-in key: the library's own encrypt.
      {"", {"--key", "default"}},
  };
  writeCryptoCfg("[Crypto]\ncryptopassphrase = installation pass\n");
  for (const Case& c : cases) {
    for (const bool vectorHex : {false, true}) {
      std::vector<std::string> args = {"encrypt"};
      args.insert(args.end(), c.keyArgs.begin(), c.keyArgs.end());
      if (vectorHex) args.insert(args.end(), {"--form", "vector-hex"});
      const ToolResult enc = toolWithoutRoot(args, input);
      ASSERT_EQ(enc.status, 0) << c.passphrase << ": " << enc.err;
      std::string want;
      for (const std::string& v : values) {
        std::vector<char> cv;
        if (c.passphrase.empty()) {
          KestAESCipher::encrypt(v, cv);
        } else {
          KestAESCipher::encryptEx(v, cv, c.passphrase, 0);
        }
        want += (vectorHex ? hex(cv) : KestAESCipher::convertVct2String(cv)) + "\n";
      }
      EXPECT_EQ(enc.out, want) << c.passphrase << (vectorHex ? " vector-hex" : " text");

      args[0] = "decrypt";
      args.push_back("--binary");
      const ToolResult dec = toolWithoutRoot(args, enc.out);
      ASSERT_EQ(dec.status, 0) << dec.err;
      EXPECT_EQ(dec.out, input) << c.passphrase;
    }
  }
}

// --root is taken by every command that reads an installation; KEST_ROOT is the fallback.
TEST_F(CliTest, RootIsAnOptionOfEveryCommandAndKestRootTheFallback) {
  makeDirectories();
  const ToolResult none = toolWithoutRoot({"pubkey", "--root", root()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(root() + ": the RSA key does not load"), std::string::npos) << none.err;
  const ToolResult env = tool({"pubkey"});
  EXPECT_EQ(env.err, none.err);
  for (const char* cmd : {"encrypt", "decrypt", "pubkey"}) {
    const ToolResult help = toolWithoutRoot({cmd, "--help"});
    EXPECT_NE(help.out.find("--root"), std::string::npos) << cmd;
  }
}

TEST_F(CliTest, VersionNamesTheLibraryOpenSslAndTheDefaultKey) {
  const ToolResult r = toolWithoutRoot({"--version"});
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
TEST_F(CliTest, ProgressShowsOnATerminalOnly) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += "value " + std::to_string(i) + "\n";
  const std::vector<std::pair<std::string, std::string>> now = {
      {"KESTCIPHER_PROGRESS_AFTER_MS", "0"}};

  const ToolResult shown = runOnPty({"encrypt", "--key", "default"}, false, input, "", "", now);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("values, "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("/s"), std::string::npos) << shown.err;
  EXPECT_EQ(lines(shown.out), 5000);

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
TEST_F(CliTest, PlaintextTypedAtATerminalIsNotEchoed) {
  const ToolResult r =
      runOnPty({"encrypt", "--key", "default"}, true, "", "(Ctrl-D ends)", "typed value one\n", {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Values to encrypt"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("typed value"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, KestAESCipher::encrypt("typed value one") + "\n");
}

// decrypt and recrypt reading a terminal say so on standard error instead of waiting in silence
// (cipher values are not secret: they echo); with a FILE or -q they say nothing.
TEST_F(CliTest, DecryptAndRecryptAtATerminalPromptFirst) {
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
TEST_F(CliTest, ANewSecretTypedAtATerminalIsAskedTwice) {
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

// --passphrase-fd N reads the passphrase from an open descriptor; one that is not open is
// named; -q leaves rekey and init silent, and rekey's hint for the stored values names --ini.
TEST_F(CliTest, PassphraseFdQuietAndTheRekeyHint) {
  const std::string root = at("fd");
  ToolResult r = toolWithoutRoot({"init", root, "--bits", "2048", "--passphrase-fd", "0", "-q"},
                                 "from the descriptor\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.all(), "");
  r = toolWithoutRoot({"encrypt", "--key", "passphrase", "--passphrase-fd", "0"}, "pass\nv\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, KestAESCipher::encryptEx("v", "pass", 0) + "\n");
  r = toolWithoutRoot({"encrypt", "--key", "passphrase", "--passphrase-fd", "9"}, "v\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--passphrase-fd 9: not an open descriptor"), std::string::npos) << r.err;
  r = toolWithoutRoot({"encrypt", "--key", "default", "--passphrase-fd", "0"}, "v\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--passphrase-fd: has no effect with --key default"), std::string::npos)
      << r.err;

  r = toolWithoutRoot({"rekey", root, "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.all(), "");
  // check -q: the same report and status without the public key's two lines.
  const ToolResult full = toolWithoutRoot({"check", root});
  const ToolResult brief = toolWithoutRoot({"check", root, "-q"});
  EXPECT_EQ(brief.status, full.status);
  EXPECT_NE(full.out.find("fingerprint"), std::string::npos) << full.out;
  EXPECT_EQ(brief.out.find("fingerprint"), std::string::npos) << brief.out;
  EXPECT_EQ(brief.out.find("key size"), std::string::npos) << brief.out;
  EXPECT_EQ(lines(full.out), lines(brief.out) + 2);
  r = toolWithoutRoot({"rekey", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kestcipher recrypt --root " + root +
                       " --from previous --to dynamic --ini FILE..."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restart every host"), std::string::npos);
}

// Each command's --help gives its own exit statuses, once: check's 3 and 4, none of them for
// encrypt; the whole table stays with kestcipher --help.
TEST_F(CliTest, EachHelpGivesItsOwnExitStatuses) {
  struct Case {
    const char* command;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  } cases[] = {
      {"encrypt", {"Exit status: 0 every value was encrypted"}, {"; 3 ", "; 4 "}},
      {"check", {"Exit status: 0 the installation is sound", "; 3 ", "; 4 "}, {}},
      {"rekey", {"Exit status: 0 the new files", "; 4 "}, {"; 3 "}},
      {"set", {"Exit status: 0 the value is set"}, {"; 3 ", "; 4 "}},
  };
  for (const Case& c : cases) {
    const ToolResult r = toolWithoutRoot({c.command, "--help"});
    EXPECT_EQ(r.status, 0);
    std::string flat = r.out;
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::string squeezed;
    for (const char ch : flat) {
      if (ch != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed += ch;
    }
    for (const std::string& s : c.has) EXPECT_NE(squeezed.find(s), std::string::npos) << c.command;
    for (const std::string& s : c.lacks)
      EXPECT_EQ(squeezed.find(s), std::string::npos) << c.command;
    std::size_t count = 0;
    for (std::size_t at = squeezed.find("Exit status"); at != std::string::npos;
         at = squeezed.find("Exit status", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1U) << c.command << " gives its statuses once";
  }
}

// --- check --json, check's fixes, init --if-missing ---

// Parses check --json with Python's json module and checks each documented field's type, the
// exit status it states against the tool's, and what it says about the tree.
void expectJson(const ToolResult& r, const std::string& checks) {
  const std::string script =
      "import json, sys\n"
      "text = sys.stdin.buffer.read().decode('utf-8')\n"
      "assert text.endswith('}\\n') and text.count('\\n') == 1, 'one line, one object'\n"
      "d = json.loads(text)\n"
      "types = {'schema_version': int, 'root': (str, type(None)), 'dynamic_key': str, "
      "'dynamic_key_reason': str,\n"
      "  'rsa_code': int, 'rsa_meaning': str, 'key_bits': (int, type(None)),\n"
      "  'fingerprint': (str, type(None)), 'interrupted_rekey': bool,\n"
      "  'interrupted_path': (str, type(None)), 'public_default_key': bool, 'warnings': list,\n"
      "  'problems': list, 'findings': list, 'result': str, 'exit_status': int,\n"
      "  'service_user': dict}\n"
      "assert set(d) == set(types), sorted(set(d) ^ set(types))\n"
      "for k, t in types.items(): assert isinstance(d[k], t), k\n"
      "assert d['schema_version'] == 1\n"
      "assert d['dynamic_key'] in ('derived', 'default')\n"
      "assert all(set(p) == {'problem', 'fix'} for p in d['problems'])\n"
      "assert all(set(f) == {'problem', 'severity', 'path', 'seen', 'fix'} for f in "
      "d['findings'])\n"
      "assert list(dict.fromkeys(f['problem'] for f in d['findings'])) == \\\n"
      "       [p['problem'] for p in d['problems']], 'each problem comes from a finding'\n"
      "s = d['service_user']\n"
      "assert set(s) == {'name', 'uid', 'load', 'problem'}, sorted(s)\n"
      "assert isinstance(s['uid'], int) and s['load'] in ('loads', 'fails', 'not-checked')\n"
      "assert d['exit_status'] == int(sys.argv[1]), d['exit_status']\n"
      "problems = [p['problem'] for p in d['problems']]\n" +
      checks;
  const ToolResult said =
      run(program("/usr/bin/python3", {"-c", script, std::to_string(r.status)}).withInput(r.out));
  EXPECT_EQ(said.status, 0) << said.all() << "\n" << r.out;
}

TEST_F(CliTest, CheckJsonIsOneObjectWithEveryField) {
  makeDirectories();
  const std::string pass = secretFile("pass", "json pass");
  ASSERT_EQ(toolWithoutRoot({"init", "--root", root(), "--bits", "2048", "--passphrase-file", pass})
                .status,
            0);
  const ToolResult sound = tool({"check", "--json"});
  EXPECT_EQ(sound.status, 0) << sound.out;
  expectJson(sound,
             "assert d['dynamic_key'] == 'derived' and d['rsa_code'] == 0\n"
             "assert d['key_bits'] == 2048 and d['fingerprint'].startswith('SHA256:')\n"
             "assert d['result'] == 'sound' and not d['interrupted_rekey']\n");

  // An interrupted rekey, and a root whose name is not UTF-8 and holds a quote.
  ASSERT_EQ(
      run(launch({"rekey", "--root", root(), "--passphrase-file", pass}).interruptedAt("committed"))
          .status,
      75);
  const ToolResult interrupted = toolWithoutRoot({"check", "--json", root()});
  EXPECT_EQ(interrupted.status, 4);
  expectJson(
      interrupted,
      "assert d['interrupted_rekey'] and d['interrupted_path'].endswith('.kestcipher-rekey')\n"
      "assert 'interrupted-rekey' in problems\n");
  const ToolResult odd = toolWithoutRoot({"check", "--json", "/nonexistent/\"odd\xff\x01root"});
  EXPECT_EQ(odd.status, 1);
  expectJson(odd,
             "assert d['root'] == '/nonexistent/\"odd\\udcff\\x01root', d['root']\n"
             "assert d['dynamic_key'] == 'default' and d['rsa_code'] == 1\n"
             "assert 'crypto-cfg-missing' in problems and 'rsa-cfg' in problems\n"
             "assert d['key_bits'] is None and d['fingerprint'] is None\n");
  EXPECT_EQ(odd.err, "");
}

// Without a root check --json still prints its document (root null, the no-root problem) and
// exits 2, the usage error it is.
TEST_F(CliTest, CheckJsonWithoutARootIsADocumentToo) {
  const ToolResult r = run(kestcipher({"check", "--json"}).withRoot(std::string()));
  EXPECT_EQ(r.status, 2) << r.err;
  expectJson(r,
             "assert d['root'] is None and 'no-root' in problems\n"
             "assert d['result'] == 'no installation root', d['result']\n");
  EXPECT_NE(r.err.find("no installation root"), std::string::npos) << r.err;
}

// Each problem check finds is followed by its fix, once.
TEST_F(CliTest, CheckPrintsTheFixOfEachProblem) {
  const ToolResult r = toolWithoutRoot({"check", at("missing")});
  EXPECT_EQ(r.status, 1);
  for (const char* fix : {"fix: run kestcipher init ROOT, or restore etc/conf/crypto.cfg",
                          "fix: restore etc/ssl/rsakey/rsakey.cfg with privateKeyPassword"}) {
    const auto at = r.out.find(fix);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(fix, at + 1), std::string::npos) << r.out;
  }
}

// init --if-missing: a sound installation is left alone (exit 0), an empty root gets one, and
// one that is there but not sound is refused without a change.
TEST_F(CliTest, InitIfMissingIsIdempotent) {
  const std::string root = at("inst");
  const std::vector<std::string> init = {"init",         "--root",           root, "--bits", "2048",
                                         "--if-missing", "--passphrase-file"};
  auto initWith = [&](const std::string& pass) {
    std::vector<std::string> args = init;
    args.push_back(secretFile("p-" + pass, pass));
    return toolWithoutRoot(args);
  };
  const ToolResult first = initWith("one");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("initialised"), std::string::npos);
  const std::string files[] = {root + "/etc/conf/crypto.cfg", root + "/etc/ssl/rsakey/rsakey.cfg",
                               root + "/etc/ssl/rsakey/rsakey.pem"};
  std::vector<std::string> before;
  for (const std::string& f : files) before.push_back(slurp(f));

  const ToolResult again = initWith("two");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("a sound installation is already there; nothing changed"),
            std::string::npos)
      << again.out;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(slurp(files[i]), before[i]) << files[i];
  EXPECT_FALSE(std::filesystem::exists(root + "/etc/conf/crypto.cfg.previous.1"));

  std::filesystem::remove(files[2]);
  const ToolResult broken = initWith("three");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("--if-missing: an installation is there but not sound"),
            std::string::npos)
      << broken.err;
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(slurp(files[i]), before[i]) << files[i];
  EXPECT_FALSE(std::filesystem::exists(files[2]));

  EXPECT_EQ(toolWithoutRoot({"init", root, "--if-missing", "--force"}).status, 2);
  const ToolResult noRoot = toolWithoutRoot({"init"});
  EXPECT_EQ(noRoot.status, 2);
  EXPECT_NE(noRoot.err.find("ROOT is required"), std::string::npos) << noRoot.err;
}

}  // namespace
}  // namespace kest_test
