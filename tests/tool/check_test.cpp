// SPDX-License-Identifier: Apache-2.0
// kestcipher check: each reason the dynamic key falls back to the default key, the cause of an
// RSA key that does not load, files open to others and directories others may write, the tree
// judged as its service user sees it (and by the systemd unit of docs/OPERATIONS.md), each fix
// fitting its problem and the fixes' table in docs/OPERATIONS.md, temporary files left behind,
// --json, and a report that cannot be written. Cases that need a throwaway user skip when not
// run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commands/check_fixes.h"
#include "support/doc_table.h"
#include "support/expected_keys.h"
#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/rsa_fixture.h"
#include "support/service_user.h"
#include "support/text.h"
#include "support/tool_launcher.h"
#include "tool/tool_expectations.h"

namespace kest_test {
namespace {

namespace fs = std::filesystem;

using CheckTest = InstallationTest;

using Row = std::pair<std::string, std::string>;  // what check found, the fix

// The rows of the docs/OPERATIONS.md table whose header is "| What `kestcipher check` found | Fix
// |".
std::set<Row> guideRows() {
  std::set<Row> rows;
  for (const DocRow& r : docTable(slurp(KEST_SOURCE_DIR "/docs/OPERATIONS.md"),
                                  "| What `kestcipher check` found | Fix |")) {
    EXPECT_EQ(r.size(), 2u) << r.front();
    if (r.size() == 2) rows.insert({r[0], r[1]});
  }
  return rows;
}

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
      "assert d['dynamic_key'] in ('derived', 'default', 'unread')\n"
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

// --- the dynamic key and the RSA key ---

// Trees the tool did not write: a PEM whose password rsakey.cfg holds under the default key,
// so that the RSA key loads exactly when the dynamic key falls back to the default key.
TEST_F(CheckTest, CheckNamesEachReasonForTheDefaultKey) {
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
      {"plain passphrase", std::string("[Crypto]\ncryptopassphrase = ") + kOld + "\n", false, true,
       0, "cryptopassphrase (stored in clear)"},
      {"password under another key", std::string("[Crypto]\ncryptopassphrase = ") + kOld + "\n",
       true, true, 1, "code 3"},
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
    const std::string password =
        c.passwordUnderDefaultKey ? underDefaultKey(m.password) : underPassphrase(kOld, m.password);
    writeFile(rsaCfg(), "[rsakey]\nprivateKeyPassword = " + password + "\n");
    writeFile(rsaPem(), m.pem);
    for (const std::string& f : {cryptoCfg(), rsaCfg(), rsaPem()}) {
      if (c.crypto != "UNREADABLE" && c.crypto != "DIR") chmod(f.c_str(), 0600);  // not open
    }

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

TEST_F(CheckTest, CheckReadsKestRootAndReportsOpenFilesAndRsaFailures) {
  ASSERT_EQ(init(kOld).status, 0);
  EXPECT_EQ(tool({"check"}).status, 0);  // KEST_ROOT

  chmod(cryptoCfg().c_str(), 0644);
  const ToolResult open = tool({"check"});
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.out.find("ERROR: " + cryptoCfg() + " is open to others: chmod o= " + cryptoCfg() +
                          " (mode 0644"),
            std::string::npos)
      << open.out;
  chmod(cryptoCfg().c_str(), 0600);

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
TEST_F(CheckTest, CheckPointsAtTheCauseOfAKeyThatDoesNotLoad) {
  struct Case {
    const char* name;
    std::string mentions;
  } cases[] = {
      {"foreign default key", "probably written by a build with another KEST_DEFAULT_KEY"},
      {"long pem", "bytes: the library reads only its first 4096"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root());
    ASSERT_EQ(init(kOld).status, 0);
    if (c.mentions.find("KEST_DEFAULT_KEY") != std::string::npos) {
      const unsigned char otherKey[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                          0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
      writeFile(cryptoCfg(), "[Crypto]\ncryptopassphrase_encrypted = " +
                                 expectedCipherText(otherKey, 16, kOld) + "\n");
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

// --- the service user ---

// The service user is the owner of the tree, not of whichever file breaks it: a root-owned
// rsakey.cfg the service cannot read makes root's check NOT sound, as the service's own check
// is, naming the file and its chown; check --json says who was loaded as and the result; --as
// names another user.
TEST_F(CheckTest, RootsCheckJudgesTheTreeAsItsServiceUser) {
  KEST_SKIP_UNLESS_ROOT();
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
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(has(unknown.err, "--as no-such-user-kest: no such user")) << unknown.err;
}

// Who the service user is: the owner of etc/conf even where ROOT is root's (check and rekey
// judge the tree as that user, with its own groups, not those of the root shell that runs
// them), and --owner's group counts for owner drift.
TEST_F(CheckTest, TheServiceUserIsTheOwnerOfEtcConfWithItsOwnGroups) {
  KEST_SKIP_UNLESS_ROOT();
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

// Access is judged as the kernel judges it, ACLs included: a named user an ACL lets read
// crypto.cfg or write a directory is warned about as others are, a service user an ACL lets in
// reads the file, and one an ACL entry shuts out does not, whatever the group bits say; the ACL
// of a directory the checking user may only pass through is seen as well.
TEST_F(CheckTest, CheckJudgesAccessWithTheAcls) {
  KEST_SKIP_UNLESS_ROOT();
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
  const std::string open = check("a reader through the ACL", 1);
  EXPECT_TRUE(has(open, cryptoCfg() + " is open to others (user " + other.name() +
                            ", through its ACL): setfacl -b " + cryptoCfg()))
      << open;
  ASSERT_EQ(setfacl("-b " + cryptoCfg()), 0);
  ASSERT_EQ(setfacl("-m u:" + other.name() + ":rwx " + conf()), 0);
  const std::string writable = check("a writer through the ACL", 1);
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

// Root reads every file; the service does not. check as root and rekey judge the installation
// as its owner reads it.
TEST_F(CheckTest, FilesTheOwnerCannotReadAreNotSound) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_EQ(init(kOld, {"--owner", svc.owner()}).status, 0);
  const std::string pem = rsaDir() + "/rsakey.pem";
  chmod(pem.c_str(), 0200);
  const ToolResult check = tool({"check", root()});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find(pem + " cannot be read by user " + svc.name()), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("loaded as user " + svc.name()), std::string::npos) << check.out;
  const std::string before = slurp(cryptoCfg());
  const ToolResult r = rekey(kNew);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not load"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(cryptoCfg()), before);

  // Group read by a group that is not the owner's is worth a warning; the owner's is not.
  chmod(pem.c_str(), 0640);
  EXPECT_EQ(tool({"check", root()}).out.find("open to"), std::string::npos);
  ASSERT_EQ(chown(cryptoCfg().c_str(), svc.uid(), 0), 0);
  const ToolResult foreign = tool({"check", root()});
  EXPECT_NE(foreign.out.find(cryptoCfg() + " is open to a group"), std::string::npos)
      << foreign.out;
}

// A directory of the installation that others, a foreign group or another user may write makes
// it unsound, named with the chmod or chown that closes it.
TEST_F(CheckTest, DirectoriesOthersMayWriteAreNamedWithTheirFix) {
  ASSERT_EQ(init().status, 0);
  for (const std::string& dir :
       {root(), root() + "/etc", conf(), root() + "/etc/ssl", root() + "/etc/ssl/rsakey"}) {
    struct stat before {};
    ASSERT_EQ(stat(dir.c_str(), &before), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const ToolResult r = toolWithoutRoot({"check", root()});
    EXPECT_EQ(r.status, 1) << dir << "\n" << r.out;
    EXPECT_TRUE(has(r.out, "ERROR: " + dir + " may be written by others: chmod o-w " + dir))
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

// The fixes of the findings of check --json, one per line (those that have one).
std::vector<std::string> jsonFixes(const ToolResult& r) {
  const std::string script =
      "import json, sys\n"
      "d = json.loads(sys.stdin.read())\n"
      "for f in d['findings']:\n"
      "    if f['fix'] and f['severity'] in ('WARNING', 'ERROR'): print(f['fix'])\n";
  const ToolResult parsed = run(program("/usr/bin/python3", {"-c", script}).withInput(r.out));
  EXPECT_EQ(parsed.status, 0) << parsed.all() << r.out;
  std::vector<std::string> fixes;
  std::istringstream in(parsed.out);
  for (std::string l; std::getline(in, l);) {
    // The fix for the public default key is about the build, not the tree.
    if (!has(l, "KEST_DEFAULT_KEY")) fixes.push_back(l);
  }
  return fixes;
}

// Who may read and change the installation, judged as the kernel judges it, each case with the
// status it gives and what check says, and the fix check prints: run as printed, it makes the
// same check sound (a warning's fix removes the warning). A file or directory of the
// installation a third user may change, and a crypto.cfg open to others, are not sound; a
// parent of ROOT another user may change is a warning; the group's bits deny a member that
// others' bits would let in; an ACL entry the mask takes away grants nothing; a directory the
// service may enter but not list is sound, as the library's own load is.
TEST_F(CheckTest, WhoMayReadAndChangeTheInstallationIsJudgedAsTheKernelDoes) {
  KEST_SKIP_UNLESS_ROOT();
  const bool acl = access("/usr/bin/setfacl", X_OK) == 0;
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser other({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && other.ok()) << svc.error() << other.error();
  const std::string parent = at("apps");
  const std::string where = parent + "/kest";
  const std::string conf = where + "/etc/conf";
  const std::string crypto = conf + "/crypto.cfg";
  const std::string ssl = where + "/etc/ssl";
  const std::string pem = ssl + "/rsakey/rsakey.pem";
  auto sh = [](const std::string& command) { return std::system(command.c_str()); };
  struct Case {
    const char* name;
    std::string setup;  // shell commands run on a fresh svc:svc tree (0750, 0640)
    bool needsAcl;
    int status;
    std::string says;
  } cases[] = {
      {"crypto.cfg owned by a third user, group svc, 0640", "chown " + other.name() + " " + crypto,
       false, 1,
       "ERROR: " + crypto + " may be changed by its owner, user " + other.name() + " (uid"},
      {"crypto.cfg open to others (0644)", "chmod 0644 " + crypto, false, 1,
       "ERROR: " + crypto + " is open to others: chmod o= " + crypto},
      {"crypto.cfg writable by another group",
       "chgrp " + other.name() + " " + crypto + " && chmod 0620 " + crypto, false, 1,
       crypto + " may be changed by the group " + other.name()},
      {"rsakey.pem open to others (encrypted under the dynamic key)", "chmod 0644 " + pem, false, 0,
       "WARNING: " + pem + " is open to others"},
      {"etc/conf writable by another group",
       "chgrp " + other.name() + " " + conf + " && chmod 0770 " + conf, false, 1,
       "ERROR: " + conf + " may be written by the group " + other.name()},
      {"ROOT's parent owned by a third user", "chown " + other.name() + " " + parent, false, 0,
       "WARNING: " + parent + " may be changed by its owner, user " + other.name()},
      {"ROOT's parent writable by others", "chmod 0777 " + parent, false, 0,
       "WARNING: " + parent + " may be changed by others"},
      {"the group denies what others allow (root:svc 0604)",
       "chown root:" + svc.name() + " " + crypto + " && chmod 0604 " + crypto, false, 1,
       crypto + " cannot be read by user " + svc.name()},
      {"a directory the service may enter but not list (root:root 0711)",
       "chown root:root " + ssl + " && chmod 0711 " + ssl, false, 0, "loads as user " + svc.name()},
      {"the mask takes away the service's entry",
       "chown root:root " + crypto + " && chmod 0600 " + crypto + " && setfacl -m u:" + svc.name() +
           ":r,m::--- " + crypto,
       true, 1, crypto + " cannot be read by user " + svc.name()},
      {"the mask takes away another user's read",
       "setfacl -m u:" + other.name() + ":r,m::--- " + crypto, true, 0,
       "loads as user " + svc.name()},
  };
  for (const Case& c : cases) {
    if (c.needsAcl && !acl) continue;
    fs::remove_all(parent);
    ASSERT_TRUE(fs::create_directory(parent));
    ASSERT_EQ(chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(initAt(where, "", {"--owner", svc.owner()}).status, 0) << c.name;
    ASSERT_EQ(sh(c.setup), 0) << c.name << ": " << c.setup;
    const ToolResult r = toolWithoutRoot({"check", where});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    EXPECT_TRUE(has(r.out, c.says)) << c.name << "\n" << r.out;
    if (c.status == 0 && !has(c.says, "WARNING")) {
      // Sound as it is: nothing to fix, and the service's own check agrees.
      EXPECT_FALSE(has(r.out, "ERROR") || has(r.out, "WARNING: /")) << c.name << "\n" << r.out;
      EXPECT_EQ(run(kestcipher({"check", where}).as(svc)).status, 0) << c.name;
      continue;
    }
    // The fixes as printed, then the same check.
    const std::vector<std::string> fixes = jsonFixes(toolWithoutRoot({"check", "--json", where}));
    EXPECT_FALSE(fixes.empty()) << c.name << "\n" << r.out;
    for (const std::string& fix : fixes) EXPECT_EQ(sh(fix), 0) << c.name << ": " << fix;
    const ToolResult fixed = toolWithoutRoot({"check", where});
    EXPECT_EQ(fixed.status, 0) << c.name << " after its fixes\n" << fixed.out;
    EXPECT_FALSE(has(fixed.out, "WARNING: /")) << c.name << " after its fixes\n" << fixed.out;
    EXPECT_FALSE(has(fixed.out, "ERROR")) << c.name << " after its fixes\n" << fixed.out;
  }
}

// A user who cannot read the tree (a monitoring agent) is told the key could not be read, not
// that it is the default key, and check fails; the service's own check of the same tree is
// sound.
TEST_F(CheckTest, AKeyTheCheckingUserCannotReadIsNotCalledTheDefaultKey) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ServiceUser agent({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok() && agent.ok()) << svc.error() << agent.error();
  ASSERT_EQ(init("", {"--owner", svc.owner()}).status, 0);
  const ToolResult r = run(kestcipher({"check", "--json", root()}).as(agent));
  EXPECT_EQ(r.status, 1) << r.out;
  expectJson(r,
             "assert d['dynamic_key'] == 'unread', d['dynamic_key']\n"
             "assert 'not known: crypto.cfg cannot be read by user' in ' '.join(d['warnings'])\n"
             "assert d['result'].startswith('not judged'), d['result']\n"
             "assert 'checked-as-other-user' in problems\n");
  const ToolResult text = run(kestcipher({"check", root()}).as(agent));
  EXPECT_FALSE(has(text.out, "falls back to the default key")) << text.out;
  EXPECT_EQ(run(kestcipher({"check", "--json", root()}).as(svc)).status, 0);
}

// docs/OPERATIONS.md's systemd unit, run as it would be: its ExecStartPre as its User= passes on a
// sound installation for that user and fails on one the user cannot read.
TEST_F(CheckTest, TheGuidesUnitChecksAsTheServiceUser) {
  KEST_SKIP_UNLESS_ROOT();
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

// --- fixes ---

// Each problem check finds is followed by its fix, once.
TEST_F(CheckTest, CheckPrintsTheFixOfEachProblem) {
  const ToolResult r = toolWithoutRoot({"check", at("missing")});
  EXPECT_EQ(r.status, 1);
  for (const char* fix : {"fix: run kestcipher init ROOT, or restore etc/conf/crypto.cfg",
                          "fix: restore etc/ssl/rsakey/rsakey.cfg with privateKeyPassword"}) {
    const auto at = r.out.find(fix);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(fix, at + 1), std::string::npos) << r.out;
  }
}

// Each fix fits the problem it follows: a user who is not the service user is told to run check
// as the service user (not that the tree's owner cannot enter it, nor to chmod a directory
// 0600), and a crypto.cfg the service cannot read is fixed with chown, not by a new key.
TEST_F(CheckTest, EachFixFitsTheProblemItFollows) {
  KEST_SKIP_UNLESS_ROOT();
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
TEST_F(CheckTest, FixesFollowTheOwnerAndModeThatCauseThem) {
  KEST_SKIP_UNLESS_ROOT();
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

TEST(CheckFixes, TheOperatorGuideTableIsTheToolsTable) {
  std::set<Row> tool;
  for (std::size_t i = 0; i < kestcipher::kProblemFixCount; ++i) {
    const kestcipher::ProblemFix& f = kestcipher::kProblemFixes[i];
    EXPECT_EQ(static_cast<std::size_t>(f.problem), i) << f.id << ": out of the enum's order";
    tool.insert({f.found, "`" + std::string(f.fix) + "`"});
  }
  const std::set<Row> guide = guideRows();
  ASSERT_FALSE(guide.empty()) << "no table of check's fixes in "
                              << "docs/OPERATIONS.md";
  for (const Row& r : tool) {
    EXPECT_TRUE(guide.count(r)) << "docs/OPERATIONS.md lacks the row: | " << r.first << " | "
                                << r.second << " |";
  }
  for (const Row& r : guide) {
    EXPECT_TRUE(tool.count(r)) << "the tool lacks docs/OPERATIONS.md's row: | " << r.first << " | "
                               << r.second << " |";
  }
}

// --- what is left behind, and the report ---

// Temporary files of a write cut short are reported by check and removed by the next run.
TEST_F(CheckTest, LeftTemporaryFilesAreReportedAndRemoved) {
  freshInstallation(kOld);
  const std::string tmp = conf() + "/.kestcipher-tmp-0123456789ab";
  writeFile(tmp, slurp(cryptoCfg()));
  const ToolResult check = tool({"check", root()});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find(conf() + " holds temporary files"), std::string::npos) << check.out;
  ASSERT_EQ(rekey(kNew).status, 0);
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(CheckTest, CheckJsonIsOneObjectWithEveryField) {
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
TEST_F(CheckTest, CheckJsonWithoutARootIsADocumentToo) {
  const ToolResult r = run(kestcipher({"check", "--json"}).withRoot(std::string()));
  EXPECT_EQ(r.status, 2) << r.err;
  expectJson(r,
             "assert d['root'] is None and 'no-root' in problems\n"
             "assert d['result'] == 'no installation root', d['result']\n");
  EXPECT_NE(r.err.find("no installation root"), std::string::npos) << r.err;
}

// Every finding that makes the installation unsound is an ERROR with its severity, in
// --json's findings and in its warnings, whatever step found it: a rsakey.pem that is not a
// key, a ROOT that is a file (named as such, not as a crypto.cfg to make regular), and no root
// at all (nothing loaded, so nothing failed to load as the service user).
TEST_F(CheckTest, EveryErrorIsAFindingWithItsSeverity) {
  struct Case {
    const char* name;
    std::function<std::string(CheckTest&)> setup;  // the root to check, "" for none
    int status;
    std::string checks;
  } cases[] = {
      {"rsakey.pem is not a key",
       [](CheckTest& t) {
         t.freshInstallation(kOld);
         writeFile(t.rsaPem(), "not a key\n");
         chmod(t.rsaPem().c_str(), 0600);
         return t.root();
       },
       1,
       "e = [f for f in d['findings'] if f['problem'] == 'rsa-key']\n"
       "assert e and all(f['severity'] == 'ERROR' and f['seen'] for f in e), d['findings']\n"
       "assert any('ERROR: ' + f['seen'] in d['warnings'] for f in e), d['warnings']\n"},
      {"ROOT is a file",
       [](CheckTest& t) {
         writeFile(t.at("plain-file"), "x\n");
         return t.at("plain-file");
       },
       1,
       "assert 'root-not-directory' in problems, problems\n"
       "assert 'crypto-cfg-unreadable' not in problems, problems\n"
       "assert any(f['severity'] == 'ERROR' and f['seen'].endswith('plain-file is not a "
       "directory') for f in d['findings']), d['findings']\n"},
      {"no root", [](CheckTest&) { return std::string(); }, 2,
       "assert d['service_user']['load'] == 'not-checked', d['service_user']\n"},
  };
  for (Case& c : cases) {
    const std::string where = c.setup(*this);
    std::vector<std::string> args = {"check", "--json"};
    if (!where.empty()) args.push_back(where);
    const ToolResult r = run(kestcipher(args).withRoot(std::string()));
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    expectJson(r, c.checks +
                      "for f in d['findings']:\n"
                      "    assert f['severity'] in ('WARNING', 'ERROR', 'INTERRUPTED'), f\n"
                      "    assert any(f[k] is not None for k in ('path', 'seen', 'fix')), f\n"
                      "    if f['severity'] != 'INTERRUPTED':\n"
                      "        assert any(w.endswith(f['seen']) for w in d['warnings']), f\n");
  }
  const ToolResult file = toolWithoutRoot({"check", at("plain-file")});
  EXPECT_TRUE(has(file.out, "fix: give the installation's root directory")) << file.out;
  EXPECT_FALSE(has(file.out, "make etc/conf/crypto.cfg a regular file")) << file.out;
}

// The build's public default key is fixed with a key file, as README says, never with the key
// on the command line (where it lands in CMakeCache.txt).
TEST(CheckFixes, ThePublicDefaultKeyIsFixedWithAKeyFile) {
  const kestcipher::ProblemFix& f = kestcipher::fixFor(kestcipher::Problem::kPublicDefaultKey);
  EXPECT_TRUE(has(f.fix, "-DKEST_DEFAULT_KEY_FILE=")) << f.fix;
  EXPECT_FALSE(has(f.fix, "-DKEST_DEFAULT_KEY=")) << f.fix;
}

// --as takes a user name or a numeric uid, as chown does; an unknown one is a usage error (exit
// 2, with the pointer to --help), and --json still prints its document.
TEST_F(CheckTest, AsTakesANameOrANumberAndAWrongOneIsAUsageError) {
  freshInstallation(kOld);
  const ToolResult unknown = tool({"check", root(), "--as", "no-such-user-kest"});
  EXPECT_EQ(unknown.status, 2) << unknown.all();
  EXPECT_TRUE(has(unknown.err, "--as no-such-user-kest: no such user")) << unknown.err;
  EXPECT_TRUE(has(unknown.err, "kestcipher check --help")) << unknown.err;
  const ToolResult json = tool({"check", "--json", root(), "--as", "no-such-user-kest"});
  EXPECT_EQ(json.status, 2) << json.all();
  expectJson(json,
             "assert d['result'] == 'usage error', d['result']\n"
             "assert any('no such user' in w for w in d['warnings']), d['warnings']\n");
  const ToolResult byNumber = tool({"check", root(), "--as", std::to_string(geteuid())});
  EXPECT_EQ(byNumber.status, 0) << byNumber.all();
  EXPECT_TRUE(has(byNumber.out, "--as")) << byNumber.out;
}

// check exits 1 when its report cannot be written.
TEST_F(CheckTest, CheckFailsWhenItsOutputCannotBeWritten) {
  freshInstallation(kOld);
  const ToolResult r = run(launch({"check", root()}).to(Sink::kDevFull));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kest_test
