// SPDX-License-Identifier: Apache-2.0
// kestcipher init: the layout it writes and that the library loads, a generated passphrase, no
// file replaced without --force and each replacement kept under a number of its own, ROOT's
// parents never made, a failed init that leaves nothing, and --if-missing, which converges and
// reports owner drift. Cases that need a throwaway user skip when not run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/service_user.h"
#include "support/text.h"
#include "support/tool_launcher.h"
#include "tool/tool_expectations.h"

namespace kest_test {
namespace {

namespace fs = std::filesystem;

using InitTest = InstallationTest;

// --- what init writes ---

TEST_F(InitTest, InitWritesALayoutThatTheLibraryLoads) {
  const ToolResult r = init(kOld);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.all().find(kOld), std::string::npos);

  for (const std::string& dir : {root(), root() + "/etc", root() + "/etc/conf", root() + "/etc/ssl",
                                 root() + "/etc/ssl/rsakey"}) {
    EXPECT_EQ(modeOf(dir), 0700) << dir;
  }
  for (const std::string& file : {cryptoCfg(), rsaCfg(), rsaPem()}) {
    EXPECT_EQ(modeOf(file), 0600) << file;
  }
  EXPECT_EQ(iniValue(slurp(cryptoCfg()), "cryptopassphrase_encrypted"), underDefaultKey(kOld));
  EXPECT_NE(slurp(rsaPem()).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  EXPECT_LE(slurp(rsaPem()).size(), 4096u);
  // No staging directory or temporary file is left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
    EXPECT_EQ(e.path().filename().string().rfind(".kestcipher", 0), std::string::npos) << e.path();
  }

  const std::string der = publicKeyDer();
  ASSERT_FALSE(der.empty());
  expectLibraryLoads(root(), kOld, der);

  const ToolResult check = tool({"check", root()});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("2048 bits"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find(sha256Fingerprint(der)), std::string::npos) << check.out;
  EXPECT_NE(r.out.find(sha256Fingerprint(der)), std::string::npos) << r.out;
}

TEST_F(InitTest, InitGeneratesAPassphraseAndTheDefaultBits) {
  const ToolResult r = tool({"init", root()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string passphrase =
      KestAESCipher::decrypt(iniValue(slurp(cryptoCfg()), "cryptopassphrase_encrypted"));
  EXPECT_GE(passphrase.size(), 32u);
  EXPECT_EQ(r.all().find(passphrase), std::string::npos);
  EXPECT_NE(tool({"check", root()}).out.find("3072 bits"), std::string::npos);

  const ToolResult other = toolWithoutRoot({"init", at("other")});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_NE(slurp(at("other") + "/etc/conf/crypto.cfg"), slurp(cryptoCfg()));
}

TEST_F(InitTest, InitRefusesToReplaceAnyExistingFileWithoutForce) {
  const std::vector<std::string> files = {cryptoCfg(), rsaCfg(), rsaPem()};
  for (const std::string& file : files) {
    std::filesystem::remove_all(root());
    makeDirectories();
    writeFile(file, "kept\n");
    chmod(file.c_str(), 0640);

    const ToolResult r = init(kOld);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestcipher: " + file + ": exists (use --force to replace it)\n");
    EXPECT_EQ(slurp(file), "kept\n");
    for (const std::string& other : files) {
      if (other != file) {
        EXPECT_FALSE(std::filesystem::exists(other)) << other;
      }
    }

    const ToolResult forced = init(kOld, {"--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The replaced file keeps its mode, and the new ones take it (never open to others).
    for (const std::string& any : files) {
      EXPECT_EQ(modeOf(any), 0640) << any;
    }
    expectLibraryLoads(root(), kOld, publicKeyDer());
  }
}

// Every kept file takes its number from one counter: init --force with an unchanged passphrase
// keeps each replaced crypto.cfg and RSA key under a number of its own, run after run.
TEST_F(InitTest, InitForceKeepsEachReplacementUnderANumberOfItsOwn) {
  freshInstallation(kOld);
  std::vector<std::string> pems = {slurp(rsaDir() + "/rsakey.pem")};
  for (int run = 1; run <= 3; ++run) {
    const ToolResult r = init(kOld, {"--force"});
    ASSERT_EQ(r.status, 0) << "run " << run << "\n" << r.err;
    pems.push_back(slurp(rsaDir() + "/rsakey.pem"));
  }
  EXPECT_EQ(generationCount(), 3);
  for (int n = 1; n <= 3; ++n) {
    const std::string suffix = ".previous." + std::to_string(n);
    EXPECT_EQ(slurp(rsaDir() + "/rsakey.pem" + suffix), pems[n - 1]) << n;
    EXPECT_TRUE(fs::exists(rsaDir() + "/rsakey.cfg" + suffix)) << n;
    EXPECT_EQ(dynamicPassphrase({kOld}, "previous:" + std::to_string(n)), kOld) << n;
  }
}

// --- where it writes ---

// init never makes ROOT's parents: it refuses up front, naming the parent, and leaves nothing,
// every time; once the parent is there (one the service user can pass through) --if-missing
// converges.
TEST_F(InitTest, InitRefusesAMissingParentUpFrontAndConverges) {
  const std::string parent = at("new1");
  const std::string where = parent + "/kest";
  for (const char* extra : {"", "--if-missing"}) {
    std::vector<std::string> args;
    if (*extra != '\0') args.push_back(extra);
    const ToolResult r = initAt(where, "", args);
    EXPECT_EQ(r.status, 1) << extra;
    EXPECT_TRUE(has(r.err, "its parent " + parent + ": No such file")) << r.err;
    EXPECT_TRUE(has(r.err, "nothing was made")) << r.err;
    EXPECT_FALSE(fs::exists(parent)) << extra;
  }
  if (geteuid() != 0) return;
  ServiceUser svc({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_TRUE(fs::create_directory(parent));
  ASSERT_EQ(chmod(parent.c_str(), 0700), 0);
  const ToolResult shut = initAt(where, "", {"--owner", svc.owner(), "--if-missing"});
  EXPECT_EQ(shut.status, 1);
  EXPECT_TRUE(has(shut.err, "cannot pass through " + parent + " (owner root:root, mode 0700)"))
      << shut.err;
  EXPECT_FALSE(fs::exists(where));
  ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
  for (int run = 0; run < 2; ++run) {
    const ToolResult r = initAt(where, "", {"--owner", svc.owner(), "--if-missing"});
    EXPECT_EQ(r.status, 0) << run << ": " << r.err;
  }
  EXPECT_EQ(run(kestcipher({"check", where}).as(svc)).status, 0);
}

// An init that fails after making directories (mkdirat failing at each of the installation's
// directories and of its staging tree) removes what it made: the next run starts from nothing,
// and succeeds once nothing fails.
TEST_F(InitTest, AFailedInitLeavesNoDirectoriesBehind) {
  const char* strace = "/usr/bin/strace";
  if (access(strace, X_OK) != 0) GTEST_SKIP() << "strace is missing (scripts/install-deps.sh)";
  for (int n = 2; n <= 9; ++n) {
    const ToolResult r = run(kestcipher({"init", root(), "--bits", "2048"})
                                 .under({strace, "-f", "-o", "/dev/null", "-e",
                                         "inject=mkdirat:error=ENOSPC:when=" + std::to_string(n)}));
    EXPECT_EQ(r.status, 1) << n << ": " << r.err;
    EXPECT_FALSE(fs::exists(root())) << "mkdirat " << n << " failing left " << root();
  }
  EXPECT_EQ(init().status, 0);
}

// --- --if-missing ---

// init --if-missing: a sound installation is left alone (exit 0), an empty root gets one, and
// one that is there but not sound is refused without a change.
TEST_F(InitTest, InitIfMissingIsIdempotent) {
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

// --if-missing --owner on a sound installation owned by someone else is owner drift: exit 1
// with the chown that repairs it, nothing changed.
TEST_F(InitTest, IfMissingReportsOwnerDrift) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser other({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && other.ok()) << svc.error() << other.error();
  ASSERT_EQ(init("", {"--owner", svc.owner()}).status, 0);
  // ROOT itself is the service's: the other user may pass, so drift is what is reported.
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  const std::string before = slurp(cryptoCfg());
  const ToolResult drift = init("", {"--owner", other.owner(), "--if-missing"});
  EXPECT_EQ(drift.status, 1) << drift.out;
  EXPECT_TRUE(has(drift.err, "not owned as --owner " + other.owner())) << drift.err;
  EXPECT_TRUE(has(drift.err, root() + "/etc is " + svc.owner())) << drift.err;
  EXPECT_TRUE(has(drift.err, "chown -R " + other.owner() + " " + root() + "/etc")) << drift.err;
  EXPECT_EQ(slurp(cryptoCfg()), before);
  struct stat st {};
  ASSERT_EQ(stat(cryptoCfg().c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
  EXPECT_EQ(init("", {"--owner", svc.owner(), "--if-missing"}).status, 0);
}

// init --if-missing --owner exits 0 only when check would: over a tree the service cannot
// enter it refuses (first the chown of etc, then ROOT it cannot pass through), and it
// converges once both are fixed.
TEST_F(InitTest, IfMissingIsSoundForTheNamedOwner) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_EQ(init().status, 0);
  ASSERT_EQ(std::system(("chown -R root:root " + root()).c_str()), 0);
  ASSERT_EQ(chmod(root().c_str(), 0750), 0);
  const std::vector<std::string> ifMissing = {"--owner", svc.owner(), "--if-missing"};
  const ToolResult drift = init("", ifMissing);
  EXPECT_EQ(drift.status, 1) << drift.all();
  EXPECT_TRUE(has(drift.err, "chown -R " + svc.owner() + " " + root() + "/etc")) << drift.err;
  ASSERT_EQ(std::system(("chown -R " + svc.owner() + " " + root() + "/etc").c_str()), 0);
  const ToolResult blocked = init("", ifMissing);
  EXPECT_EQ(blocked.status, 1) << blocked.all();
  EXPECT_TRUE(has(blocked.err, "cannot pass through " + root())) << blocked.err;
  EXPECT_EQ(toolWithoutRoot({"check", root()}).status, 1);
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  EXPECT_EQ(init("", ifMissing).status, 0);
  EXPECT_EQ(toolWithoutRoot({"check", root()}).status, 0);
}

// --- advice ---

// The command in backquotes that a message ends with, or "".
std::string adviceIn(const std::string& message) {
  const auto end = message.rfind('`');
  if (end == std::string::npos || end == 0) return "";
  const auto begin = message.rfind('`', end - 1);
  return begin == std::string::npos ? "" : message.substr(begin + 1, end - begin - 1);
}

// Each repair init prints is a command that, run as printed, makes the same init succeed (or,
// for a warning, leaves no warning): owner drift whose new owner could not pass through ROOT
// (init made ROOT the old owner's; root owns it), a parent the owner cannot pass through (by
// its mode, or by an ACL entry the mask takes away, refused up front with that reason), and a
// parent another user may change (a warning: that user could replace ROOT).
TEST_F(InitTest, EachRepairInitPrintsMakesTheSameInitSucceed) {
  KEST_SKIP_UNLESS_ROOT();
  const bool acl = access("/usr/bin/setfacl", X_OK) == 0;
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser other({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && other.ok()) << svc.error() << other.error();
  const std::string parent = at("apps");
  const std::string where = parent + "/kest";
  auto sh = [](const std::string& command) { return std::system(command.c_str()); };
  const std::vector<std::string> asSvc = {"--owner", svc.owner(), "--if-missing"};
  const std::vector<std::string> asOther = {"--owner", other.owner(), "--if-missing"};
  struct Case {
    const char* name;
    std::string setup;               // run on a fresh parent (root:root 0755) after `first`, if any
    std::vector<std::string> first;  // the init that makes the tree, if any
    std::vector<std::string> args;   // the init whose advice is run
    bool needsAcl;
    int status;
    std::string says;
  } cases[] = {
      {"owner drift, ROOT the old owner's (0750)", "", asSvc, asOther, false, 1,
       "not owned as --owner " + other.owner()},
      {"owner drift, ROOT root:root 0750",
       "chown -R root:root " + where + " && chmod 0750 " + where,
       {"--if-missing"},
       asSvc,
       false,
       1,
       "not owned as --owner " + svc.owner()},
      {"a parent the owner cannot pass through",
       "chmod 0700 " + parent,
       {},
       asSvc,
       false,
       1,
       "cannot pass through " + parent + " (owner root:root, mode 0700)"},
      {"a parent whose mask takes the owner's entry away",
       "chmod 0700 " + parent + " && setfacl -m u:" + svc.name() + ":x,m::--- " + parent,
       {},
       asSvc,
       true,
       1,
       "the ACL's mask takes that away"},
      {"a parent another user owns",
       "chown " + other.name() + " " + parent,
       {},
       asSvc,
       false,
       0,
       "warning: " + parent + " may be changed by its owner, user " + other.name()},
  };
  for (const Case& c : cases) {
    if (c.needsAcl && !acl) continue;
    fs::remove_all(parent);
    ASSERT_TRUE(fs::create_directory(parent));
    ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
    if (!c.first.empty()) {
      ASSERT_EQ(initAt(where, "", c.first).status, 0) << c.name;
    }
    if (!c.setup.empty()) {
      ASSERT_EQ(sh(c.setup), 0) << c.name << ": " << c.setup;
    }
    const ToolResult r = initAt(where, "", c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.all();
    EXPECT_TRUE(has(r.err, c.says)) << c.name << "\n" << r.err;
    const std::string advice = adviceIn(r.err);
    ASSERT_FALSE(advice.empty()) << c.name << ": no advice in\n" << r.err;
    EXPECT_EQ(sh(advice), 0) << c.name << ": " << advice;
    const ToolResult again = initAt(where, "", c.args);
    EXPECT_EQ(again.status, 0) << c.name << ": after `" << advice << "`\n" << again.all();
    EXPECT_FALSE(has(again.err, "warning")) << c.name << ": after `" << advice << "`\n"
                                            << again.err;
    EXPECT_EQ(toolWithoutRoot({"check", where}).status, 0) << c.name;
  }
}

// --owner takes numeric ids as chown does; an unknown user or group is a usage error that says
// what it takes.
TEST_F(InitTest, OwnerTakesNumericIds) {
  const ToolResult unknown = init("", {"--owner", "no-such-user-kest"});
  EXPECT_EQ(unknown.status, 2) << unknown.all();
  EXPECT_TRUE(has(unknown.err, "no such user (a user name or a numeric uid)")) << unknown.err;
  EXPECT_FALSE(fs::exists(root()));
  const std::string ids = std::to_string(geteuid()) + ":" + std::to_string(getegid());
  const ToolResult numeric = init("", {"--owner", ids});
  ASSERT_EQ(numeric.status, 0) << numeric.all();
  struct stat st {};
  ASSERT_EQ(stat(cryptoCfg().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, getegid());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(init("", {"--owner", ids, "--if-missing"}).status, 0);
}

}  // namespace
}  // namespace kest_test
