// SPDX-License-Identifier: Apache-2.0
// kestcipher as an operator running a service-owned installation meets it: check judges the tree
// as the service user sees it and names fixes that fit, directories others may write, init that
// refuses up front and converges, owner drift, a running host across a rekey as the documents
// describe it, docs/OPERATIONS.md's systemd unit, the key check value of --version, and exit
// statuses that agree across commands. Cases that need a throwaway user skip when not run as root.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/openssl_reference.h"
#include "support/service_user.h"
#include "support/tool_launcher.h"

namespace kest_test {
namespace {

namespace fs = std::filesystem;

#define SKIP_UNLESS_ROOT()                                                              \
  if (geteuid() != 0) {                                                                 \
    GTEST_SKIP() << "needs root (a throwaway service user); CI runs the tests as root"; \
  }

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The fix lines of a check report.
std::string fixLines(const std::string& report) {
  std::istringstream in(report);
  std::string line;
  std::string fixes;
  while (std::getline(in, line)) {
    if (has(line, "fix: ")) fixes += line + "\n";
  }
  return fixes;
}

using OperatorTest = InstallationTest;

// The service user is the owner of the tree, not of whichever file breaks it: a root-owned
// rsakey.cfg the service cannot read makes root's check NOT sound, as the service's own check
// is, naming the file and its chown; check --json says who was loaded as and the result; --as
// names another user.
TEST_F(OperatorTest, RootsCheckJudgesTheTreeAsItsServiceUser) {
  SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_EQ(init("", {"--owner", svc.owner()}).status, 0);
  const ToolResult sound = toolWithoutRoot({"check", root()});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_TRUE(has(sound.out, "loads as user " + svc.name())) << sound.out;
  const ToolResult soundJson = toolWithoutRoot({"check", "--json", root()});
  EXPECT_TRUE(has(soundJson.out, "\"service_user\": {\"name\": \"" + svc.name() + "\""))
      << soundJson.out;
  EXPECT_TRUE(has(soundJson.out, "\"load\": \"loads\", \"problem\": null}")) << soundJson.out;

  ASSERT_EQ(chown(rsaCfg().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(rsaCfg().c_str(), 0600), 0);
  const ToolResult broken = toolWithoutRoot({"check", root()});
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_TRUE(has(broken.out, "NOT sound")) << broken.out;
  EXPECT_TRUE(has(broken.out, rsaCfg() + " cannot be read by user " + svc.name())) << broken.out;
  EXPECT_TRUE(has(broken.out, "chown " + svc.owner() + " " + rsaCfg())) << broken.out;
  EXPECT_EQ(run(kestcipher({"check", root()}).as(svc)).status,
            1);  // the service's own check agrees
  // rekey loads as the same service user, not as the owner of the file that is broken: it
  // refuses and changes nothing.
  const std::string before = slurp(cryptoCfg());
  const ToolResult rekey = toolWithoutRoot({"rekey", root()});
  EXPECT_EQ(rekey.status, 1) << rekey.all();
  EXPECT_TRUE(has(rekey.all(), svc.name())) << rekey.all();
  EXPECT_EQ(slurp(cryptoCfg()), before);
  const ToolResult brokenJson = toolWithoutRoot({"check", "--json", root()});
  EXPECT_EQ(brokenJson.status, 1);
  EXPECT_TRUE(has(brokenJson.out, "\"load\": \"fails\", \"problem\": \"the RSA key does not load"))
      << brokenJson.out;

  // A root-owned tree is sound for root; --as names the user it is for.
  const std::string mine = at("root-owned");
  ASSERT_EQ(initAt(mine).status, 0);
  EXPECT_EQ(toolWithoutRoot({"check", mine}).status, 0);
  const ToolResult as = toolWithoutRoot({"check", mine, "--as", svc.name()});
  EXPECT_EQ(as.status, 1) << as.out;
  EXPECT_TRUE(has(as.out, "cannot be entered by user " + svc.name())) << as.out;
  const ToolResult notRoot = run(kestcipher({"check", mine, "--as", "root"}).as(svc));
  EXPECT_EQ(notRoot.status, 1);
  EXPECT_TRUE(has(notRoot.err, "--as root: only root can load the installation as another user"))
      << notRoot.err;
  const ToolResult unknown = toolWithoutRoot({"check", mine, "--as", "no-such-user-kest"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(has(unknown.err, "--as no-such-user-kest: no such user")) << unknown.err;
}

// A directory of the installation that others, a foreign group or another user may write is
// warned about by name with the chmod or chown that closes it; the status stays that of the
// tree (warnings only).
TEST_F(OperatorTest, DirectoriesOthersMayWriteAreNamedWithTheirFix) {
  ASSERT_EQ(init().status, 0);
  for (const std::string& dir :
       {root(), root() + "/etc", conf(), root() + "/etc/ssl", root() + "/etc/ssl/rsakey"}) {
    struct stat before {};
    ASSERT_EQ(stat(dir.c_str(), &before), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const ToolResult r = toolWithoutRoot({"check", root()});
    EXPECT_EQ(r.status, 0) << dir << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "WARNING: " + dir + " may be written by others: chmod o-w " + dir))
        << r.out;
    EXPECT_TRUE(has(r.out, "fix: chmod o-w,g-w the directory")) << r.out;
    ASSERT_EQ(chmod(dir.c_str(), before.st_mode & 07777), 0);
  }
  EXPECT_FALSE(has(toolWithoutRoot({"check", root()}).out, "may be written")) << "positive control";
  if (geteuid() != 0) return;
  // As root (the service user of a root-owned tree): a group root is not in, another owner.
  const std::string ssl = root() + "/etc/ssl";
  ASSERT_EQ(chown(ssl.c_str(), 0, 1), 0);
  ASSERT_EQ(chmod(ssl.c_str(), 0770), 0);
  EXPECT_TRUE(has(toolWithoutRoot({"check", root()}).out, "may be written by the group ")) << ssl;
  ASSERT_EQ(chmod(ssl.c_str(), 0700), 0);
  ServiceUser other({KESTCIPHER_PATH});
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_EQ(std::system(("chown " + other.name() + " " + ssl).c_str()), 0);
  const ToolResult owned = toolWithoutRoot({"check", root()});
  EXPECT_TRUE(has(owned.out, ssl + " may be written by its owner, user " + other.name() + " (uid"))
      << owned.out;
  EXPECT_TRUE(has(owned.out, ": chown root:root " + ssl)) << owned.out;
}

// Each fix fits the problem it follows: a user who is not the service user is told to run check
// as the service user (not that the tree's owner cannot enter it, nor to chmod a directory
// 0600), and a crypto.cfg the service cannot read is fixed with chown, not by a new key.
TEST_F(OperatorTest, EachFixFitsTheProblemItFollows) {
  SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser other({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && other.ok()) << svc.error() << other.error();
  ASSERT_EQ(init("", {"--owner", svc.owner()}).status, 0);
  const ToolResult stranger = run(kestcipher({"check", root()}).as(other));
  EXPECT_EQ(stranger.status, 1) << stranger.out;
  EXPECT_TRUE(has(stranger.out, root() + " cannot be entered by user " + other.name() + " (uid"))
      << stranger.out;
  EXPECT_TRUE(has(stranger.out, "who runs this check")) << stranger.out;
  EXPECT_TRUE(has(stranger.out, "fix: run check as the service user")) << stranger.out;
  EXPECT_FALSE(has(stranger.out, "installation's owner, user " + other.name())) << stranger.out;
  EXPECT_FALSE(has(stranger.out, "chmod 0600")) << stranger.out;
  EXPECT_FALSE(has(fixLines(stranger.out), "restore")) << stranger.out;

  ASSERT_EQ(chown(cryptoCfg().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(cryptoCfg().c_str(), 0600), 0);
  const ToolResult unreadable = toolWithoutRoot({"check", root()});
  EXPECT_EQ(unreadable.status, 1) << unreadable.out;
  EXPECT_TRUE(has(unreadable.out, "chown " + svc.owner() + " " + cryptoCfg())) << unreadable.out;
  EXPECT_FALSE(has(fixLines(unreadable.out), "--force")) << unreadable.out;
}

// The fix names the cause: a chmod when the service user owns the entry already (a chown
// would change nothing), the group's bit for a second service that shares the tree through its
// group (a chown would lock the first out), the tree's chown when root owns it and check runs
// as the service user (as ExecStartPre does), and the key's own fix when the RSA key is broken
// whoever loads it (no permission is at fault then).
TEST_F(OperatorTest, FixesFollowTheOwnerAndModeThatCauseThem) {
  SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser second({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && second.ok()) << svc.error() << second.error();
  ASSERT_EQ(init("", {"--owner", svc.owner()}).status, 0);
  ASSERT_EQ(std::system(("chmod -R 600 " + root() + "/etc").c_str()), 0);
  const ToolResult modes = toolWithoutRoot({"check", root()});
  EXPECT_EQ(modes.status, 1) << modes.out;
  EXPECT_TRUE(has(modes.out, "mode 0600): chmod 0750 " + root() + "/etc\n")) << modes.out;
  EXPECT_FALSE(has(modes.out, "): chown")) << modes.out;
  ASSERT_EQ(std::system(("chmod -R u=rwX,g=rX " + root() + "/etc").c_str()), 0);
  ASSERT_EQ(toolWithoutRoot({"check", root()}).status, 0) << "positive control";

  // A second service in the first one's group reads the tree through the group.
  ASSERT_EQ(std::system(("usermod -aG " + svc.name() + " " + second.name()).c_str()), 0);
  EXPECT_EQ(toolWithoutRoot({"check", root(), "--as", second.name()}).status, 0);
  ASSERT_EQ(chmod(cryptoCfg().c_str(), 0600), 0);
  const ToolResult shared = toolWithoutRoot({"check", root(), "--as", second.name()});
  EXPECT_EQ(shared.status, 1) << shared.out;
  EXPECT_TRUE(has(shared.out, "): chmod g+r " + cryptoCfg() + "\n")) << shared.out;
  EXPECT_FALSE(has(shared.out, "chown " + second.owner())) << shared.out;
  ASSERT_EQ(chmod(cryptoCfg().c_str(), 0640), 0);

  // A broken key: root's own load fails as the service's does, and its fix is the key's.
  const std::string pem = root() + "/etc/ssl/rsakey/rsakey.pem";
  const std::string key = slurp(pem);
  ASSERT_EQ(truncate(pem.c_str(), 100), 0);
  const ToolResult broken = toolWithoutRoot({"check", root()});
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_TRUE(has(broken.out, "service load  ERROR")) << broken.out;
  EXPECT_TRUE(has(fixLines(broken.out), "an encrypted PKCS #8 key")) << broken.out;
  EXPECT_FALSE(has(fixLines(broken.out), "readable by the service user")) << broken.out;
  writeFile(pem, key);
  ASSERT_EQ(chown(pem.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(pem.c_str(), 0600), 0);
  const ToolResult unreadable = toolWithoutRoot({"check", root()});
  EXPECT_TRUE(has(fixLines(unreadable.out), "readable by the service user")) << unreadable.out;

  // README's unit runs check as the service user over a tree root owns.
  ASSERT_EQ(std::system(("chown -R root:root " + root()).c_str()), 0);
  const ToolResult asService = run(kestcipher({"check", root()}).as(svc));
  EXPECT_EQ(asService.status, 1) << asService.out;
  EXPECT_TRUE(has(asService.out, "who runs this check, and the installation belongs to root"))
      << asService.out;
  EXPECT_TRUE(has(asService.out, ": chown -R " + svc.owner() + " " + root() + "\n"))
      << asService.out;
  EXPECT_FALSE(has(asService.out, "run it as the service user")) << asService.out;
}

// Access is judged as the kernel judges it, ACLs included: a named user an ACL lets read
// crypto.cfg or write a directory is warned about as others are, a service user an ACL lets in
// reads the file, and one an ACL entry shuts out does not, whatever the group bits say; the ACL
// of a directory the checking user may only pass through is seen as well.
TEST_F(OperatorTest, CheckJudgesAccessWithTheAcls) {
  SKIP_UNLESS_ROOT();
  if (access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is missing (acl)";
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser other({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && other.ok()) << svc.error() << other.error();
  ASSERT_EQ(init("", {"--owner", svc.owner()}).status, 0);
  auto setfacl = [](const std::string& args) {
    return std::system(("/usr/bin/setfacl " + args).c_str());
  };
  auto check = [&](const char* what, int status) {
    const ToolResult r = toolWithoutRoot({"check", root()});
    EXPECT_EQ(r.status, status) << what << "\n" << r.out;
    return r.out;
  };
  EXPECT_FALSE(has(check("no ACL", 0), "open to")) << "positive control";
  ASSERT_EQ(setfacl("-m u:" + other.name() + ":rx " + root() + " " + root() + "/etc " + conf()), 0);
  ASSERT_EQ(setfacl("-m u:" + other.name() + ":r " + cryptoCfg()), 0);
  ASSERT_EQ(run(kestcipher({"decrypt", "--root", root(), "--key", "dynamic"}).as(other)).status, 0)
      << "the ACL does let the other user load the passphrase";
  const std::string open = check("a reader through the ACL", 0);
  EXPECT_TRUE(has(open, cryptoCfg() + " is open to others (user " + other.name() +
                            ", through its ACL): setfacl -b " + cryptoCfg()))
      << open;
  ASSERT_EQ(setfacl("-b " + cryptoCfg()), 0);
  ASSERT_EQ(setfacl("-m u:" + other.name() + ":rwx " + conf()), 0);
  const std::string writable = check("a writer through the ACL", 0);
  EXPECT_TRUE(has(writable, conf() + " may be written by user " + other.name() +
                                ", through its ACL: setfacl -b " + conf()))
      << writable;
  ASSERT_EQ(setfacl("-b " + root() + " " + root() + "/etc " + conf()), 0);
  // A directory the service user may pass through but not list is held by a descriptor that
  // cannot be read: its ACL is still seen, by the service user's own check too.
  const std::string ssl = root() + "/etc/ssl";
  ASSERT_EQ(chown(ssl.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(ssl.c_str(), 0711), 0);
  ASSERT_EQ(setfacl("-m u:" + other.name() + ":rwx " + ssl), 0);
  const std::string passOnly = run(kestcipher({"check", root()}).as(svc)).out;
  EXPECT_TRUE(has(passOnly, ssl + " may be written by user " + other.name() + ", through its ACL"))
      << passOnly;
  ASSERT_EQ(setfacl("-b " + ssl), 0);
  ASSERT_EQ(std::system(("chown " + svc.owner() + " " + ssl).c_str()), 0);
  ASSERT_EQ(chmod(ssl.c_str(), 0750), 0);

  // The service reads a root-owned 0600 file through a named entry: sound, as its own load.
  ASSERT_EQ(chown(cryptoCfg().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(cryptoCfg().c_str(), 0600), 0);
  ASSERT_EQ(setfacl("-m u:" + svc.name() + ":r " + cryptoCfg()), 0);
  const std::string granted = check("the service let in by the ACL", 0);
  EXPECT_FALSE(has(granted, "cannot be read")) << granted;
  EXPECT_EQ(run(kestcipher({"check", root()}).as(svc)).status, 0);
  // A named entry with no permission shuts the service out, though its group may read.
  ASSERT_EQ(setfacl("-b " + cryptoCfg()), 0);
  ASSERT_EQ(std::system(("chgrp " + svc.name() + " " + cryptoCfg()).c_str()), 0);
  ASSERT_EQ(chmod(cryptoCfg().c_str(), 0640), 0);
  ASSERT_EQ(setfacl("-m u:" + svc.name() + ":--- " + cryptoCfg()), 0);
  const std::string denied = check("the service shut out by the ACL", 1);
  EXPECT_TRUE(has(denied, cryptoCfg() + " cannot be read by user " + svc.name())) << denied;
  EXPECT_NE(run(kestcipher({"check", root()}).as(svc)).status, 0);
}

// Who the service user is: the owner of etc/conf even where ROOT is root's (check and rekey
// judge the tree as that user, with its own groups, not those of the root shell that runs
// them), and --owner's group counts for owner drift.
TEST_F(OperatorTest, TheServiceUserIsTheOwnerOfEtcConfWithItsOwnGroups) {
  SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser other({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && other.ok()) << svc.error() << other.error();
  ASSERT_EQ(init("", {"--owner", svc.owner()}).status, 0);
  ASSERT_EQ(chown(root().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(root().c_str(), 0755), 0);
  const ToolResult sound = toolWithoutRoot({"check", root()});
  EXPECT_EQ(sound.status, 0) << sound.out;
  EXPECT_TRUE(has(sound.out, "user " + svc.name() + " (uid")) << sound.out;
  EXPECT_TRUE(has(sound.out, "the owner of " + conf())) << sound.out;
  EXPECT_TRUE(has(sound.out, "loads as user " + svc.name())) << sound.out;
  // root:root 0640: the shell's group 0 would read it, the service cannot.
  gid_t groups[64];
  const int n = getgroups(64, groups);
  ASSERT_TRUE(std::find(groups, groups + std::max(n, 0), 0) != groups + std::max(n, 0) ||
              getegid() == 0);
  ASSERT_EQ(chown(rsaCfg().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(rsaCfg().c_str(), 0640), 0);
  const ToolResult shut = toolWithoutRoot({"check", root()});
  EXPECT_EQ(shut.status, 1) << shut.out;
  EXPECT_TRUE(has(shut.out, rsaCfg() + " cannot be read by user " + svc.name())) << shut.out;
  EXPECT_FALSE(has(shut.out, "loads as")) << shut.out;
  const std::string before = slurp(cryptoCfg());
  const ToolResult rekey = toolWithoutRoot({"rekey", root()});
  EXPECT_EQ(rekey.status, 1) << rekey.all();
  EXPECT_TRUE(has(rekey.err, svc.name())) << rekey.err;
  EXPECT_EQ(slurp(cryptoCfg()), before);
  ASSERT_EQ(std::system(("chown " + svc.owner() + " " + rsaCfg()).c_str()), 0);

  // The same user with another group is drift.
  const std::string withGroup = svc.name() + ":" + other.name();
  const ToolResult drift = init("", {"--owner", withGroup, "--if-missing"});
  EXPECT_EQ(drift.status, 1) << drift.all();
  EXPECT_TRUE(has(drift.err, "not owned as --owner " + withGroup)) << drift.err;
  EXPECT_EQ(init("", {"--owner", svc.owner(), "--if-missing"}).status, 0);
}

// init --if-missing --owner exits 0 only when check would: over a tree the service cannot
// enter it refuses (first the chown of etc, then ROOT it cannot pass through), and it
// converges once both are fixed.
TEST_F(OperatorTest, IfMissingIsSoundForTheNamedOwner) {
  SKIP_UNLESS_ROOT();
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

// recrypt --from previous by a user who cannot enter the root says so, naming the path.
TEST_F(OperatorTest, AKeptGenerationOutOfReachIsPermissionDenied) {
  SKIP_UNLESS_ROOT();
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

// init never makes ROOT's parents: it refuses up front, naming the parent, and leaves nothing,
// every time; once the parent is there (one the service user can pass through) --if-missing
// converges.
TEST_F(OperatorTest, InitRefusesAMissingParentUpFrontAndConverges) {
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
TEST_F(OperatorTest, AFailedInitLeavesNoDirectoriesBehind) {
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

// --if-missing --owner on a sound installation owned by someone else is owner drift: exit 1
// with the chown that repairs it, nothing changed.
TEST_F(OperatorTest, IfMissingReportsOwnerDrift) {
  SKIP_UNLESS_ROOT();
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

// What docs/OPERATIONS.md and the man page say of a running host across a rekey, and rekey's own
// text: it keeps the old dynamic key (re-encrypted values read as garbage, RSA still works) until
// it restarts, and a reload gives it the new key but makes RSA fail. Runs in a forked child: the
// library's state is once per process.
TEST_F(OperatorTest, ARunningHostKeepsTheOldKeyUntilItRestarts) {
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

// docs/OPERATIONS.md's systemd unit, run as it would be: its ExecStartPre as its User= passes on a
// sound installation for that user and fails on one the user cannot read.
TEST_F(OperatorTest, TheGuidesUnitChecksAsTheServiceUser) {
  SKIP_UNLESS_ROOT();
  const std::string guide = slurp(KEST_SOURCE_DIR "/docs/OPERATIONS.md");
  const std::regex block("```ini\n([^`]*ExecStartPre=[^`]*)```");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(guide, m, block))
      << "docs/OPERATIONS.md shows no unit with ExecStartPre=";
  const std::string unit = m[1];
  std::smatch user;
  std::smatch pre;
  ASSERT_TRUE(std::regex_search(unit, user, std::regex("\nUser=(\\S+)\n"))) << unit;
  ASSERT_TRUE(std::regex_search(unit, pre,
                                std::regex("ExecStartPre=/usr/bin/kestcipher (check "
                                           "%E/(\\S+))\n")))
      << unit;
  ServiceUser svc({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string etc = at("etc");  // %E of a system unit is /etc
  const std::string where = etc + "/" + pre[2].str();
  fs::create_directories(fs::path(where).parent_path());
  for (fs::path p = where; p.parent_path().string().size() > scratch().size();) {
    p = p.parent_path();
    chmod(p.c_str(), 0755);
  }
  ASSERT_EQ(initAt(where, "", {"--owner", svc.owner()}).status, 0) << user[1];
  EXPECT_EQ(run(kestcipher({"check", where}).as(svc)).status, 0);
  ASSERT_EQ(chown((where + "/etc/ssl/rsakey/rsakey.cfg").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((where + "/etc/ssl/rsakey/rsakey.cfg").c_str(), 0600), 0);
  EXPECT_NE(run(kestcipher({"check", where}).as(svc)).status, 0);
}

// -V is --version, and both name the default key by its key check value: the first 3 bytes of
// AES-128 of a zero block under it.
TEST_F(OperatorTest, VersionNamesTheDefaultKeyByItsCheckValue) {
  const std::vector<unsigned char> key = configuredDefaultKey();
  const std::vector<unsigned char> block = opensslEcbEncrypt(key.data(), 16, std::string(16, '\0'));
  std::string kcv = toHex(block.data(), 3);
  for (char& c : kcv) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const ToolResult longForm = toolWithoutRoot({"--version"});
  EXPECT_EQ(longForm.status, 0);
  EXPECT_TRUE(has(longForm.out, "default key check value: " + kcv + "\n")) << longForm.out;
  const ToolResult shortForm = toolWithoutRoot({"-V"});
  EXPECT_EQ(shortForm.status, 0) << shortForm.err;
  EXPECT_EQ(shortForm.out, longForm.out);
}

// One exit status for one kind of outcome, whichever command meets it.
TEST_F(OperatorTest, ExitStatusesAgreeAcrossCommands) {
  ASSERT_EQ(init().status, 0);
  const std::string ini = at("component.ini");
  writeFile(ini, "[db]\npassword = x\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"recrypt", "--root", root(), "--ini", ini, "--from", "previus", "--to", "dynamic"},
       2,
       "did you mean previous?"},
      {{"recrypt", "--root", root(), "--from", "previus", "--to", "dynamic"},
       2,
       "did you mean previous?"},
      {{"decrypt", "--root", root(), "--key", "previous:99999999999"}, 2, "--key: not a key name"},
      {{"decrypt", "--root", root(), "--key", "previous:abc"}, 2, "--key: not a key name"},
      {{"init"}, 2, "no installation root"},
      {{"init", at("new"), "--owner", "no-such-user-kest"},
       2,
       "--owner no-such-user-kest: no such"},
      {{"init", at("new"), "--owner", "root:no-such-group-kest"}, 2, "no such group"},
      {{"check"}, 2, "no installation root"},
      {{"rekey"}, 2, "no installation root"},
      {{"pubkey"}, 2, "no installation root"},
      {{"audit", ini}, 2, "no installation root"},
      {{"encrypt", "--key", "dynamic"}, 2, "no installation root"},
      {{"recrypt", "--from", "previous", "--to", "default"}, 2, "no installation root"},
      {{"encrypt", "--key", "dynamic", "--allow-default-key"}, 0, ""},
  };
  for (const Case& c : cases) {
    const ToolResult r = toolWithoutRoot(c.args, "v\n");
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.says)) << line << "\n" << r.err;
  }
  // Help and version that cannot be written are failures, as any report is.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "--help"}, {"--help"}, {"--version"}}) {
    const ToolResult r = run(kestcipher(args).to(Sink::kDevFull));
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_TRUE(has(r.err, "standard output: cannot write")) << args.front() << ": " << r.err;
  }
}

}  // namespace
}  // namespace kest_test
