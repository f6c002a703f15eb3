// SPDX-License-Identifier: Apache-2.0
// kestcipher rekey: a new passphrase that the library loads with the RSA key kept and the old
// values recoverable through previous, everything else in both files kept, a passphrase kept in
// clear removed whatever ends the lines, the installation locked against a second rekey, and a
// running host across a rekey as the documents describe it. Interrupted rekeys are
// recovery_test's, faults during one installation_safety_test's.
#include <KestCipher.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/text.h"
#include "support/tool_launcher.h"
#include "tool/tool_expectations.h"

namespace kest_test {
namespace {

using RekeyTest = InstallationTest;

TEST_F(RekeyTest, RekeyChangesThePassphraseAndKeepsTheKeyAndTheOldValuesRecoverable) {
  ASSERT_EQ(init(kOld).status, 0);
  const std::string der = publicKeyDer();
  const std::string stored = tool({"encrypt", "--key", "dynamic"}, "stored value\n").out;

  const ToolResult r = tool({"rekey", root(), "--passphrase-file", secretFile("new", kNew)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.all().find(kNew), std::string::npos);
  EXPECT_EQ(modeOf(cryptoCfg()), 0600);
  EXPECT_EQ(modeOf(rsaCfg()), 0600);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  expectLibraryLoads(root(), kNew, der);
  EXPECT_EQ(tool({"check", root()}).status, 0);

  const ToolResult moved = tool({"recrypt", "--from", "previous", "--to", "dynamic"}, stored);
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(moved.out, underPassphrase(kNew, "stored value") + "\n");
  EXPECT_EQ(tool({"decrypt", "--key", "dynamic"}, moved.out).out, "stored value\n");
}

// crypto.cfg and rsakey.cfg may hold more than the two values: a rekey keeps all of it, and
// writes a passphrase kept in clear neither to the new crypto.cfg nor to the kept copy.
TEST_F(RekeyTest, RekeyKeepsEverythingElseInBothFiles) {
  ASSERT_EQ(init(kOld).status, 0);
  const std::string der = publicKeyDer();
  writeFile(cryptoCfg(), std::string("; site settings\r\n[Crypto]\r\n") +
                             "cryptopassphrase = " + kOld + "\r\n[Other]\r\nsetting = 42\r\n");
  writeFile(rsaCfg(), slurp(rsaCfg()) + "keyAlias = main\n[more]\nx = 1\n");

  const ToolResult r = tool({"rekey", root(), "--passphrase-file", secretFile("new", kNew)});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string crypto = slurp(cryptoCfg());
  EXPECT_NE(crypto.find("; site settings\r\n[Crypto]\r\n"), std::string::npos) << crypto;
  EXPECT_NE(crypto.find("[Other]\r\nsetting = 42\r\n"), std::string::npos) << crypto;
  EXPECT_EQ(crypto.find(kOld), std::string::npos) << crypto;
  EXPECT_EQ(iniValue(slurp(cryptoCfg()), "cryptopassphrase_encrypted"),
            underDefaultKey(kNew) + "\r");
  const std::string rsa = slurp(rsaCfg());
  EXPECT_NE(rsa.find("keyAlias = main\n[more]\nx = 1\n"), std::string::npos) << rsa;
  EXPECT_EQ(std::count(rsa.begin(), rsa.end(), '='), 3) << rsa;
  expectLibraryLoads(root(), kNew, der);
  // The kept copy gives the old key without holding the old passphrase in clear.
  EXPECT_EQ(slurp(cryptoCfg() + ".previous").find(kOld), std::string::npos);
  EXPECT_EQ(tool({"encrypt", "--key", "previous"}, "probe\n").out,
            underPassphrase(kOld, "probe") + "\n");
}

// A passphrase kept in clear is removed by a rekey whatever ends crypto.cfg's lines: neither the
// new crypto.cfg nor any kept generation holds it, and the library loads the new one.
TEST_F(RekeyTest, RekeyRemovesAClearPassphraseWhateverEndsTheLines) {
  ASSERT_EQ(init(kOld).status, 0);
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
  std::string current = kOld;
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
    expectLibraryLoads(root(), next, der);
    EXPECT_EQ(tool({"encrypt", "--key", "previous"}, "probe\n").out,
              underPassphrase(current, "probe") + "\n")
        << c.label;
    current = next;
  }
}

// A rekey holds the installation root locked: a second one refuses and changes nothing.
TEST_F(RekeyTest, ARekeyRefusesWhileAnotherHoldsTheInstallation) {
  ASSERT_EQ(init(kOld).status, 0);
  const std::string before = slurp(cryptoCfg());
  const std::string newPass = secretFile("new", kNew);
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

// What docs/OPERATIONS.md and the man page say of a running host across a rekey, and rekey's own
// text: it keeps the old dynamic key (re-encrypted values read as garbage, RSA still works) until
// it restarts, and a reload gives it the new key but makes RSA fail. Runs in a forked child: the
// library's state is once per process.
TEST_F(RekeyTest, ARunningHostKeepsTheOldKeyUntilItRestarts) {
  ASSERT_EQ(init().status, 0);
  const std::string out = at("host-report");
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ofstream report(out);
    setenv("KEST_ROOT", root().c_str(), 1);
    const std::string stored = KestAESCipher::encryptEx("a stored value");
    char* der = nullptr;
    int derLen = 0;
    report << "rsa-before " << KestRSACipher::getRSAPublicKey(&der, derLen) << "\n";
    KestRSACipher::freeRSAPublicKey(der);
    const ToolResult rekey = toolWithoutRoot({"rekey", root(), "--passphrase-file", passFile()});
    report << "rekey " << rekey.status << "\n" << rekey.out << "\n";
    const ToolResult moved = toolWithoutRoot(
        {"recrypt", "--root", root(), "--from", "previous", "--to", "dynamic"}, stored + "\n");
    const std::string value = moved.out.substr(0, moved.out.find('\n'));
    auto roundTrip = [] {
      const std::string probe = "probe";
      char* wrapped = nullptr;
      char* plain = nullptr;
      int wrappedLen = 0;
      int plainLen = 0;
      int code = KestRSACipher::encryptWithRSAPubKey(probe.data(), 5, &wrapped, wrappedLen);
      if (code == 0) {
        code = KestRSACipher::decryptWithRSAPrivateKey(wrapped, wrappedLen, &plain, plainLen);
      }
      KestRSACipher::freeRSACipherText(wrapped);
      KestRSACipher::freeRSAPlainText(plain);
      return code;
    };
    report << "running-reads " << (KestAESCipher::decryptEx(value) == "a stored value") << "\n";
    report << "running-rsa " << roundTrip() << "\n";
    KestAESCipher::setCryptoBoolean(false);
    report << "reloaded-reads " << (KestAESCipher::decryptEx(value) == "a stored value") << "\n";
    report << "reloaded-rsa " << roundTrip() << "\n";
    report.close();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string report = slurp(out);
  EXPECT_TRUE(has(report, "rsa-before 0\nrekey 0\n")) << report;
  EXPECT_TRUE(has(report, "running-reads 0\nrunning-rsa 0\n")) << report;
  EXPECT_TRUE(has(report, "reloaded-reads 1\nreloaded-rsa 3\n")) << report;
  // rekey says so itself.
  EXPECT_TRUE(has(report, "a running host keeps the old dynamic key")) << report;
  EXPECT_TRUE(has(report, "stop it, rekey, recrypt, start it")) << report;
  EXPECT_FALSE(has(report, "fails every private-key operation")) << report;
}

}  // namespace
}  // namespace kest_test
