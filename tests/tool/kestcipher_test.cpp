// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the kestcipher tool, run as a user runs it (support/tool_launcher.h), with
// what it writes checked against OpenSSL and the shipped library in a fresh process.
#include <KestCipher.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/fresh_process.h"
#include "support/installation_fixture.h"
#include "support/rsa_fixture.h"
#include "support/tool_launcher.h"
#include "support/tool_pty.h"

namespace kest_test {
namespace {

const char kPassphrase1[] = "first installation passphrase";
const char kPassphrase2[] = "second installation passphrase";

std::string iniValue(const std::string& path, const std::string& key) {
  const std::string text = slurp(path);
  const auto at = text.find(key + " = ");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 3;
  return text.substr(start, text.find('\n', start) - start);
}

std::string sha256Fingerprint(const std::string& der) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), d, &n, EVP_sha256(), nullptr);
  std::string s = "SHA256";
  for (unsigned i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, ":%02x", d[i]);
    s += b;
  }
  return s;
}

// The installation of installation_fixture.h, and what the shipped library makes of it.
class ToolTest : public InstallationTest {
 protected:
  // In a fresh process, the shipped library on this root: its dynamic key is the one derived
  // from `passphrase`, and its RSA public key is `der`.
  void expectLibraryLoads(const std::string& passphrase, const std::string& der) const {
    const std::string r = root();
    RunInFreshProcess([&] {
      setenv("KEST_ROOT", r.c_str(), 1);
      EXPECT_EQ(KestAESCipher::encryptEx("probe value"),
                underPassphrase(passphrase, "probe value"));
      EXPECT_EQ(KestAESCipher::decryptEx(underPassphrase(passphrase, "stored")), "stored");
      char* key = nullptr;
      int len = 0;
      ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 0);
      EXPECT_EQ(std::string(key, static_cast<std::size_t>(len)), der);
      KestRSACipher::freeRSAPublicKey(key);
      char* wrapped = nullptr;
      char* plain = nullptr;
      int wrappedLen = 0, plainLen = 0;
      ASSERT_EQ(KestRSACipher::encryptWithRSAPubKey("k", 1, &wrapped, wrappedLen), 0);
      ASSERT_EQ(KestRSACipher::decryptWithRSAPrivateKey(wrapped, wrappedLen, &plain, plainLen), 0);
      EXPECT_EQ(std::string(plain, static_cast<std::size_t>(plainLen)), "k");
      KestRSACipher::freeRSACipherText(wrapped);
      KestRSACipher::freeRSAPlainText(plain);
    });
  }
};

// --- init ---

TEST_F(ToolTest, InitWritesALayoutThatTheLibraryLoads) {
  const ToolResult r = init(kPassphrase1);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.all().find(kPassphrase1), std::string::npos);

  for (const std::string& dir : {root(), root() + "/etc", root() + "/etc/conf", root() + "/etc/ssl",
                                 root() + "/etc/ssl/rsakey"}) {
    EXPECT_EQ(modeOf(dir), 0700) << dir;
  }
  for (const std::string& file : {cryptoCfg(), rsaCfg(), rsaPem()}) {
    EXPECT_EQ(modeOf(file), 0600) << file;
  }
  EXPECT_EQ(iniValue(cryptoCfg(), "cryptopassphrase_encrypted"), underDefaultKey(kPassphrase1));
  EXPECT_NE(slurp(rsaPem()).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  EXPECT_LE(slurp(rsaPem()).size(), 4096u);
  // No staging directory or temporary file is left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
    EXPECT_EQ(e.path().filename().string().rfind(".kestcipher", 0), std::string::npos) << e.path();
  }

  const std::string der = publicKeyDer();
  ASSERT_FALSE(der.empty());
  expectLibraryLoads(kPassphrase1, der);

  const ToolResult check = tool({"check", root()});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("2048 bits"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(sha256Fingerprint(der)), std::string::npos) << check.out;
  EXPECT_NE(r.out.find(sha256Fingerprint(der)), std::string::npos) << r.out;
}

TEST_F(ToolTest, InitGeneratesAPassphraseAndTheDefaultBits) {
  const ToolResult r = tool({"init", root()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string passphrase =
      KestAESCipher::decrypt(iniValue(cryptoCfg(), "cryptopassphrase_encrypted"));
  EXPECT_GE(passphrase.size(), 32u);
  EXPECT_EQ(r.all().find(passphrase), std::string::npos);
  EXPECT_NE(tool({"check", root()}).out.find("3072 bits"), std::string::npos);

  const ToolResult other = toolWithoutRoot({"init", at("other")});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(slurp(at("other") + "/etc/conf/crypto.cfg"), slurp(cryptoCfg()));
}

TEST_F(ToolTest, InitRefusesToReplaceAnyExistingFileWithoutForce) {
  const std::vector<std::string> files = {cryptoCfg(), rsaCfg(), rsaPem()};
  for (const std::string& file : files) {
    std::filesystem::remove_all(root());
    makeDirectories();
    writeFile(file, "kept\n");
    chmod(file.c_str(), 0640);

    const ToolResult r = init(kPassphrase1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestcipher: " + file + ": exists (use --force to replace it)\n");
    EXPECT_EQ(slurp(file), "kept\n");
    for (const std::string& other : files) {
      if (other != file) {
        EXPECT_FALSE(std::filesystem::exists(other)) << other;
      }
    }

    const ToolResult forced = init(kPassphrase1, {"--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The replaced file keeps its mode, and the new ones take it (never open to others).
    for (const std::string& any : files) {
      EXPECT_EQ(modeOf(any), 0640) << any;
    }
    expectLibraryLoads(kPassphrase1, publicKeyDer());
  }
}

TEST_F(ToolTest, RefusalsAreOneLineWithANonZeroStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string mentions;
  } cases[] = {
      {{"init", "ROOT", "--passphrase-file", "PASS:default"},
       1,
       "\"default\" selects the default key"},
      {{"init", "ROOT", "--passphrase-file", "PASS:"}, 1, "the passphrase is empty"},
      {{"init", "ROOT", "--passphrase-file", "/nonexistent/pass"},
       1,
       "--passphrase-file: cannot open the file given"},
      {{"init", "ROOT", "--bits", "1024"}, 2, "--bits"},
      {{"init", "ROOT", "--root", "/elsewhere"}, 2, "--root and ROOT name different roots"},
      {{"frobnicate"}, 2, "frobnicate"},
      {{"encrypt", "--key", "mine"}, 2, "--key: not a key name"},
      {{"encrypt", "--key", "default", "--form", "base64"}, 2, "--form"},
      {{"encrypt"}, 2, "--key is required"},
      {{"decrypt", "--form", "text"}, 2, "--key is required"},
      {{"encrypt", "--key", "passphrase"}, 1, "--passphrase-file"},
      {{"recrypt", "--from", "previous", "--to", "dynamic"}, 1, "holds no kept crypto.cfg"},
      {{"pubkey", "ROOT"}, 1, "code 1"},
      {{"rekey", "ROOT"}, 1, "does not load"},
      {{"encrypt", "--key", "default", "typed secret"}, 1, "FILE: cannot open the file given"},
      {{"encrypt", "--key", "default", "typed", "secret"}, 2, "unexpected arguments"},
  };
  std::filesystem::create_directories(root());
  for (Case& c : cases) {
    for (std::string& a : c.args) {
      if (a == "ROOT") a = root();
      if (a.rfind("PASS:", 0) == 0) a = secretFile("pass", a.substr(5));
    }
    const ToolResult r = tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("typed secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolTest, HelpOnEveryCommand) {
  for (const char* cmd : {"init", "check", "encrypt", "decrypt", "recrypt", "rekey", "pubkey"}) {
    const ToolResult r = tool({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find(std::string("kestcipher ") + cmd), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
  }
}

// --- check ---

// Trees the tool did not write: a PEM whose password rsakey.cfg holds under the default key,
// so that the RSA key loads exactly when the dynamic key falls back to the default key.
TEST_F(ToolTest, CheckNamesEachReasonForTheDefaultKey) {
  const RsaMaterial& m = rsa2048();
  struct Case {
    const char* name;
    std::string crypto;  // "" leaves crypto.cfg out, "DIR" makes it a directory
    bool passwordUnderDefaultKey;
    bool withRoot;
    int status;
    std::string mentions;
  } cases[] = {
      {"missing", "", true, true, 3, "crypto.cfg: missing"},
      {"directory", "DIR", true, true, 3, "not a regular file"},
      // The service user (the owner, here the caller) cannot read its own crypto.cfg: the service
      // would fall back to the default key, so the installation is not sound.
      {"unreadable", "UNREADABLE", true, true, 1, "crypto.cfg: cannot open: Permission denied"},
      {"empty value", "[Crypto]\ncryptopassphrase_encrypted =\ncryptopassphrase =\n", true, true, 3,
       "has no value"},
      {"no section", "[Other]\ncryptopassphrase = x\n", true, true, 3, "has no value"},
      {"invalid cipher text", "[Crypto]\ncryptopassphrase_encrypted = 0123\n", true, true, 3,
       "not a cipher text"},
      {"plain default", "[Crypto]\ncryptopassphrase = default\n", true, true, 3, "\"default\""},
      {"encrypted default",
       "[Crypto]\ncryptopassphrase_encrypted = " + underDefaultKey("default") + "\n", true, true, 3,
       "\"default\""},
      {"no root", "", true, false, 2, "no installation root"},
      {"plain passphrase", std::string("[Crypto]\ncryptopassphrase = ") + kPassphrase1 + "\n",
       false, true, 0, "cryptopassphrase (stored in clear)"},
      {"password under another key",
       std::string("[Crypto]\ncryptopassphrase = ") + kPassphrase1 + "\n", true, true, 1, "code 3"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root());
    makeDirectories();
    if (c.crypto == "UNREADABLE" && geteuid() == 0) continue;  // root reads any file
    if (c.crypto == "DIR") {
      std::filesystem::create_directories(cryptoCfg());
    } else if (c.crypto == "UNREADABLE") {
      writeFile(cryptoCfg(), "[Crypto]\ncryptopassphrase = x\n");
      chmod(cryptoCfg().c_str(), 0);
    } else if (!c.crypto.empty()) {
      writeFile(cryptoCfg(), c.crypto);
    }
    const std::string password = c.passwordUnderDefaultKey
                                     ? underDefaultKey(m.password)
                                     : underPassphrase(kPassphrase1, m.password);
    writeFile(rsaCfg(), "[rsakey]\nprivateKeyPassword = " + password + "\n");
    writeFile(rsaPem(), m.pem);

    const ToolResult r = c.withRoot ? tool({"check", root()}) : toolWithoutRoot({"check"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    EXPECT_NE(r.all().find(c.mentions), std::string::npos) << c.name << "\n" << r.all();
    if (c.status == 3) {
      EXPECT_NE(r.out.find("falls back to the default key"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(sha256Fingerprint(std::string(m.spkiDer.begin(), m.spkiDer.end()))),
                std::string::npos)
          << r.out;
    }
    EXPECT_EQ(r.out.find(m.password), std::string::npos);
  }
}

TEST_F(ToolTest, CheckReadsKestRootAndReportsOpenFilesAndRsaFailures) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  EXPECT_EQ(tool({"check"}).status, 0);  // KEST_ROOT

  chmod(cryptoCfg().c_str(), 0644);
  const ToolResult open = tool({"check"});
  EXPECT_EQ(open.status, 0);
  EXPECT_NE(open.out.find(cryptoCfg() + " is open to others (mode 0644"), std::string::npos)
      << open.out;

  std::filesystem::remove(rsaPem());
  ToolResult r = tool({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("code 2: rsakey.pem cannot be opened"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rsakey.pem: No such file"), std::string::npos) << r.out;

  writeFile(rsaCfg(), "[rsakey]\n");
  r = tool({"check"});
  EXPECT_NE(r.out.find("code 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no value for privateKeyPassword"), std::string::npos) << r.out;
}

// An RSA key that does not load, with a cause the files show: a crypto.cfg written under
// another build's default key, or a PEM longer than the 4096 bytes the library reads.
TEST_F(ToolTest, CheckPointsAtTheCauseOfAKeyThatDoesNotLoad) {
  struct Case {
    const char* name;
    std::string mentions;
  } cases[] = {
      {"foreign default key", "probably written by a build with another KEST_DEFAULT_KEY"},
      {"long pem", "bytes: the library reads only its first 4096"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root());
    ASSERT_EQ(init(kPassphrase1).status, 0);
    if (c.mentions.find("KEST_DEFAULT_KEY") != std::string::npos) {
      const unsigned char otherKey[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
      writeFile(cryptoCfg(), "[Crypto]\ncryptopassphrase_encrypted = " +
                                 expectedCipherText(otherKey, 16, kPassphrase1) + "\n");
    } else {
      writeFile(rsaPem(), std::string(4000, '#') + "\n" + slurp(rsaPem()));
    }
    const ToolResult r = tool({"check", root()});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("code 3"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.mentions), std::string::npos) << c.name << "\n" << r.out;
  }
  // A passphrase that is text in any script draws no such warning.
  std::filesystem::remove_all(root());
  ASSERT_EQ(init("pässwörd \xe2\x82\xac\tzwei").status, 0);
  EXPECT_EQ(tool({"check", root()}).out.find("not text"), std::string::npos);
}

// --- encrypt, decrypt, recrypt ---

TEST_F(ToolTest, ValuesGoThroughEachKeyOnePerLine) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  const std::vector<std::string> values = {"db password", "", "a value longer than one block", "x"};
  std::string input;
  for (const auto& v : values) input += v + "\n";
  const std::string valuePass = secretFile("value-pass", kPassphrase2);

  struct Case {
    std::vector<std::string> keyArgs;
    std::string passphrase;  // "" for the default key
  } cases[] = {
      {{"--key", "default"}, ""},
      {{"--key", "dynamic"}, kPassphrase1},
      {{"--key", "passphrase", "--passphrase-file", valuePass}, kPassphrase2},
      {{"--key", "config:" + cryptoCfg()}, kPassphrase1},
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

TEST_F(ToolTest, DecryptRefusesALineByNumber) {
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

// Ctrl-C at the passphrase prompt ends the tool with the terminal's echo back on.
TEST_F(ToolTest, AnInterruptedPassphrasePromptLeavesTheTerminalEchoing) {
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

// --- rekey ---

TEST_F(ToolTest, RekeyChangesThePassphraseAndKeepsTheKeyAndTheOldValuesRecoverable) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  const std::string der = publicKeyDer();
  const std::string stored = tool({"encrypt", "--key", "dynamic"}, "stored value\n").out;

  const ToolResult r =
      tool({"rekey", root(), "--passphrase-file", secretFile("new", kPassphrase2)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.all().find(kPassphrase2), std::string::npos);
  EXPECT_EQ(modeOf(cryptoCfg()), 0600);
  EXPECT_EQ(modeOf(rsaCfg()), 0600);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  expectLibraryLoads(kPassphrase2, der);
  EXPECT_EQ(tool({"check", root()}).status, 0);

  const ToolResult moved = tool({"recrypt", "--from", "previous", "--to", "dynamic"}, stored);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, underPassphrase(kPassphrase2, "stored value") + "\n");
  EXPECT_EQ(tool({"decrypt", "--key", "dynamic"}, moved.out).out, "stored value\n");
}

// crypto.cfg and rsakey.cfg may hold more than the two values: a rekey keeps all of it, and
// writes a passphrase kept in clear neither to the new crypto.cfg nor to the kept copy.
TEST_F(ToolTest, RekeyKeepsEverythingElseInBothFiles) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  const std::string der = publicKeyDer();
  writeFile(cryptoCfg(), std::string("; site settings\r\n[Crypto]\r\n") + "cryptopassphrase = " +
                             kPassphrase1 + "\r\n[Other]\r\nsetting = 42\r\n");
  writeFile(rsaCfg(), slurp(rsaCfg()) + "keyAlias = main\n[more]\nx = 1\n");

  const ToolResult r =
      tool({"rekey", root(), "--passphrase-file", secretFile("new", kPassphrase2)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string crypto = slurp(cryptoCfg());
  EXPECT_NE(crypto.find("; site settings\r\n[Crypto]\r\n"), std::string::npos) << crypto;
  EXPECT_NE(crypto.find("[Other]\r\nsetting = 42\r\n"), std::string::npos) << crypto;
  EXPECT_EQ(crypto.find(kPassphrase1), std::string::npos) << crypto;
  EXPECT_EQ(iniValue(cryptoCfg(), "cryptopassphrase_encrypted"),
            underDefaultKey(kPassphrase2) + "\r");
  const std::string rsa = slurp(rsaCfg());
  EXPECT_NE(rsa.find("keyAlias = main\n[more]\nx = 1\n"), std::string::npos) << rsa;
  EXPECT_EQ(std::count(rsa.begin(), rsa.end(), '='), 3) << rsa;
  expectLibraryLoads(kPassphrase2, der);
  // The kept copy gives the old key without holding the old passphrase in clear.
  EXPECT_EQ(slurp(cryptoCfg() + ".previous").find(kPassphrase1), std::string::npos);
  EXPECT_EQ(tool({"encrypt", "--key", "previous"}, "probe\n").out,
            underPassphrase(kPassphrase1, "probe") + "\n");
}

// A passphrase kept in clear is removed by a rekey whatever ends crypto.cfg's lines: neither the
// new crypto.cfg nor any kept generation holds it, and the library loads the new one.
TEST_F(ToolTest, RekeyRemovesAClearPassphraseWhateverEndsTheLines) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  const std::string der = publicKeyDer();
  struct Case {
    const char* label;
    std::string text;  // with @ for the passphrase in clear
  } cases[] = {
      {"CR", "[Crypto]\rcryptopassphrase = @\r"},
      {"CR, no final break", "; site\r[Crypto]\rcryptopassphrase = @"},
      {"CRLF", "[Crypto]\r\ncryptopassphrase = @\r\n[Other]\r\nx = 1\r\n"},
      {"LF, byte order mark", "\xEF\xBB\xBF[Crypto]\ncryptopassphrase = @\n"},
      {"mixed", "[Other]\nx = 1\r\n[Crypto]\rcryptopassphrase = @\n"},
  };
  std::string current = kPassphrase1;
  int n = 0;
  for (const Case& c : cases) {
    std::string text = c.text;
    text.replace(text.find('@'), 1, current);
    writeFile(cryptoCfg(), text);
    const std::string next = "rekeyed passphrase " + std::to_string(++n);
    const ToolResult r =
        tool({"rekey", root(), "--passphrase-file", secretFile("next" + std::to_string(n), next)});
    ASSERT_EQ(r.status, 0) << c.label << "\n" << r.all();
    for (const auto& f : std::filesystem::directory_iterator(root() + "/etc/conf")) {
      EXPECT_EQ(slurp(f.path()).find(current), std::string::npos)
          << c.label << ": " << f.path() << "\n"
          << slurp(f.path());
    }
    expectLibraryLoads(next, der);
    EXPECT_EQ(tool({"encrypt", "--key", "previous"}, "probe\n").out,
              underPassphrase(current, "probe") + "\n")
        << c.label;
    current = next;
  }
}

// A rekey holds the installation root locked: a second one refuses and changes nothing.
TEST_F(ToolTest, ARekeyRefusesWhileAnotherHoldsTheInstallation) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  const std::string before = slurp(cryptoCfg());
  const std::string newPass = secretFile("new", kPassphrase2);
  const int fd = open(root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const ToolResult busy = tool({"rekey", root(), "--passphrase-file", newPass});
  close(fd);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "kestcipher: " + root() +
                          ": another kestcipher rekey is running on this installation\n");
  EXPECT_EQ(slurp(cryptoCfg()), before);

  EXPECT_EQ(tool({"rekey", root(), "--passphrase-file", newPass}).status, 0);
}

// The test build of the tool stops at a named point of the rekey, as a crash would. Before the
// commit nothing in place changed: check warns of the staging tree (sound) and the next rekey
// removes it and does what it is asked. After it, check reports the interrupted rekey and the
// next rekey finishes it, and only that.
TEST_F(ToolTest, AnInterruptedRekeyIsReportedAndASecondRekeyRepairsIt) {
  struct Case {
    const char* point;
    const char* passphraseAfter;  // the rekey completes, or is rolled back
    const char* says;
    const char* tells;  // the passphrase stayed (rekey again), or changed (restart the hosts)
  } cases[] = {
      {"staged", kPassphrase2, "nothing in place had changed", "restart every host process"},
      {"committed", kPassphrase2, "completed", "restart every host process"},
      {"between-writes", kPassphrase2, "completed", "restart every host process"},
      {"before-cleanup", kPassphrase2, "completed", "restart every host process"},
  };
  for (const Case& c : cases) {
    const bool committed = std::string(c.point) != "staged";
    std::filesystem::remove_all(root());
    ASSERT_EQ(init(kPassphrase1).status, 0);
    const std::string der = publicKeyDer();
    const std::string newPass = secretFile("new", kPassphrase2);

    ASSERT_EQ(
        run(launch({"rekey", root(), "--passphrase-file", newPass}).interruptedAt(c.point)).status,
        75)
        << c.point;

    const ToolResult check = tool({"check", root()});
    EXPECT_EQ(check.status, committed ? 4 : 0) << c.point << "\n" << check.out;
    EXPECT_NE(check.out.find(committed ? "INTERRUPTED" : "cut short before its commit"),
              std::string::npos)
        << check.out;
    // A committed journal is finished by rekey only; an uncommitted staging tree changed
    // nothing in place, and the next init or rekey removes it.
    if (committed) {
      EXPECT_EQ(init(kPassphrase1, {"--force"}).status, 1) << c.point;
    }

    // After a commit, finishing or rolling back is all the second rekey does (exit 4), and it
    // says which passphrase is in place: a completed rekey changed it, and the hosts need a
    // restart.
    const ToolResult repair =
        committed ? tool({"rekey", root()}) : tool({"rekey", root(), "--passphrase-file", newPass});
    ASSERT_EQ(repair.status, committed ? 4 : 0) << c.point << ": " << repair.err;
    EXPECT_NE(repair.out.find(c.tells), std::string::npos) << repair.out;
    EXPECT_NE(repair.out.find(c.says), std::string::npos) << repair.out;
    EXPECT_EQ(repair.out.find("was not changed"), std::string::npos) << repair.out;
    EXPECT_EQ(tool({"check", root()}).status, 0) << c.point;
    expectLibraryLoads(c.passphraseAfter, der);
  }
}

// Once the new files are in place and load, the journal is retired by one rename: a crash
// while it is being removed leaves a finished rekey, never one a second rekey would roll back.
TEST_F(ToolTest, ARekeyInterruptedWhileRetiringItsJournalIsComplete) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  const std::string der = publicKeyDer();
  ASSERT_EQ(run(launch({"rekey", root(), "--passphrase-file", passFile(kPassphrase2)})
                    .interruptedAt("retired"))
                .status,
            75);
  // As if the removal had got half-way.
  std::filesystem::remove_all(journal() + ".done/new");

  const ToolResult check = tool({"check", root()});
  EXPECT_EQ(check.status, 0) << check.out;
  expectLibraryLoads(kPassphrase2, der);
  const ToolResult again = tool({"rekey", root()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("rolled back"), std::string::npos) << again.out;
  EXPECT_FALSE(std::filesystem::exists(journal() + ".done"));
}

TEST_F(ToolTest, ASecondRekeyRollsBackWhenTheNewFilesNoLongerLoad) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
  const std::string der = publicKeyDer();
  ASSERT_EQ(run(launch({"rekey", root()}).interruptedAt("between-writes")).status, 75);
  writeFile(journal() + "/new/etc/ssl/rsakey/rsakey.cfg", "[rsakey]\n");

  const ToolResult repair = tool({"rekey", root()});
  ASSERT_EQ(repair.status, 4) << repair.err;
  EXPECT_NE(repair.out.find("rolled back"), std::string::npos) << repair.out;
  expectLibraryLoads(kPassphrase1, der);
}

// A committed journal whose staged crypto.cfg gives no passphrase (the library would fall back
// to the built-in key, under which the staged rsakey.cfg's password does not decrypt) is rolled
// back by the recovery: the old passphrase stays in force and no kept generation is lost.
TEST_F(ToolTest, ARecoveryRollsBackAStagedCryptoCfgThatFallsBackToTheDefaultKey) {
  const char* staged[] = {"[Crypto]\n", "[Crypto]\ncryptopassphrase = default\n",
                          "[Crypto]\ncryptopassphrase_encrypted = not a cipher text\n"};
  for (const char* text : staged) {
    std::filesystem::remove_all(root());
    ASSERT_EQ(init("the initial passphrase").status, 0);
    const std::string der = publicKeyDer();
    ASSERT_EQ(tool({"rekey", root(), "--passphrase-file", secretFile("p1", kPassphrase1)}).status,
              0);
    const std::string kept = cryptoCfg() + ".previous.1";
    const std::string keptText = slurp(kept);
    ASSERT_EQ(run(launch({"rekey", root(), "--passphrase-file", passFile(kPassphrase2)})
                      .interruptedAt("committed"))
                  .status,
              75)
        << text;
    const std::string stagedCfg = journal() + "/new/etc/conf/crypto.cfg";
    ASSERT_TRUE(std::filesystem::exists(stagedCfg)) << stagedCfg;
    writeFile(stagedCfg, text);

    const ToolResult repair = tool({"rekey", root()});
    EXPECT_EQ(repair.status, 4) << text << repair.all();
    EXPECT_NE(repair.out.find("rolled back"), std::string::npos) << text << repair.out;
    EXPECT_EQ(tool({"check", root()}).status, 0) << text;
    expectLibraryLoads(kPassphrase1, der);
    EXPECT_EQ(slurp(kept), keptText) << text;
    EXPECT_FALSE(std::filesystem::exists(journal())) << text;
  }
}

TEST_F(ToolTest, PubkeyWritesTheLibrarysKeyAsPemOrDer) {
  ASSERT_EQ(init(kPassphrase1).status, 0);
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

}  // namespace
}  // namespace kest_test
