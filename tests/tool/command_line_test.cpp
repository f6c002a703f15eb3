// SPDX-License-Identifier: Apache-2.0
// kestcipher's command line as an operator meets it: a refusal is one line with the exit status
// of its kind, naming the offending option (never a stray word, which may be a secret) with the
// closest name for a typo; help on every command, and help and version that cannot be written;
// --version; passphrase files, "-" among them; --root and KEST_ROOT.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/openssl_reference.h"
#include "support/text.h"
#include "support/tool_launcher.h"
#include "tool/tool_expectations.h"

namespace kest_test {
namespace {

using namespace std::string_literals;

using CommandLineTest = InstallationTest;

// --- refusals ---

// Every refusal: one line on standard error with the exit status of its kind, and nothing on
// standard output. 2 is a command line that is wrong (the offending option named with the
// closest one and the command's --help pointed at, an option without effect, an argument where
// none goes) or that names no installation root where one is needed; 1 is what the command line
// names that cannot be used. A word that may be a secret (SECRET1) is never repeated. In args,
// ROOT is a directory without an installation, NEW a path with nothing there, INI a component
// file, PASS:TEXT a passphrase file.
TEST_F(CommandLineTest, ARefusalIsOneLineWithTheStatusOfItsKind) {
  std::filesystem::create_directories(root());
  const std::string ini = at("component.ini");
  writeFile(ini, "[db]\npassword = x\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      // Names that are not options, commands or keys.
      {{"encrypt", "--kye", "dynamic"},
       2,
       {"--kye: not an option", "did you mean --key?", "see kestcipher encrypt --help"}},
      {{"pubkey", "--pme"}, 2, {"--pme: not an option", "did you mean --pem?", "pubkey --help"}},
      {{"decrypt", "--key", "default", "--outptu=SECRET1"}, 2, {"--outptu", "--output?"}},
      {{"--verison"}, 2, {"--verison: not an option", "--version?", "see kestcipher --help"}},
      {{"encrpyt"}, 2, {"encrpyt: not a command", "did you mean encrypt?"}},
      {{"frobnicate"}, 2, {"frobnicate"}},
      {{"encrypt", "--key", "dynamc"}, 2, {"--key: not a key name", "did you mean dynamic?"}},
      {{"encrypt", "--key", "SECRET1"}, 2, {"--key: not a key name", "encrypt --help"}},
      {{"recrypt", "--from", "SECRET1", "--to", "dynamic"}, 2, {"--from: not a key name"}},
      {{"encrypt", "--key", "previous:abc"}, 2, {"--key: not a key name"}},
      {{"decrypt", "--key", "previous:99999999999"}, 2, {"--key: not a key name"}},
      {{"recrypt", "--root", "ROOT", "--ini", "INI", "--from", "previus", "--to", "dynamic"},
       2,
       {"did you mean previous?"}},
      {{"recrypt", "--root", "ROOT", "--from", "previus", "--to", "dynamic"},
       2,
       {"did you mean previous?"}},
      {{"encrypt", "--key", "default", "--form", "base64"}, 2, {"--form"}},
      {{"init", "ROOT", "--bits", "1024"}, 2, {"--bits"}},
      {{"init", "NEW", "--owner", "no-such-user-kest"}, 2, {"--owner no-such-user-kest: no such"}},
      {{"init", "NEW", "--owner", "root:no-such-group-kest"}, 2, {"no such group"}},
      // Arguments where none go, options without effect, roots that disagree.
      {{"encrypt", "--key", "default", "SECRET1", "SECRET1"},
       2,
       {"unexpected arguments", "not shown"}},
      {{"encrypt", "--key", "dynamic", "--passphrase-file", "PASS:p"},
       2,
       {"--passphrase-file: has no effect with --key dynamic"}},
      {{"recrypt", "--from", "default", "--to", "dynamic", "--from-passphrase-file", "PASS:p"},
       2,
       {"--from-passphrase-file: has no effect with --from default"}},
      {{"encrypt", "--key", "passphrase", "--passphrase-file", "PASS:p", "--allow-default-key"},
       2,
       {"--allow-default-key: has no effect"}},
      {{"decrypt", "--key", "default", "--allow-default-key"}, 2, {"--allow-default-key"}},
      {{"pubkey", "/a", "--root", "/b"}, 2, {"--root and ROOT name different roots"}},
      // An option of a command given before it, and single letters that are not options.
      {{"--root", "/x", "check"},
       2,
       {"--root: options go after the command: kestcipher check --root", "check --help"}},
      {{"-q", "check", "/x"}, 2, {"-q: options go after the command: kestcipher check -q"}},
      {{"--json"}, 2, {"--json: options go after the command: kestcipher COMMAND --json"}},
      {{"check", "-j", "/x"}, 2, {"check: -j: not an option (see kestcipher check --help)"}},
      {{"-v"}, 2, {"-v: not an option; did you mean -V?"}},
      {{"-j"}, 2, {"-j: not an option (see kestcipher --help)"}},
      {{"init", "ROOT", "--root", "/elsewhere"}, 2, {"--root and ROOT name different roots"}},
      // What is required.
      {{"encrypt"}, 2, {"--key is required", "encrypt --help"}},
      {{"decrypt", "--form", "text"}, 2, {"--key is required"}},
      {{"init"}, 2, {"no installation root"}},
      {{"check"}, 2, {"no installation root"}},
      {{"rekey"}, 2, {"no installation root"}},
      {{"pubkey"}, 2, {"no installation root"}},
      {{"audit", "INI"}, 2, {"no installation root"}},
      {{"encrypt", "--key", "dynamic"}, 2, {"no installation root"}},
      {{"recrypt", "--from", "previous", "--to", "default"}, 2, {"no installation root"}},
      // What the command line names cannot be used.
      {{"init", "ROOT", "--passphrase-file", "PASS:default"},
       1,
       {"\"default\" selects the default key"}},
      {{"init", "ROOT", "--passphrase-file", "PASS:"}, 1, {"the passphrase is empty"}},
      {{"init", "ROOT", "--passphrase-file", "/nonexistent/pass"},
       1,
       {"--passphrase-file: cannot open the file given"}},
      {{"encrypt", "--key", "passphrase"}, 1, {"--passphrase-file"}},
      {{"encrypt", "--key", "default", "typed SECRET1"}, 1, {"FILE: cannot open the file given"}},
      {{"recrypt", "--root", "ROOT", "--from", "previous", "--to", "dynamic"},
       1,
       {"holds no kept crypto.cfg"}},
      {{"encrypt", "--key", "passphrase", "--passphrase-fd", "abc"},
       2,
       {"--passphrase-fd: not a descriptor number (N is 0 or more, e.g. 3) (see"}},
      {{"recrypt", "--from", "passphrase", "--to", "default", "--from-passphrase-fd", "-1"},
       2,
       {"--from-passphrase-fd: not a descriptor number"}},
      {{"set", "ROOT", "db", "password", "--key", "default"},
       1,
       {": left unchanged: a directory, not an INI file"}},
      {{"encrypt", "--key", "config:/nope"}, 1, {"--key config:/nope: /nope: missing"}},
      {{"recrypt", "--root", "ROOT", "--ini", "INI", "--dry-run", "--from", "previous", "--to",
        "dynamic"},
       1,
       {"holds no kept crypto.cfg"}},
      {{"pubkey", "ROOT"}, 1, {"code 1"}},
      {{"rekey", "ROOT"}, 1, {"does not load"}},
  };
  int files = 0;
  for (Case& c : cases) {
    for (std::string& a : c.args) {
      if (a == "ROOT") a = root();
      if (a == "INI") a = ini;
      if (a == "NEW") a = at("new");
      if (a.rfind("PASS:", 0) == 0) a = secretFile("pass" + std::to_string(files++), a.substr(5));
    }
    const ToolResult r = toolWithoutRoot(c.args, "v\n");
    EXPECT_EQ(r.status, c.status) << joined(c.args) << "\n" << r.err;
    for (const std::string& s : c.says) EXPECT_TRUE(has(r.err, s)) << joined(c.args) << r.err;
    EXPECT_FALSE(has(r.err, "SECRET1")) << r.err;
    EXPECT_EQ(lineCount(r.err), 1) << joined(c.args) << r.err;
    EXPECT_LT(r.err.size(), 240U) << joined(c.args) << r.err;
    for (const char* never : {"--ini takes", "//", "DBL_MAX", "0.000000"}) {
      EXPECT_FALSE(has(r.err, never)) << joined(c.args) << r.err;
    }
    EXPECT_EQ(r.out, "") << joined(c.args);
  }
  // Without a root, --allow-default-key lets --key dynamic be the built-in key.
  EXPECT_EQ(toolWithoutRoot({"encrypt", "--key", "dynamic", "--allow-default-key"}, "v\n").status,
            0);
}

// --- help and version ---

TEST_F(CommandLineTest, HelpOnEveryCommand) {
  for (const char* cmd : {"init", "check", "encrypt", "decrypt", "recrypt", "rekey", "pubkey"}) {
    const ToolResult r = tool({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find(std::string("kestcipher ") + cmd), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
  }
}

// Each command's --help gives its own exit statuses, once: check's 3 and 4, none of them for
// encrypt; the whole table stays with kestcipher --help.
TEST_F(CommandLineTest, EachHelpGivesItsOwnExitStatuses) {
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

// The commands --help lists ("  NAME  description" under "Subcommands:").
std::vector<std::string> helpCommands(const std::string& help) {
  std::vector<std::string> names;
  const std::string::size_type at = help.find("Subcommands:\n");
  std::istringstream lines(help.substr(at == std::string::npos ? help.size() : at + 13));
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    if (line.size() > 2 && line[2] != ' ') names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

// Every --help (kestcipher's, each command's, and `kestcipher help COMMAND`, the same text) is
// wrapped at 80 columns when standard output is not a terminal, names values as the man page
// does (never the parser's TEXT, INT, REQUIRED, Excludes: or {a,b} sets), and gives each command
// two or three examples that start with the command.
TEST_F(CommandLineTest, HelpIsWrappedNamesItsValuesAndGivesExamples) {
  const ToolResult top = toolWithoutRoot({"--help"});
  ASSERT_EQ(top.status, 0) << top.err;
  const std::vector<std::string> commands = helpCommands(top.out);
  ASSERT_GE(commands.size(), 9U) << top.out;
  const std::regex raw(R"(\b(TEXT|INT|UINT|FLOAT|NUMBER|REQUIRED|Excludes|Needs)\b|:\{|=text\b)");
  std::vector<std::pair<std::string, std::string>> helps = {{"kestcipher", top.out}};
  for (const std::string& c : commands) {
    const ToolResult h = toolWithoutRoot({c, "--help"});
    EXPECT_EQ(h.status, 0) << c;
    const ToolResult same = toolWithoutRoot({"help", c});
    EXPECT_EQ(same.status, 0) << c << same.err;
    EXPECT_EQ(same.out, h.out) << c;
    helps.emplace_back(c, h.out);

    const std::string::size_type at = h.out.find("\nExamples:\n");
    ASSERT_NE(at, std::string::npos) << h.out;
    std::istringstream lines(h.out.substr(at + 11));
    int examples = 0;
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      if (line.rfind("  kestcipher ", 0) == 0 || line.rfind("  printf ", 0) == 0) {
        ++examples;
        EXPECT_NE(line.find("kestcipher " + c), std::string::npos) << line;
      }
    }
    EXPECT_GE(examples, 2) << c;
    EXPECT_LE(examples, 3) << c;
  }
  EXPECT_EQ(toolWithoutRoot({"help"}).out, top.out);
  for (const auto& [name, text] : helps) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 80U) << name << ": " << line;
      EXPECT_FALSE(std::regex_search(line, raw)) << name << ": " << line;
    }
  }
  const ToolResult none = toolWithoutRoot({"help", "encrpyt"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(lineCount(none.err), 1) << none.err;
  EXPECT_NE(none.err.find("encrpyt: not a command"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("did you mean encrypt?"), std::string::npos) << none.err;
  // An option that needs a value says so by its name, not the parser's type.
  const ToolResult bare = toolWithoutRoot({"check", "--as"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("--as: needs a value (USER)"), std::string::npos) << bare.err;
}

// A reader that stops early (`| head -1`) ends the tool without a word and with exit 141, as the
// pipe's signal would, whatever it was printing; every other failure of standard output is
// still exit 1 with its line.
TEST_F(CommandLineTest, AClosedPipeEndsTheToolSilently) {
  ASSERT_EQ(init().status, 0);
  std::string values;
  for (int i = 0; i < 20000; ++i) values += "value " + std::to_string(i) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"--help"}, ""},        {{"help", "recrypt"}, ""}, {{"encrypt", "--key", "default"}, values},
      {{"check", root()}, ""}, {{"pubkey", root()}, ""},
  };
  for (const Case& c : cases) {
    const ToolResult r = run(launch(c.args).withInput(c.input).to(Sink::kBrokenPipe));
    EXPECT_EQ(r.status, 141) << joined(c.args) << r.err;
    EXPECT_EQ(r.err, "") << joined(c.args);
  }
}

// -q means the same for every command: nothing on success but what was asked for. check -q of a
// sound installation prints nothing; of one that is not sound, its report without the public
// key's two lines.
TEST_F(CommandLineTest, QuietPrintsNothingOnSuccess) {
  ASSERT_EQ(init().status, 0);
  const ToolResult sound = tool({"check", "-q", root()});
  EXPECT_EQ(sound.status, 0) << sound.all();
  EXPECT_EQ(sound.all(), "");
  const ToolResult fingerprint = tool({"check", root()});
  EXPECT_NE(fingerprint.out, "");
  writeCryptoCfg("[Crypto]\n");  // falls back to the default key
  const ToolResult full = tool({"check", root()});
  const ToolResult brief = tool({"check", "-q", root()});
  EXPECT_NE(brief.status, 0) << brief.all();
  EXPECT_EQ(brief.status, full.status);
  EXPECT_NE(brief.out.find("falls back to the default key"), std::string::npos) << brief.out;
  EXPECT_EQ(brief.out.find("fingerprint"), std::string::npos) << brief.out;
}

// --version, and -V the same, names the tool's and the library's versions, OpenSSL's, whether
// the default key is the documented public one, and the default key by its key check value: the
// first 3 bytes of AES-128 of a zero block under it.
TEST_F(CommandLineTest, VersionNamesTheLibraryOpenSslAndTheDefaultKey) {
  const ToolResult r = toolWithoutRoot({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("kestcipher " KESTCIPHER_EXPECTED_VERSION "\n", 0), 0u) << r.out;
  EXPECT_TRUE(has(r.out, "library: libKestCipher.so." KESTCIPHER_EXPECTED_SOVERSION "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "crypto: "s + OpenSSL_version(OPENSSL_VERSION) + "\n")) << r.out;
  const bool publicKey = std::string(KEST_TEST_DEFAULT_KEY) == "5E0C3A9B71D24F86A3B8E1576C09D2F4";
  EXPECT_EQ(has(r.out, "documented public KEST_DEFAULT_KEY"), publicKey) << r.out;
  const std::vector<unsigned char> key = configuredDefaultKey();
  const std::vector<unsigned char> block = opensslEcbEncrypt(key.data(), 16, std::string(16, '\0'));
  std::string kcv = toHex(block.data(), 3);
  for (char& c : kcv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(has(r.out, "default key check value: " + kcv + "\n")) << r.out;
  EXPECT_EQ(r.err, "");
  const ToolResult shortForm = toolWithoutRoot({"-V"});
  EXPECT_EQ(shortForm.status, 0) << shortForm.err;
  EXPECT_EQ(shortForm.out, r.out);
}

// Help and version that cannot be written are failures, as any report is.
TEST_F(CommandLineTest, HelpAndVersionThatCannotBeWrittenAreFailures) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "--help"}, {"--help"}, {"--version"}}) {
    const ToolResult r = run(kestcipher(args).to(Sink::kDevFull));
    EXPECT_EQ(r.status, 1) << joined(args);
    EXPECT_TRUE(has(r.err, "standard output: cannot write")) << joined(args) << ": " << r.err;
  }
}

// --- files and the root ---

// A value typed where the values FILE goes is not repeated: a FILE that does not exist is named
// by its place, one that exists by its name.
TEST_F(CommandLineTest, AValuesFileThatDoesNotExistIsNotRepeated) {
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

// --passphrase-fd N reads the passphrase from an open descriptor; one that is not open is
// named; -q leaves rekey and init silent, and rekey's hint for the stored values names --ini.
TEST_F(CommandLineTest, PassphraseFdQuietAndTheRekeyHint) {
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
  // check -q: the same status, and nothing printed for a sound installation.
  const ToolResult full = toolWithoutRoot({"check", root});
  const ToolResult brief = toolWithoutRoot({"check", root, "-q"});
  EXPECT_EQ(brief.status, full.status);
  EXPECT_EQ(full.status, 0) << full.out;
  EXPECT_NE(full.out.find("fingerprint"), std::string::npos) << full.out;
  EXPECT_EQ(brief.all(), "");
  r = toolWithoutRoot({"rekey", root});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kestcipher recrypt --root " + root +
                       " --from previous --to dynamic --ini FILE..."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("restart every host"), std::string::npos);
}

// A passphrase file that cannot be opened is named by its option; its path is shown only when
// it exists (a passphrase typed in place of the path is never repeated).
TEST_F(CommandLineTest, APassphraseFileIsNamedByItsOption) {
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
  EXPECT_EQ(lineCount(missing.err) + lineCount(directory.err), 2);
}

// --passphrase-file - takes the passphrase from the first line of standard input; the values
// follow it (for recrypt: the --from passphrase, then the --to one).
TEST_F(CommandLineTest, PassphraseFileDashReadsStandardInput) {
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

// --root is taken by every command that reads an installation; KEST_ROOT is the fallback.
TEST_F(CommandLineTest, RootIsAnOptionOfEveryCommandAndKestRootTheFallback) {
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

}  // namespace
}  // namespace kest_test
