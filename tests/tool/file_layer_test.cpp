// SPDX-License-Identifier: Apache-2.0
// The tool's file layer as an adversary meets it: --output into another user's file, into a
// file with a second hard link, to "-"; recrypt --ini of a directory, of a hard-linked file, of
// a file with an ACL, of a root:daemon file, in a directory with a default ACL, of a file with
// attributes its replacer cannot see or set, of a file another process appends to, edits in
// place or renames over meanwhile, and by a second recrypt at once; a failing fsync at each of
// the calls a run makes; a kill while a new file is written, and the rerun after a kill between
// link and rename.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/service_user.h"
#include "tool/rotation_fixture.h"

namespace kest_test {
namespace {

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kValueFile[] = "app/values.cfg";

class FileLayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tree_ = new RotationTree(); }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override {
    dir_ = tree_->path("app");
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    writeValues();
  }

  // An INI file whose three values are under previous:1, so that recrypt --from previous:1
  // rewrites it.
  static std::string valuesText(const std::string& under) {
    IniFileBuilder b(kValueFile, "\n");
    b.section("svc")
        .value("password", under, "first secret")
        .value("token", under, "second secret")
        .value("other", under, "third secret");
    return b.text();
  }
  void writeValues(const std::string& under = "previous:1") const {
    writeFile(tree_->path(kValueFile), valuesText(under));
  }

  // recrypt --ini of `file` from `from` to `to` (the other direction when swapped), under an
  // optional command prefix (strace ...).
  static ToolResult recrypt(const std::string& file, std::vector<std::string> prefix = {},
                            const std::string& from = "previous:1",
                            const std::string& to = "dynamic") {
    return runPrefixed(tree_->launch({"recrypt", "--root", tree_->root(), "--from", from, "--to",
                                      to, "--ini", file}),
                       std::move(prefix));
  }
  static ToolResult runPrefixed(Launch l, std::vector<std::string> prefix) {
    if (!prefix.empty()) l.under(std::move(prefix));
    return run(l);
  }
  static ToolResult encryptTo(const std::string& target, std::vector<std::string> extra = {},
                              std::vector<std::string> prefix = {}) {
    std::vector<std::string> args = {"encrypt", "--key", "default", "--output", target};
    args.insert(args.end(), extra.begin(), extra.end());
    return runPrefixed(kestcipher(args).withInput("one\ntwo\n"), std::move(prefix));
  }
  std::vector<std::string> entries() const { return entriesOf(dir_); }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }
  // How many calls of `syscall` the command makes (strace -c counts them).
  static int callsOf(const std::string& syscall,
                     const std::function<ToolResult(std::vector<std::string>)>& run) {
    const std::string log = tree_->scratch() + "/calls.log";
    const ToolResult r = run({kStrace, "-f", "-qq", "-o", log, "-e", "trace=" + syscall});
    EXPECT_EQ(r.status, 0) << r.all();
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(syscall + "(") != std::string::npos) ++n;
    }
    return n;
  }

  static RotationTree* tree_;
  std::string dir_;
};

RotationTree* FileLayerTest::tree_ = nullptr;

// strace holding the tool's first fsync (of its new file, written once the old one is read) for a
// second, tracing fsync to log.
std::vector<std::string> holdingTheFirstFlush(const std::string& log) {
  std::filesystem::remove(log);
  return {kStrace,       "-f", "-qq",
          "-o",          log,  "-e",
          "trace=fsync", "-e", "inject=fsync:delay_enter=1000000:when=1"};
}

// Returns once the traced tool is held in that fsync: strace writes the call's start on entry.
// (The tool is not dumpable, so its descriptors cannot be read in /proc by a user who is not
// root.)
void untilTheFlushIsHeld(const std::string& log) {
  for (int tries = 0; tries < 1000 && slurp(log).find("fsync(") == std::string::npos; ++tries) {
    ::usleep(5000);
  }
}

bool haveStrace() {
  return ::access(kStrace, X_OK) == 0;
}

// --- --output ---

// Another user's existing file (a 0666 file in that user's directory) keeps its owner when
// replaced, so that user would read the results: refused unless --output-owner-ok says so.
TEST_F(FileLayerTest, OutputIntoAnotherUsersFileIsRefusedUnlessAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user owns";
  ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  const std::string target = dir_ + "/planted.txt";
  writeFile(target, "planted\n");
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);

  ToolResult r = encryptTo(target);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_EQ(r.err, "kestcipher: " + target +
                       ": owned by user 65534, who could read what is written (refused: remove "
                       "it, or give --output-owner-ok to keep its owner)\n");
  EXPECT_EQ(slurp(target), "planted\n");

  r = encryptTo(target, {"--output-owner-ok"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(slurp(target), "planted\n");
  EXPECT_EQ(statOf(target).st_uid, 65534u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"planted.txt", "values.cfg"}));
}

// "--output -" is standard output: no file named "-" appears where the tool runs.
TEST_F(FileLayerTest, OutputDashIsStandardOutput) {
  Launch l = kestcipher({"encrypt", "--key", "default", "--output", "-"}).withInput("one\n");
  l.cwd = dir_;
  const ToolResult r = run(l);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, KestAESCipher::encrypt("one") + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/-"));
}

// --- refusals of recrypt --ini and --output ---

// A hard link would keep the old content under its other name; a directory is not an INI file.
TEST_F(FileLayerTest, AHardLinkedFileOrADirectoryIsRefusedAndLeftAsItWas) {
  const std::string file = tree_->path(kValueFile);
  const std::string other = dir_ + "/second-name.cfg";
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  const std::string before = slurp(file);
  ToolResult r = recrypt(file);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find(file + ": left unchanged: has 2 hard links"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(statOf(file).st_ino, statOf(other).st_ino);

  const std::string target = dir_ + "/out.txt";
  writeFile(target, "kept\n");
  ASSERT_EQ(::link(target.c_str(), (dir_ + "/out-too.txt").c_str()), 0);
  r = encryptTo(target);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find(target + ": has 2 hard links (refused"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(target), "kept\n");

  // The installation's own files likewise: rekey and init --force refuse before anything
  // changes (the other name would keep the old passphrase).
  const std::string crypto = tree_->root() + "/etc/conf/crypto.cfg";
  const std::string cryptoBefore = slurp(crypto);
  const std::string alias = tree_->scratch() + "/crypto-alias.cfg";
  const std::string fourth = tree_->secretFile("p4", "a fourth passphrase");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rekey", tree_->root(), "--passphrase-file", fourth},
        std::vector<std::string>{"init", tree_->root(), "--force", "--bits", "2048",
                                 "--passphrase-file", fourth}}) {
    ASSERT_EQ(::link(crypto.c_str(), alias.c_str()), 0);
    r = tree_->tool(args);
    ::unlink(alias.c_str());
    EXPECT_EQ(r.status, 1) << args[0] << ": " << r.all();
    EXPECT_NE(r.err.find(crypto + ": has 2 hard links (refused"), std::string::npos)
        << args[0] << ": " << r.err;
    EXPECT_EQ(slurp(crypto), cryptoBefore) << args[0];
  }

  r = recrypt(dir_);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find(dir_ +
                       ": left unchanged: a directory, not an INI file "
                       "(`kestcipher audit " +
                       dir_ + "` lists"),
            std::string::npos)
      << r.out;
}

// --- what a replacement keeps ---

// root:daemon 0640 replaced by root (recrypt --ini, --output, rekey) stays root:daemon 0640,
// and an ACL entry and user.* and security.* attributes survive (the service granted access by them
// keeps it; the group bits, which are the ACL mask, stay what they were).
TEST_F(FileLayerTest, AReplacedFileKeepsItsGroupModeAclAndAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file the daemon group";
  const std::string file = tree_->path(kValueFile);
  const std::string target = dir_ + "/out.txt";
  writeFile(target, "old\n");
  for (const std::string& f : {file, target}) {
    ASSERT_EQ(::chown(f.c_str(), 0, 1), 0);  // root:daemon
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  }
  const bool acl = ::access("/usr/bin/setfacl", X_OK) == 0;
  if (acl) {
    const std::string cmd = "/usr/bin/setfacl -m u:65534:r " + file + " " + target;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // security.* needs CAP_SYS_ADMIN, which a container may not grant: checked where it can be set.
  bool security = true;
  for (const std::string& f : {file, target}) {
    ASSERT_EQ(::setxattr(f.c_str(), "user.origin", "component", 9, 0), 0) << f;
    security = security && ::setxattr(f.c_str(), "security.kest", "label", 5, 0) == 0;
  }
  auto attr = [](const std::string& f, const char* name) {
    char buf[256];
    const ssize_t n = ::getxattr(f.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<std::size_t>(n));
  };
  std::vector<std::string> aclBefore;
  for (const std::string& f : {file, target})
    aclBefore.push_back(attr(f, "system.posix_acl_access"));
  const mode_t modeBefore = statOf(file).st_mode & 07777;

  const std::string before = slurp(file);
  ToolResult r = recrypt(file);
  ASSERT_EQ(r.status, 0) << r.all();
  ASSERT_NE(slurp(file), before);
  r = encryptTo(target);
  ASSERT_EQ(r.status, 0) << r.all();
  ASSERT_NE(slurp(target), "old\n");
  int i = 0;
  for (const std::string& f : {file, target}) {
    const struct stat st = statOf(f);
    EXPECT_EQ(st.st_uid, 0u) << f;
    EXPECT_EQ(st.st_gid, 1u) << f;
    EXPECT_EQ(st.st_mode & 07777, modeBefore) << f;
    EXPECT_EQ(attr(f, "user.origin"), "component") << f;
    if (security) {
      EXPECT_EQ(attr(f, "security.kest"), "label") << f;
    }
    EXPECT_EQ(attr(f, "system.posix_acl_access"), aclBefore[i++]) << f;
  }
  if (acl) {
    EXPECT_NE(aclBefore[0], "(none)");
  }

  // rekey, through its journal, keeps them on the installation's files as well.
  const std::string root = tree_->scratch() + "/acl-install";
  std::filesystem::remove_all(root);
  ASSERT_EQ(tree_
                ->tool({"init", root, "--bits", "2048", "--passphrase-file",
                        tree_->secretFile("acl-first", "an acl passphrase")})
                .status,
            0);
  const std::vector<std::string> installed = {root + "/etc/conf/crypto.cfg",
                                              root + "/etc/ssl/rsakey/rsakey.cfg"};
  for (const std::string& f : installed) {
    ASSERT_EQ(::chown(f.c_str(), 0, 1), 0);
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    ASSERT_EQ(::setxattr(f.c_str(), "user.origin", "installation", 12, 0), 0) << f;
    if (acl) {
      ASSERT_EQ(std::system(("/usr/bin/setfacl -m u:65534:r " + f).c_str()), 0);
    }
  }
  const std::string aclOfCrypto = attr(installed[0], "system.posix_acl_access");
  r = tree_->tool(
      {"rekey", root, "--passphrase-file", tree_->secretFile("acl-second", "another one")});
  ASSERT_EQ(r.status, 0) << r.all();
  for (const std::string& f : installed) {
    const struct stat st = statOf(f);
    EXPECT_EQ(st.st_gid, 1u) << f;
    EXPECT_EQ(st.st_mode & 07777, modeBefore) << f;
    EXPECT_EQ(attr(f, "user.origin"), "installation") << f;
    EXPECT_EQ(attr(f, "system.posix_acl_access"), aclOfCrypto) << f;
  }
}

// What a replacement keeps depends on who makes it. Root keeps trusted.* attributes (root alone
// can list them). A service user replacing its own file cannot see them, so they are lost; its
// user.* attributes stay. A security.* attribute it can read but not set (security.kest needs
// CAP_SYS_ADMIN) makes it refuse the file rather than drop the attribute.
TEST_F(FileLayerTest, WhatAReplacementKeepsDependsOnWhoReplacesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set trusted.* and to run as a service user";
  ServiceUser svc({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string dir = tree_->scratch() + "/svc-owned";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/app.cfg";
  const std::string passA = dir + "/a", passB = dir + "/b";
  writeFile(passA, "the service's first passphrase");
  writeFile(passB, "the service's second passphrase");
  writeFile(file, "[s]\npassword = " +
                      KestAESCipher::encryptEx("kept secret", "the service's first passphrase", 0) +
                      "\n");
  for (const std::string& p : {dir, file, passA, passB}) {
    ASSERT_EQ(::chown(p.c_str(), svc.uid(), svc.gid()), 0) << p;
  }
  auto attr = [&](const char* name) {
    char buf[64];
    const ssize_t n = ::lgetxattr(file.c_str(), name, buf, sizeof buf);
    return n < 0 ? std::string("(none)") : std::string(buf, static_cast<std::size_t>(n));
  };
  auto set = [&](const char* name, const std::string& value) {
    return ::lsetxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
  };
  // From A to B and back, as root or as the service user.
  bool forward = true;
  auto recryptAs = [&](bool asService) {
    const std::vector<std::string> args = {"recrypt",
                                           "--from",
                                           "passphrase",
                                           "--from-passphrase-file",
                                           forward ? passA : passB,
                                           "--to",
                                           "passphrase",
                                           "--to-passphrase-file",
                                           forward ? passB : passA,
                                           "--ini",
                                           file};
    Launch l = kestcipher(args);
    if (asService) l.as(svc);
    const ToolResult r = run(l);
    if (r.status == 0) forward = !forward;
    return r;
  };
  ASSERT_TRUE(set("user.origin", "component"));
  ASSERT_TRUE(set("trusted.kest", "root's label"));

  std::string before = slurp(file);
  ToolResult r = recryptAs(false);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(slurp(file), before);
  EXPECT_EQ(attr("trusted.kest"), "root's label") << "root keeps trusted.*";
  EXPECT_EQ(attr("user.origin"), "component");

  before = slurp(file);
  r = recryptAs(true);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(slurp(file), before);
  EXPECT_EQ(attr("trusted.kest"), "(none)") << "a service user cannot list trusted.*";
  EXPECT_EQ(attr("user.origin"), "component");

  if (!set("security.kest", "label")) GTEST_SKIP() << "security.* cannot be set here";
  before = slurp(file);
  r = recryptAs(true);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find(file + ": left unchanged: " + file +
                       ": cannot give the new file its extended attribute security.kest"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(attr("security.kest"), "label");
  EXPECT_EQ(entries(), std::vector<std::string>{"values.cfg"}) << "nothing left in " << dir_;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find("kestcipher"), std::string::npos) << e.path();
  }
}

// A directory whose default ACL names a user (setfacl -d -m u:65534:r) gives that user no way
// in: a file without an ACL replaced there (recrypt --ini, --output, rekey) or created there
// (init) has none afterwards, and no directory or file of a rekey's journal carries one.
TEST_F(FileLayerTest, AReplacementInheritsNoAclFromItsDirectory) {
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is not installed";
  auto setDefaultAcl = [](const std::string& dir) {
    return std::system(("/usr/bin/setfacl -d -m u:65534:r " + dir).c_str()) == 0;
  };
  // "" when path has no ACL entry of its own, else the attribute that has one.
  auto aclOf = [](const std::string& path) -> std::string {
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
      char buf[256];
      if (::lgetxattr(path.c_str(), name, buf, sizeof buf) >= 0) return name;
      EXPECT_EQ(errno, ENODATA) << path << " " << name;
    }
    return "";
  };
  const std::string file = tree_->path(kValueFile);
  const std::string target = dir_ + "/out.txt";
  writeFile(target, "old\n");
  ASSERT_TRUE(setDefaultAcl(dir_));
  ASSERT_EQ(aclOf(file), "");
  ToolResult r = recrypt(file);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(aclOf(file), "") << "recrypt --ini";
  for (const std::string& out : {target, dir_ + "/new-out.txt"}) {
    r = encryptTo(out);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(aclOf(out), "") << out;
  }

  // init into a root with a default ACL, then rekey with one on each of its directories.
  const std::string root = tree_->scratch() + "/inherit-install";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ASSERT_TRUE(setDefaultAcl(root));
  ASSERT_EQ(tree_
                ->tool({"init", root, "--bits", "2048", "--passphrase-file",
                        tree_->secretFile("inherit-first", "an inherited passphrase")})
                .status,
            0);
  const std::vector<std::string> dirs = {root + "/etc", root + "/etc/conf", root + "/etc/ssl",
                                         root + "/etc/ssl/rsakey"};
  auto expectNoAclBelow = [&](const std::string& top, const char* when) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      const std::string p = e.path().string();
      const bool setHere = std::find(dirs.begin(), dirs.end(), p) != dirs.end();
      if (!setHere) {
        EXPECT_EQ(aclOf(p), "") << when << " " << p;
      }
    }
  };
  expectNoAclBelow(root, "init");
  for (const std::string& d : dirs) ASSERT_TRUE(setDefaultAcl(d)) << d;
  const std::string second = tree_->secretFile("inherit-second", "a second passphrase");
  ASSERT_EQ(run(kestcipher({"rekey", root, "--passphrase-file", second})
                    .withRoot(root)
                    .interruptedAt("committed"))
                .status,
            75);
  ASSERT_TRUE(std::filesystem::is_directory(root + "/etc/.kestcipher-rekey"));
  expectNoAclBelow(root + "/etc/.kestcipher-rekey", "journal");
  r = tree_->tool({"rekey", root});
  ASSERT_EQ(r.status, 4) << r.all();
  expectNoAclBelow(root, "recovered rekey");
  r = tree_->tool({"rekey", root, "--passphrase-file", second});
  ASSERT_EQ(r.status, 0) << r.all();
  expectNoAclBelow(root, "rekey");
}

// --- other writers ---

// A writer that appends between the read and the rename: its line is never lost. One that
// takes the lock, as cooperating writers do (flock, then check the name is still the file
// locked), waits; one that does not is seen by the comparison right before the rename (an
// append while the new file is flushed, held there by strace) and the file is refused.
TEST_F(FileLayerTest, AnAppendBetweenReadAndRenameIsNeverLost) {
  const std::string file = tree_->path(kValueFile);
  if (haveStrace()) {
    writeValues();
    const std::string log = tree_->scratch() + "/held.log";
    const std::vector<std::string> held = holdingTheFirstFlush(log);
    std::fflush(nullptr);
    const pid_t appender = fork();
    if (appender == 0) {
      // Appends once the tool holds its new, unnamed file (after it read the old one), while
      // strace holds the flush of that file.
      untilTheFlushIsHeld(log);
      std::ofstream(file, std::ios::app) << "late = appended meanwhile\n";
      _exit(0);
    }
    const ToolResult r = recrypt(file, held);
    int status = 0;
    waitpid(appender, &status, 0);
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.out.find("changed while being rewritten"), std::string::npos) << r.out;
    EXPECT_NE(slurp(file).find("late = appended meanwhile"), std::string::npos);
  }

  // Cooperating appenders race 30 runs, alternating the direction so that each run rewrites.
  writeValues();
  const pid_t appender = fork();
  if (appender == 0) {
    for (int n = 0; n < 100000; ++n) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0) _exit(2);
      ::flock(fd, LOCK_EX);
      struct stat held {
      }, named{};
      if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 &&
          held.st_ino == named.st_ino) {
        const std::string line = "appended = " + std::to_string(n) + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
        ::close(fd);
        ::usleep(500);
        continue;
      }
      ::close(fd);
      --n;  // the file was replaced while waiting: append to the new one
    }
    _exit(0);
  }
  int failed = 0;
  for (int run = 0; run < 30; ++run) {
    const bool back = run % 2 == 1;
    const ToolResult r = back ? recrypt(file, {}, "dynamic", "previous:1") : recrypt(file);
    if (r.status != 0) ++failed;
  }
  ::kill(appender, SIGKILL);
  int status = 0;
  waitpid(appender, &status, 0);
  const std::string text = slurp(file);
  int last = -1;
  for (std::size_t at = text.find("appended = "); at != std::string::npos;
       at = text.find("appended = ", at + 1)) {
    const int n = std::stoi(text.substr(at + 11));
    EXPECT_EQ(n, last + 1) << "lost line(s) before " << n;
    last = n;
  }
  EXPECT_GT(last, 10);
  EXPECT_EQ(failed, 0);
}

// Writers that race the tool's rewrite, each started once the tool holds its new, unnamed file
// (it has read the old one) while strace holds that file's flush for a second: an edit in place
// of the same size whose mtime is then set back (touch -d) is still seen (the change time moved)
// and the file refused with the edit kept; a second recrypt --ini of the file waits for the
// first's lock and then reads the replaced file again, finding nothing left to re-encrypt,
// rather than failing.
TEST_F(FileLayerTest, AWriterDuringTheRewriteIsSeenAndASecondRecryptWaits) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string file = tree_->path(kValueFile);
  const std::string log = tree_->scratch() + "/held.log";
  auto onceTheNewFileIsHeld = [&log] { untilTheFlushIsHeld(log); };

  writeValues();
  std::vector<std::string> held = holdingTheFirstFlush(log);
  std::fflush(nullptr);
  const pid_t editor = fork();
  if (editor == 0) {
    onceTheNewFileIsHeld();
    struct stat before {};
    const int fd = ::open(file.c_str(), O_WRONLY);
    if (fd < 0 || ::fstat(fd, &before) != 0) _exit(2);
    if (::pwrite(fd, "[svd]", 5, 0) != 5) _exit(3);  // "[svc]" becomes "[svd]"
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    _exit(::futimens(fd, times) == 0 && ::close(fd) == 0 ? 0 : 4);
  }
  ToolResult r = recrypt(file, held);
  int status = 0;
  waitpid(editor, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("changed while being rewritten"), std::string::npos) << r.out;
  std::string edited = valuesText("previous:1");
  edited.replace(0, 5, "[svd]");
  EXPECT_EQ(slurp(file), edited);

  writeValues();
  held = holdingTheFirstFlush(log);
  std::fflush(nullptr);
  ToolResult second;
  std::thread secondRun([&] {
    onceTheNewFileIsHeld();
    second = recrypt(file);
  });
  r = recrypt(file, held);
  secondRun.join();
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("recrypt: 3 values re-encrypted in 1 of 1 file"), std::string::npos)
      << r.out;
  EXPECT_EQ(second.status, 0) << second.all();
  EXPECT_NE(second.out.find("recrypt: 0 values re-encrypted in 0 of 1 file; 0 files failed"),
            std::string::npos)
      << second.out;
  const std::string now = slurp(file);
  EXPECT_NE(now, valuesText("previous:1"));
  EXPECT_NE(now.find("[svc]"), std::string::npos);
}

// Another writer's rename in (as sed -i does) while the tool's own rename is held back by
// strace, after the tool compared the file: the swap finds the other file, swaps it back and
// refuses, and the edit is kept. Where the file system cannot swap (EINVAL injected), the file
// is still rewritten.
TEST_F(FileLayerTest, AFileRenamedInDuringTheSwapIsPutBackAndKept) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string file = tree_->path(kValueFile);
  const std::string edit = "[svc]\npassword = an edit renamed in meanwhile\n";
  auto temporaryIn = [this] {
    for (const std::string& e : entries()) {
      if (e.rfind(".kestcipher-tmp-", 0) == 0) return true;
    }
    return false;
  };
  for (int run = 0; run < 3; ++run) {
    writeValues();
    std::fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
      // Once the new file has its temporary name, the tool is at its rename, held there.
      for (int tries = 0; tries < 2000 && !temporaryIn(); ++tries) ::usleep(1000);
      writeFile(file + ".sed", edit);
      _exit(::rename((file + ".sed").c_str(), file.c_str()) == 0 ? 0 : 1);
    }
    const ToolResult r =
        recrypt(file, {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat,renameat2",
                       "-e", "inject=renameat,renameat2:delay_enter=500000:when=1"});
    int status = 0;
    waitpid(writer, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer never saw the tool's temporary";
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.out.find(file + ": left unchanged: " + file + ": changed while being rewritten"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(slurp(file), edit) << "run " << run;
    EXPECT_EQ(entries(), std::vector<std::string>{"values.cfg"});
  }

  writeValues();
  const ToolResult r = recrypt(
      file, {kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=renameat2:error=EINVAL"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(slurp(file), valuesText("previous:1"));
  EXPECT_EQ(entries(), std::vector<std::string>{"values.cfg"});
}

// --- failing flushes and kills ---

// EIO from each fsync a run makes in turn (recrypt --ini, --output, rekey through the journal,
// init): never exit 0. Before the commit the file is as it was and nothing speaks of a power
// loss; after it the new content is in place and the run says it may not survive one (or that
// its report was not flushed), recrypt counting the file as re-encrypted; a finished journal
// said to be removed is gone.
TEST_F(FileLayerTest, AFailingFsyncAtAnyCallIsNeverSuccess) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string file = tree_->path(kValueFile);
  const std::string target = dir_ + "/out.txt";
  // A rekey of an installation of its own, copied afresh for each run.
  const std::string base = tree_->scratch() + "/fsync-base", work = tree_->scratch() + "/fsync";
  const std::string passphrase = tree_->secretFile("fsync-pass", "a passphrase for the flushes");
  std::filesystem::remove_all(base);
  ASSERT_EQ(tree_
                ->tool({"init", base, "--bits", "2048", "--passphrase-file",
                        tree_->secretFile("fsync-first", "the first passphrase")})
                .status,
            0);
  struct Command {
    const char* name;
    std::function<ToolResult(std::vector<std::string>)> run;
    std::function<void()> reset;
    std::function<bool()> unchanged;
    int upTo = 0;  // when not 0, only the first upTo calls (the rest are another command's)
  } commands[] = {
      {"recrypt --ini", [&](std::vector<std::string> p) { return recrypt(file, std::move(p)); },
       [&] { writeValues(); }, [&] { return slurp(file) == valuesText("previous:1"); }},
      {"encrypt --output", [&](std::vector<std::string> p) { return encryptTo(target, {}, p); },
       [&] { writeFile(target, "old\n"); }, [&] { return slurp(target) == "old\n"; }},
      {"rekey",
       [&](std::vector<std::string> p) {
         return runPrefixed(
             kestcipher({"rekey", work, "--passphrase-file", passphrase}).withRoot(work),
             std::move(p));
       },
       [&] {
         std::filesystem::remove_all(work);
         std::filesystem::copy(base, work, std::filesystem::copy_options::recursive);
       },
       [&] {
         return slurp(work + "/etc/conf/crypto.cfg") == slurp(base + "/etc/conf/crypto.cfg");
       }},
      {"init",
       [&](std::vector<std::string> p) {
         return runPrefixed(
             kestcipher({"init", work, "--bits", "2048", "--passphrase-file", passphrase})
                 .withRoot(work),
             std::move(p));
       },
       [&] { std::filesystem::remove_all(work); }, [&] { return !std::filesystem::exists(work); },
       // The directories init makes (the root, etc): the journal's are rekey's.
       3},
  };
  for (const Command& c : commands) {
    c.reset();
    const int calls = callsOf("fsync", c.run);
    EXPECT_GE(calls, 2) << c.name;  // the new file and its directory
    for (int n = 1; n <= (c.upTo != 0 ? std::min(calls, c.upTo) : calls); ++n) {
      c.reset();
      const ToolResult r = c.run({kStrace, "-f", "-qq", "-o", "/dev/null", "-e",
                                  "inject=fsync:error=EIO:when=" + std::to_string(n)});
      EXPECT_EQ(r.status, 1) << c.name << " fsync " << n << " of " << calls << ": " << r.all();
      // After the commit: the directory's flush, or the report's on standard output (a file).
      // Before it, nothing is said to be changed.
      const bool unchanged = c.unchanged();
      if (!unchanged) {
        EXPECT_TRUE(r.all().find("may not survive a power loss") != std::string::npos ||
                    r.all().find("a power loss may undo it") != std::string::npos ||
                    r.all().find("standard output: cannot flush to disk") != std::string::npos)
            << c.name << " fsync " << n << ": " << r.all();
      } else {
        EXPECT_EQ(r.all().find("power loss"), std::string::npos)
            << c.name << " fsync " << n << ": " << r.all();
      }
      // A replaced file is counted as re-encrypted, not as failed.
      if (std::string(c.name) == "recrypt --ini" && !unchanged) {
        EXPECT_NE(r.out.find("recrypt: 3 values re-encrypted in 1 of 1 file; 0 files failed"),
                  std::string::npos)
            << "fsync " << n << ": " << r.out;
      }
      // A journal said to be removed is gone, with the secrets it held.
      if (r.all().find("was removed") != std::string::npos) {
        EXPECT_FALSE(std::filesystem::exists(work + "/etc/.kestcipher-rekey.done"))
            << c.name << " fsync " << n << ": " << r.all();
      }
      for (const std::string& e : entries()) {
        EXPECT_NE(e.rfind(".kestcipher", 0), 0u) << c.name << " fsync " << n << " left " << e;
      }
    }
  }
}

// A kill while the new file is written and flushed leaves nothing in the directory (the file
// has no name yet). A kill between its link to a temporary name and the rename leaves that name,
// which the next run removes.
TEST_F(FileLayerTest, AKilledRunLeavesNoTemporaryFileAfterTheRerun) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string file = tree_->path(kValueFile);
  const std::string target = dir_ + "/out.txt";
  writeFile(target, "old\n");
  const std::vector<std::string> killAtFsync = {
      kStrace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:signal=SIGKILL:when=1"};
  ToolResult r = recrypt(file, killAtFsync);
  EXPECT_NE(r.status, 0) << r.all();
  r = encryptTo(target, {}, killAtFsync);
  EXPECT_NE(r.status, 0) << r.all();
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.txt", "values.cfg"}));
  EXPECT_EQ(slurp(file), valuesText("previous:1"));

  r = recrypt(file, {kStrace, "-f", "-qq", "-o", "/dev/null", "-e",
                     "inject=renameat,rename,renameat2:signal=SIGKILL:when=1"});
  EXPECT_NE(r.status, 0) << r.all();
  EXPECT_EQ(entries().size(), 3u) << "the name linked before the rename";
  r = recrypt(file);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.txt", "values.cfg"}));
  EXPECT_NE(slurp(file), valuesText("previous:1"));

  r = encryptTo(target, {},
                {kStrace, "-f", "-qq", "-o", "/dev/null", "-e",
                 "inject=renameat,rename,renameat2:signal=SIGKILL:when=1"});
  EXPECT_NE(r.status, 0) << r.all();
  EXPECT_EQ(entries().size(), 3u) << "the name linked before the rename";
  EXPECT_EQ(slurp(target), "old\n");
  r = encryptTo(target);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.txt", "values.cfg"}));
}

// Where O_TMPFILE is refused (EOPNOTSUPP injected into that one openat), the new file is a named
// temporary: a complete run leaves nothing, a kill while it is flushed leaves the name, and the
// rerun removes it.
TEST_F(FileLayerTest, WithoutUnnamedFilesTheRerunRemovesTheNamedTemporary) {
  if (!haveStrace()) GTEST_SKIP() << "strace is not installed";
  const std::string target = dir_ + "/out.txt";
  writeFile(target, "old\n");
  // The index of the O_TMPFILE open among the openat calls of a run.
  const std::string log = tree_->scratch() + "/openat.log";
  ToolResult r = encryptTo(target, {}, {kStrace, "-qq", "-o", log, "-e", "trace=openat"});
  ASSERT_EQ(r.status, 0) << r.all();
  int index = 0, tmpfile = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("openat(") == std::string::npos) continue;
    ++index;
    if (line.find("O_TMPFILE") != std::string::npos) tmpfile = index;
  }
  ASSERT_GT(tmpfile, 0) << "no O_TMPFILE open in " << slurp(log);
  const std::string noTmpfile = "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(tmpfile);

  writeFile(target, "old\n");
  r = encryptTo(target, {}, {kStrace, "-qq", "-o", "/dev/null", "-e", noTmpfile});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(slurp(target),
            KestAESCipher::encrypt("one") + "\n" + KestAESCipher::encrypt("two") + "\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.txt", "values.cfg"}));

  writeFile(target, "old\n");
  r = encryptTo(target, {},
                {kStrace, "-qq", "-o", "/dev/null", "-e", noTmpfile, "-e",
                 "inject=fsync:signal=SIGKILL:when=1"});
  EXPECT_NE(r.status, 0) << r.all();
  EXPECT_EQ(entries().size(), 3u) << "the named temporary of the killed run";
  EXPECT_EQ(slurp(target), "old\n");
  r = encryptTo(target);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(entries(), (std::vector<std::string>{"out.txt", "values.cfg"}));
}

}  // namespace
}  // namespace kest_test
