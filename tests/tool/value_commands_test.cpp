// SPDX-License-Identifier: Apache-2.0
// The value commands (encrypt, decrypt, recrypt, pubkey): each key and form, one value per line,
// the library's cipher text byte for byte, kept generations and the built-in key behind a key
// name, lines and plaintexts refused by number, an output that fails (/dev/full, a closed
// descriptor, a closed pipe, a file size limit, a failing syscall injected with strace),
// --output that replaces a file only when every value succeeded, and what the tool leaves in its
// memory and in core dumps. Expected values are computed with OpenSSL where the case says so.
#include <KestCipher.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/memory_scan.h"
#include "support/rsa_fixture.h"
#include "support/service_user.h"
#include "support/text.h"
#include "support/tool_launcher.h"
#include "tool/tool_expectations.h"

namespace kest_test {
namespace {

using namespace std::string_literals;

const char kStrace[] = "/usr/bin/strace";

// The tool under strace (output to /dev/null).
Launch underStrace(Launch l, const std::string& inject) {
  return l.under({kStrace, "-f", "-qq", "-o", "/dev/null", "-e", inject});
}

const char kPassphrase[] = "value commands passphrase";

// An installation init writes, for the cases that check the tool against its own init.
using ValueCommandsInitTest = InstallationTest;

// An installation whose dynamic key is derived from kPassphrase (stored in clear: the value
// commands need only crypto.cfg), with the RSA key of the fixture for pubkey, and a scratch
// directory for outputs.
class ValueCommandsTest : public InstallationTest {
 protected:
  void SetUp() override {
    writeCryptoCfg(std::string("[Crypto]\ncryptopassphrase = ") + kPassphrase + "\n");
    const RsaMaterial& m = rsa2048();
    writeRsaCfg("[rsakey]\nprivateKeyPassword = " + underPassphrase(kPassphrase, m.password) +
                "\n");
    writeRsaPem(m.pem);
    outDir_ = at("out");
    std::filesystem::create_directories(outDir_);
  }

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

// --- keys and forms ---

TEST_F(ValueCommandsInitTest, ValuesGoThroughEachKeyOnePerLine) {
  ASSERT_EQ(init(kOld).status, 0);
  const std::vector<std::string> values = {"db password", "", "a value longer than one block", "x"};
  std::string input;
  for (const auto& v : values) input += v + "\n";
  const std::string valuePass = secretFile("value-pass", kNew);

  struct Case {
    std::vector<std::string> keyArgs;
    std::string passphrase;  // "" for the default key
  } cases[] = {
      {{"--key", "default"}, ""},
      {{"--key", "dynamic"}, kOld},
      {{"--key", "passphrase", "--passphrase-file", valuePass}, kNew},
      {{"--key", "config:" + cryptoCfg()}, kOld},
  };
  for (const Case& c : cases) {
    auto args = [&](const char* cmd, const char* form) {
      std::vector<std::string> a = {cmd, "--form", form};
      a.insert(a.end(), c.keyArgs.begin(), c.keyArgs.end());
      return a;
    };
    std::string expectedText, expectedHex;
    for (const auto& v : values) {
      const std::string t = v.empty()              ? ""
                            : c.passphrase.empty() ? underDefaultKey(v)
                                                   : underPassphrase(c.passphrase, v);
      expectedText += t + "\n";
      std::string hex = t;
      if (!hex.empty()) hex[0] = static_cast<char>(hex[0] - 32);
      for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      expectedHex += hex + "\n";
    }
    const ToolResult text = tool(args("encrypt", "text"), input);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, expectedText);
    const ToolResult back = tool(args("decrypt", "text"), text.out);
    EXPECT_EQ(back.out, input);

    const ToolResult hex = tool(args("encrypt", "vector-hex"), input);
    EXPECT_EQ(hex.out, expectedHex);
    EXPECT_EQ(tool(args("decrypt", "vector-hex"), hex.out).out, input);
  }
}

// A passphrase given by --passphrase-fd 3 or --to-passphrase-fd 3 is read from descriptor 3
// while standard input holds the values, with no terminal: every line of standard input is a
// value, and the result is under the passphrase of descriptor 3.
TEST_F(ValueCommandsTest, APassphraseFromADescriptorIsReadThereNotFromStandardInput) {
  const std::string onThree = "the passphrase on descriptor three";
  const std::string passFile = secretFile("fd-pass", onThree);
  struct Case {
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {{"encrypt", "--key", "passphrase", "--passphrase-fd", "3"}, "value one\nvalue two\n"},
      {{"recrypt", "--from", "dynamic", "--to", "passphrase", "--to-passphrase-fd", "3"},
       underPassphrase(kPassphrase, "value one") + "\n" +
           underPassphrase(kPassphrase, "value two") + "\n"},
  };
  for (const Case& c : cases) {
    // sh opens the file on descriptor 3 and becomes the tool.
    std::vector<std::string> args = {"-c", "exec \"$@\" 3<\"$0\"", passFile, KESTCIPHER_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = run(program("/bin/sh", args).withRoot(root()).withInput(c.input));
    ASSERT_EQ(r.status, 0) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out, underPassphrase(onThree, "value one") + "\n" +
                         underPassphrase(onThree, "value two") + "\n")
        << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

// The key is derived once per run; the cipher text is still the library's, byte for byte, in
// both forms, for passphrases given and read from a crypto.cfg, the dynamic key and the
// built-in one, and decrypts back whole.
TEST_F(ValueCommandsInitTest, OneDerivationPerRunGivesTheLibrarysCipherText) {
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
        want += (vectorHex ? hexOf(cv) : KestAESCipher::convertVct2String(cv)) + "\n";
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

// previous is the latest kept crypto.cfg generation, previous:N generation N.
TEST_F(ValueCommandsTest, PreviousNamesTheKeptGenerations) {
  const std::string kept = conf() + "/";
  writeFile(kept + "crypto.cfg.previous.1", "[Crypto]\ncryptopassphrase = one\n");
  writeFile(kept + "crypto.cfg.previous.2", "[Crypto]\ncryptopassphrase = two\n");
  struct Case {
    const char* key;
    const char* passphrase;
  } cases[] = {{"previous", "two"}, {"previous:2", "two"}, {"previous:1", "one"}};
  for (const Case& c : cases) {
    const ToolResult o = tool({"encrypt", "--key", c.key}, "v\n");
    ASSERT_EQ(o.status, 0) << c.key << ": " << o.err;
    EXPECT_EQ(o.out, underPassphrase(c.passphrase, "v") + "\n") << c.key;
  }
  const ToolResult missing = tool({"encrypt", "--key", "previous:3"}, "v\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("--key previous:3: no kept generation 3"), std::string::npos)
      << missing.err;
}

// recrypt --from previous by a user who cannot enter the root says so, naming the path.
TEST_F(ValueCommandsInitTest, AKeptGenerationOutOfReachIsPermissionDenied) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_EQ(init().status, 0);  // root's, 0700
  for (const char* key : {"previous", "previous:1"}) {
    const ToolResult r = run(kestcipher({"recrypt", "--root", root(), "--from", key, "--to",
                                         "default", "--allow-default-key"})
                                 .as(svc)
                                 .withInput("PAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n"));
    EXPECT_EQ(r.status, 1) << key;
    // The walk stops at the first directory it cannot pass: ROOT/etc, below the closed root.
    EXPECT_TRUE(has(r.err, root() + "/etc: Permission denied")) << key << ": " << r.err;
    EXPECT_FALSE(has(r.err, "holds no kept")) << r.err;
  }
}

// When the installation falls back to the built-in key, --key dynamic (and recrypt's --from and
// --to, and a kept generation that falls back) is refused with the reason check gives, unless
// --allow-default-key; then the values are under the built-in key.
TEST_F(ValueCommandsTest, AFallbackToTheBuiltInKeyIsRefusedUnlessAllowed) {
  Installation fallback;  // no crypto.cfg
  fallback.makeDirectories();
  const std::string defaultWord = fallback.cryptoCfg() + ".previous.1";
  writeFile(defaultWord, "[Crypto]\ncryptopassphrase = default\n");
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
    Launch l = fallback.launch(c.args).withInput(c.input);
    const ToolResult refused = run(l);
    EXPECT_EQ(refused.status, 1) << joined(c.args);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--allow-default-key"), std::string::npos) << refused.err;
    EXPECT_EQ(lineCount(refused.err), 1) << refused.err;
    EXPECT_EQ(refused.out, "");

    l.args.push_back("--allow-default-key");
    const ToolResult allowed = run(l);
    EXPECT_EQ(allowed.status, 0) << joined(l.args) << allowed.err;
    EXPECT_EQ(allowed.out, c.allowedOut) << joined(l.args);
  }
}

TEST_F(ValueCommandsInitTest, PubkeyWritesTheLibrarysKeyAsPemOrDer) {
  ASSERT_EQ(init(kOld).status, 0);
  const std::string der = publicKeyDer();
  const ToolResult pem = tool({"pubkey"});
  ASSERT_EQ(pem.status, 0);
  BIO* bio = BIO_new_mem_buf(pem.out.data(), static_cast<int>(pem.out.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  ASSERT_NE(key, nullptr);
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), der);
  OPENSSL_free(out);
  EVP_PKEY_free(key);
  BIO_free(bio);
}

// --- lines and plaintexts ---

TEST_F(ValueCommandsTest, DecryptRefusesALineByNumber) {
  struct Case {
    std::string input;
    std::string form;
    std::string message;
  } cases[] = {
      {underDefaultKey("ok") + "\nnot cipher text\n", "text", "line 2: not a cipher text"},
      {underDefaultKey("ok").substr(1) + "\n", "text", "line 1: not a cipher text"},
      {"00ff\n", "vector-hex", "line 1: not a cipher vector"},
      {"zz\n", "vector-hex", "line 1: not a cipher vector"},
      {underDefaultKey("two\nlines") + "\n", "text", "line 1: the plaintext holds a line break"},
  };
  for (const Case& c : cases) {
    const ToolResult r = tool({"decrypt", "--key", "default", "--form", c.form}, c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// encrypt takes a CRLF line end as a line end, and refuses a value ending in a zero byte (the
// library drops trailing zero bytes, so it would not come back whole).
TEST_F(ValueCommandsTest, EncryptTakesCrlfAsALineEndAndRefusesATrailingZeroByte) {
  const ToolResult crlf = tool({"encrypt", "--key", "default"}, "one\r\ntwo\r\n\r\nlast");
  ASSERT_EQ(crlf.status, 0) << crlf.err;
  EXPECT_EQ(crlf.out, underDefaultKey("one") + "\n" + underDefaultKey("two") + "\n\n" +
                          underDefaultKey("last") + "\n");
  EXPECT_EQ(tool({"decrypt", "--key", "default"}, crlf.out).out, "one\ntwo\n\nlast\n");

  const ToolResult nul = tool({"encrypt", "--key", "default"}, "fine\nends in nul\0\n"s);
  EXPECT_EQ(nul.status, 1);
  EXPECT_EQ(nul.err,
            "kestcipher: standard input, line 2: the value ends in a zero byte, which decryption "
            "drops: it cannot come back whole\n");
  EXPECT_EQ(tool({"encrypt", "--key", "default"}, "in\0side\n"s).status, 0);
}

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
    const ToolResult o = tool({"decrypt", "--key", "default"}, input);
    if (c.text) {
      EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
      EXPECT_EQ(o.out, "fine\n" + c.plaintext + "\n") << c.name;
    } else {
      EXPECT_EQ(o.status, 1) << c.name;
      EXPECT_EQ(o.err,
                "kestcipher: standard input, line 2: the plaintext is not text (control bytes or "
                "not UTF-8): the key is probably wrong (--binary writes it as it is)\n")
          << c.name;
      const ToolResult binary = tool({"decrypt", "--key", "default", "--binary"}, input);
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

  const ToolResult wrong = tool({"decrypt", "--key", "default"}, stored);
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("line 1: the plaintext"), std::string::npos) << wrong.err;

  const std::string target = outDir_ + "/moved.txt";
  const ToolResult once =
      tool({"recrypt", "--from", "dynamic", "--to", "default", "--output", target}, stored);
  ASSERT_EQ(once.status, 0) << once.err;
  std::string underDefault;
  for (const auto& v : values) underDefault += underDefaultKey(v) + "\n";
  EXPECT_EQ(slurp(target), underDefault);

  const ToolResult twice =
      tool({"recrypt", "--from", "dynamic", "--to", "default", "--output", target}, slurp(target));
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("standard input, line 1: the plaintext"), std::string::npos)
      << twice.err;
  EXPECT_EQ(slurp(target), underDefault);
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
  const ToolResult enc = tool({"encrypt", "--key", "default"}, plain);
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out, cipher);

  std::string lower = cipher;
  for (std::size_t i = 1; i < lower.size(); ++i) {
    if (lower[i] >= 'A' && lower[i] <= 'F' && lower[i - 1] != '\n') lower[i] += 'a' - 'A';
  }
  const std::string zeroInside = "a\0b"s;
  const ToolResult dec =
      tool({"decrypt", "--key", "default", "--binary"}, lower + underDefaultKey(zeroInside) + "\n");
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, plain + zeroInside + "\n");

  const ToolResult moved = tool({"recrypt", "--from", "default", "--to", "default"}, cipher);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, cipher);

  // A refusal deep in the input names its line, for each command.
  // The inserted line becomes line 2901, before the value "v2900".
  std::string broken = cipher;
  const std::size_t at = broken.find("\n" + underDefaultKey(values[2900]) + "\n");
  ASSERT_NE(at, std::string::npos);
  broken.insert(at + 1, "not a cipher text\n");
  const ToolResult refused = tool({"decrypt", "--key", "default"}, broken);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("standard input, line 2901: not a cipher text"), std::string::npos)
      << refused.err;
  std::string zeroEnd = plain;
  zeroEnd.insert(zeroEnd.find("\n" + values[2900] + "\n") + 1, "ends in nul\0\n"s);
  const ToolResult refusedEnc = tool({"encrypt", "--key", "default"}, zeroEnd);
  EXPECT_EQ(refusedEnc.status, 1);
  EXPECT_NE(refusedEnc.err.find("standard input, line 2901: the value ends in a zero byte"),
            std::string::npos)
      << refusedEnc.err;
}

// --- output ---

// A full or closed standard output is exit 1 with one line naming it; a closed pipe is 141, silent.
TEST_F(ValueCommandsTest, AFailingStandardOutputIsExitOneWithOneLineNamingIt) {
  struct SinkCase {
    const char* name;
    Sink sink;
    const char* says;
  } sinks[] = {
      {"/dev/full", Sink::kDevFull, "standard output: cannot write: No space left on device"},
      {"closed descriptor", Sink::kClosed, "standard output: cannot write: Bad file descriptor"},
      // A reader that stopped early (`| head -1`): not a success, and nothing said.
      {"closed pipe", Sink::kBrokenPipe, ""},
  };
  for (const CommandCase& c : valueCommands()) {
    for (const SinkCase& s : sinks) {
      const ToolResult o = run(launch(c.args).withInput(c.input).to(s.sink));
      const bool pipe = s.sink == Sink::kBrokenPipe;
      EXPECT_EQ(o.signal, 0) << c.name << " / " << s.name;
      EXPECT_EQ(o.status, pipe ? 141 : 1) << c.name << " / " << s.name << ": " << o.err;
      EXPECT_EQ(o.err, pipe ? std::string() : std::string("kestcipher: ") + s.says + "\n")
          << c.name << " / " << s.name;
    }
  }
}

// A full file system, as RLIMIT_FSIZE makes it: a standard output file that cannot grow, and
// --output, which leaves the file it would replace as it was and no temporary file behind.
TEST_F(ValueCommandsTest, AFullFileSystemIsReportedAndLeavesNoPartialOutputFile) {
  const std::string target = outDir_ + "/restored.txt";
  for (const CommandCase& c : valueCommands()) {
    for (const bool toFile : {false, true}) {
      writeFile(target, "the file as it was\n");
      ASSERT_EQ(chmod(target.c_str(), 0600), 0);  // decrypt's plaintext replaces only such a file
      Launch l = launch(c.args).withInput(c.input);
      if (toFile) {
        l.args.push_back("--output");
        l.args.push_back(target);
      }
      l.fileSizeLimit = 256;  // below every command's output, above the file replaced
      const ToolResult o = run(l);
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
    if (KEST_SANITIZED && std::string(c.inject).rfind("inject=write", 0) == 0) continue;
    writeFile(target, "the file as it was\n");
    const ToolResult o = run(underStrace(
        kestcipher({"encrypt", "--key", "default", "--output", target}).withInput("one\ntwo\n"),
        c.inject));
    EXPECT_EQ(o.status, 1) << c.inject << ": " << o.err;
    EXPECT_NE(o.err.find(target + ": " + c.says), std::string::npos) << c.inject << ": " << o.err;
    EXPECT_EQ(slurp(target), "the file as it was\n") << c.inject;
    EXPECT_EQ(entriesOf(outDir_), std::vector<std::string>{"values.txt"}) << c.inject;
  }
  // Standard output that is a regular file is flushed to disk before the tool reports success.
  const ToolResult o = run(underStrace(
      kestcipher({"encrypt", "--key", "default"}).withInput("one\n"), "inject=fsync:error=EIO"));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err, "kestcipher: standard output: cannot flush to disk: Input/output error\n");
}

// --output replaces FILE only when every value succeeded; a new FILE is 0600, an existing one
// keeps its mode (and, as root, its owner); a symbolic link is refused, not followed.
TEST_F(ValueCommandsTest, OutputReplacesTheFileOnlyWhenEveryValueSucceeded) {
  const std::string target = outDir_ + "/values.txt";
  const std::string input = "first\nsecond\n";
  const std::string expected = underDefaultKey("first") + "\n" + underDefaultKey("second") + "\n";

  ToolResult o = tool({"encrypt", "--key", "default", "--output", target}, input);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(slurp(target), expected);
  EXPECT_EQ(modeOf(target), 0600);

  writeFile(target, "kept\n");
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
  writeFile(target, "kept\n");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);  // plaintext replaces only a file no one else reads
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

  const std::string outside = at("outside.txt");
  writeFile(outside, "outside\n");
  std::filesystem::create_symlink(outside, target);
  o = tool({"encrypt", "--key", "default", "--output", target}, input);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "kestcipher: " + target + ": not a regular file (--output replaces files)\n");
  EXPECT_EQ(slurp(outside), "outside\n");
  EXPECT_TRUE(std::filesystem::is_symlink(target));
}

// --- secrets left by the tool ---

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
    RunningTool t(launch(args));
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
      Launch l = launch(c.args);
      l.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
      l.env = env;
      RunningTool t(l);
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
  RunningTool t(launch({"encrypt", "--key", "default"}));
  ASSERT_EQ(t.ask("v"), underDefaultKey("v") + "\n");
  const std::string limits = slurp("/proc/" + std::to_string(t.pid()) + "/limits");
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;

  if (geteuid() != 0) return;
  // A non-dumpable process's /proc/PID files belong to root, whoever runs it.
  const ServiceUser user({KESTCIPHER_PATH});
  ASSERT_TRUE(user.ok()) << user.error();
  RunningTool asUser(launch({"encrypt", "--key", "default"}).as(user));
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
