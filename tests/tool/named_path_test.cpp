// SPDX-License-Identifier: Apache-2.0
// The paths an operator names outside ROOT, in the layout the docs recommend: root running the
// tool on files in a directory the service user owns. The service user plants a link above an
// output or INI file, a link or FIFO as the passphrase file, a readable file under an output's
// name, a link to a device as the values file; a reader holds a lock on an INI file; a name holds
// a C1 control; ROOT is named with "." or ".."; the tool is killed while its load check runs;
// check's loads of the library are traced, paused past their deadline and killed.
// Each plant runs as the service user (ServiceUser::runAs); cases that need one skip unless run
// as root, the rest run as anyone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/service_user.h"
#include "support/text.h"
#include "support/tool_launcher.h"

namespace kest_test {
namespace {

namespace fs = std::filesystem;

// How long a case may take before the tool is taken to hang (today's tool blocks on a FIFO).
const std::vector<std::string> kDeadline = {"/usr/bin/timeout", "-s", "KILL", "30"};

// The first process whose parent is `parent` (and, when uid >= 0, whose real uid is uid),
// looked for over about 5 s; -1 when none appears.
pid_t childOf(pid_t parent, long uid = -1) {
  for (int i = 0; i < 1000; ++i) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string status = slurp(e.path().string() + "/status");
      if (has(status, "\nPPid:\t" + std::to_string(parent) + "\n") &&
          (uid < 0 || has(status, "\nUid:\t" + std::to_string(uid) + "\t"))) {
        return std::stoi(pid);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Whether pid ends (is gone or a zombie) within about 2 s.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    if (status.empty() || has(status, "\nState:\tZ")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class NamedPathTest : public InstallationTest {
 protected:
  // A directory the service user owns (as /srv/app), in a scratch directory it may pass through.
  std::string serviceDir(const ServiceUser& svc) const {
    EXPECT_EQ(::chmod(scratch().c_str(), 0711), 0);
    const std::string app = at("app");
    fs::create_directories(app);
    EXPECT_EQ(::chown(app.c_str(), svc.uid(), svc.gid()), 0);
    EXPECT_EQ(::chmod(app.c_str(), 0755), 0);
    return app;
  }
  // Runs plant as the service user; true when it succeeded.
  static bool plant(const ServiceUser& svc, const std::function<bool()>& work) {
    return svc.runAs(work) == 0;
  }
  ToolResult timed(std::vector<std::string> args, const std::string& input = "") const {
    Launch l = launch(std::move(args)).withInput(input);
    l.prefix = kDeadline;
    return run(l);
  }
  // The installation root check is run on: as root a tree the service user owns, else the
  // caller's own.
  std::string checkedTree(const ServiceUser* svc) const {
    const std::string root = at("svc");
    const std::vector<std::string> owner = svc != nullptr
                                               ? std::vector<std::string>{"--owner", svc->owner()}
                                               : std::vector<std::string>{};
    EXPECT_EQ(initAt(root, "", owner).status, 0);
    return root;
  }
  std::string cipherOf(const std::string& plain) const {
    const ToolResult r = tool({"encrypt", "--key", "dynamic"}, plain + "\n");
    EXPECT_EQ(r.status, 0) << r.all();
    return r.out;
  }
};

// A link the service user planted above -o FILE or set's FILE is not followed: root writes
// nothing in the directory it points to (a stand-in for /etc/cron.d, another service's
// directory), and the refusal names the link and the user who could plant it. The ordinary case
// (FILE in a directory the service user owns, and a link root made to it) still works.
TEST_F(NamedPathTest, ALinkAboveAFileIsFollowedOnlyWhereNoOneElseCanChangeIt) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_EQ(init().status, 0);
  const std::string app = serviceDir(svc);
  const std::string cron = at("cron.d");
  const std::string other = at("other");
  fs::create_directories(cron);
  fs::create_directories(other);
  ASSERT_EQ(::chmod(cron.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0700), 0);
  writeFile(other + "/app.cfg", "[s]\nk = theirs\n");
  ASSERT_EQ(::chmod((other + "/app.cfg").c_str(), 0600), 0);
  ASSERT_TRUE(plant(svc, [&] {
    return ::symlink(cron.c_str(), (app + "/out").c_str()) == 0 &&
           ::symlink(other.c_str(), (app + "/conf.d").c_str()) == 0 &&
           ::symlink(conf().c_str(), (app + "/kd").c_str()) == 0 &&
           ::mkdir((app + "/conf").c_str(), 0755) == 0;
  }));
  writeFile(app + "/conf/app.cfg", "[s]\nk = old\n");
  ASSERT_EQ(::chown((app + "/conf/app.cfg").c_str(), svc.uid(), svc.gid()), 0);

  const std::string who = "which user " + svc.name() + " can change";
  ToolResult r = timed({"decrypt", "--key", "dynamic", "-o", app + "/out/jobs"},
                       cipherOf("* * * * * root job"));
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, app + "/out: a symbolic link in " + app + ", " + who)) << r.err;
  EXPECT_EQ(lineCount(r.err), 1) << r.err;
  EXPECT_TRUE(entriesOf(cron).empty());

  r = timed({"set", app + "/conf.d/app.cfg", "s", "k"}, "mine\n");
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, app + "/conf.d: a symbolic link in " + app + ", " + who)) << r.err;
  EXPECT_EQ(slurp(other + "/app.cfg"), "[s]\nk = theirs\n");

  // config:FILE through the user's link to root's own crypto.cfg.
  r = timed({"encrypt", "--key", "config:" + app + "/kd/crypto.cfg"}, "x\n");
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, app + "/kd: a symbolic link in " + app + ", " + who)) << r.err;

  r = timed({"set", app + "/conf/app.cfg", "s", "k"}, "new\n");
  EXPECT_EQ(r.status, 0) << r.all();
  const std::string trusted = at("etc-app");
  ASSERT_EQ(::symlink((app + "/conf").c_str(), trusted.c_str()), 0);
  r = timed({"set", trusted + "/app.cfg", "s", "k"}, "again\n");
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(attrsOf(app + "/conf/app.cfg").uid, svc.uid());
}

// --passphrase-file in the service user's directory: a link to a root-only file is refused (its
// first line would become the installation's passphrase), and a FIFO is refused at once instead
// of holding rekey, and its lock, for ever; init takes the same path.
TEST_F(NamedPathTest, APassphraseFileIsALinkOrAFifoOnlyWhereNoOneElseCouldPutIt) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_EQ(init().status, 0);
  const std::string before = slurp(cryptoCfg());
  const std::string app = serviceDir(svc);
  const std::string secret = secretFile("root-only", "root's own secret");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_TRUE(plant(svc, [&] {
    return ::symlink(secret.c_str(), (app + "/kest.pass").c_str()) == 0 &&
           ::mkfifo((app + "/kest.fifo").c_str(), 0644) == 0;
  }));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* refusal;
  };
  const Case cases[] = {
      {"rekey, link",
       {"rekey", root(), "--passphrase-file", app + "/kest.pass"},
       "a symbolic link"},
      {"rekey, FIFO",
       {"rekey", root(), "--passphrase-file", app + "/kest.fifo"},
       "not a regular file"},
      {"init, FIFO",
       {"init", at("new"), "--bits", "2048", "--passphrase-file", app + "/kest.fifo"},
       "not a regular file"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ToolResult r = timed(c.args);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.all();
    EXPECT_TRUE(has(r.err, c.refusal) && has(r.err, "user " + svc.name())) << c.what << r.err;
    EXPECT_LT(s, 20.0) << c.what;
  }
  EXPECT_EQ(slurp(cryptoCfg()), before);
  EXPECT_FALSE(fs::exists(at("new") + "/etc/conf/crypto.cfg"));
}

// decrypt -o over an existing file keeps that file's owner, group, mode and ACL: a file others
// may read (root:svc 0640 renamed to FILE's name by the service user, a group or ACL reader of
// the caller's own file) is refused unless --output-owner-ok asks to keep its readers; one only
// the caller may read is replaced.
TEST_F(NamedPathTest, PlaintextReplacesOnlyAFileNoOneElseMayRead) {
  ASSERT_EQ(init().status, 0);
  const std::string cipher = cipherOf("the plaintext");
  struct Case {
    const char* what;
    mode_t mode;
    const char* acl;  // setfacl -m argument, or nullptr
    bool refused;
  };
  const Case cases[] = {
      {"0600", 0600, nullptr, false},
      {"group readable", 0640, nullptr, true},
      {"world readable", 0604, nullptr, true},
      {"a reader by ACL", 0600, "u:65534:r", true},
  };
  for (const Case& c : cases) {
    const std::string file = at("out.txt");
    writeFile(file, "old\n");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.acl != nullptr) {
      if (::access("/usr/bin/setfacl", X_OK) != 0) continue;
      const std::string cmd = std::string("/usr/bin/setfacl -m ") + c.acl + " " + file;
      if (std::system(cmd.c_str()) != 0) continue;  // a file system without ACLs
    }
    const int modeBefore = modeOf(file) & 0777;  // with an ACL, the group bits show its mask
    ToolResult r = timed({"decrypt", "--key", "dynamic", "-o", file}, cipher);
    EXPECT_EQ(r.status, c.refused ? 1 : 0) << c.what << "\n" << r.all();
    EXPECT_EQ(slurp(file), c.refused ? "old\n" : "the plaintext\n") << c.what;
    if (c.refused) {
      EXPECT_TRUE(has(r.err, "may read it")) << r.err;
      r = timed({"decrypt", "--key", "dynamic", "-o", file, "--output-owner-ok"}, cipher);
      EXPECT_EQ(r.status, 0) << c.what << "\n" << r.all();
      EXPECT_EQ(slurp(file), "the plaintext\n") << c.what;
      EXPECT_EQ(modeOf(file) & 0777, modeBefore) << c.what;
    }
    fs::remove(file);
  }
  if (::geteuid() != 0) return;
  // As root: the service user renamed a root:svc 0640 file into its directory under FILE's name.
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string app = serviceDir(svc);
  const std::string managed = at("app/managed.conf");
  writeFile(managed, "root-managed\n");
  ASSERT_EQ(::chown(managed.c_str(), 0, svc.gid()), 0);
  ASSERT_EQ(::chmod(managed.c_str(), 0640), 0);
  ASSERT_TRUE(
      plant(svc, [&] { return ::rename(managed.c_str(), (app + "/plain.txt").c_str()) == 0; }));
  const ToolResult r = timed({"decrypt", "--key", "dynamic", "-o", app + "/plain.txt"}, cipher);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, "group " + svc.name())) << r.err;
  EXPECT_EQ(slurp(app + "/plain.txt"), "root-managed\n");
}

// A values FILE that is a device gives no line end: refused at the line limit, not read for
// ever; a link to one in the service user's directory is refused as a link.
TEST_F(NamedPathTest, ValueInputsHaveALineLimitAndRefuseLinksByTheRule) {
  ASSERT_EQ(init().status, 0);
  ToolResult r = timed({"encrypt", "--key", "dynamic", "/dev/zero"});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, "/dev/zero: a line longer than 16 MiB")) << r.err;
  if (::geteuid() != 0) return;
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string app = serviceDir(svc);
  ASSERT_TRUE(plant(svc, [&] { return ::symlink("/dev/zero", (app + "/values").c_str()) == 0; }));
  r = timed({"encrypt", "--key", "dynamic", app + "/values"});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, app + "/values: a symbolic link in " + app)) << r.err;
}

// "ROOT/." and "ROOT/etc/.." name ROOT: a link at ROOT is refused through them as it is without.
TEST_F(NamedPathTest, DotAndDotDotCannotHideALinkAtRoot) {
  ASSERT_EQ(init().status, 0);
  const std::string link = at("link");
  ASSERT_EQ(::symlink(root().c_str(), link.c_str()), 0);
  for (const std::string& named : {link, link + "/.", link + "/etc/..", link + "/./"}) {
    const ToolResult r = timed({"rekey", named, "--passphrase-file", passFile()});
    EXPECT_EQ(r.status, 1) << named << "\n" << r.all();
    EXPECT_TRUE(has(r.err, "symbolic link")) << named << "\n" << r.err;
  }
}

// A reader holding flock -s on an INI file: set and recrypt --ini say after a second what they
// wait for, and give up at --lock-wait with an error, the file unchanged.
TEST_F(NamedPathTest, AHeldLockIsNamedAndGivenUpOn) {
  ASSERT_EQ(init().status, 0);
  const std::string file = at("app.cfg");
  writeFile(file, "[s]\nk = old\n");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = timed({"set", file, "s", "k", "--lock-wait", "2"}, "new\n");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, file + ": waiting for the lock another process holds on it")) << r.err;
  EXPECT_TRUE(has(r.err, "held its lock for 2 s")) << r.err;
  EXPECT_GT(s, 1.5);
  EXPECT_LT(s, 15.0);
  EXPECT_EQ(slurp(file), "[s]\nk = old\n");
}

// C1 controls in a name (CSI as UTF-8, and as a lone byte) reach no terminal raw: audit's file
// names and rekey's ROOT are escaped as C0 controls are; other UTF-8 stays.
TEST_F(NamedPathTest, C1ControlsInNamesAreEscaped) {
  const std::string dir = at("tree");
  fs::create_directories(dir);
  const std::string name = dir +
                           "/\xc2\x9b"
                           "2J-\x9b-\xc5\x9b.cfg";
  writeFile(name, "[db]\npassword = clear\n");
  ASSERT_EQ(init().status, 0);
  ToolResult r = tool({"audit", dir});
  EXPECT_TRUE(has(r.out, "\\xC2\\x9B2J-\\x9B-\xc5\x9b.cfg")) << r.out;
  EXPECT_FALSE(has(r.all(), "\xc2\x9b")) << r.all();

  const std::string odd = at("r\xc2\x9bx");
  ASSERT_EQ(initAt(odd).status, 0);
  r = tool({"rekey", odd, "--passphrase-file", passFile()});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(has(r.out, "r\\xC2\\x9Bx")) << r.out;
  EXPECT_FALSE(has(r.all(), "\xc2\x9b")) << r.all();
}

// A check or init --if-missing killed while its load check runs leaves no child behind: the
// child, which runs as the installation's service user (for init --if-missing too, never as
// root), is given the parent-death signal after it dropped to that user and dies with the tool.
TEST_F(NamedPathTest, ALoadCheckRunsAsTheServiceUserAndDiesWithAKilledTool) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string root = at("svc");
  ASSERT_EQ(initAt(root, "", {"--owner", svc.owner()}).status, 0);
  const std::vector<std::vector<std::string>> commands = {
      {"check", root},
      {"init", root, "--if-missing", "--bits", "2048", "--passphrase-file", passFile()},
  };
  for (const std::vector<std::string>& args : commands) {
    Launch call = kestcipher(args).withEnv("KESTCIPHER_LOAD_CHECK_PAUSE_MS", "8000");
    call.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
    RunningTool running(call);
    const pid_t child = childOf(running.pid(), static_cast<long>(svc.uid()));
    ASSERT_GT(child, 0) << args[0] << ": no load-check child as the service user\n"
                        << running.errors();
    ASSERT_EQ(::kill(running.pid(), SIGKILL), 0);
    const bool gone = endsSoon(child);
    EXPECT_TRUE(gone) << args[0] << ": the load check's child outlived the killed tool";
    if (!gone) (void)::kill(child, SIGKILL);
  }
}

// pubkey loads in a child under the load check's deadline, as the installation's service user:
// a FIFO the user planted at rsakey.pem no longer holds root's pubkey for ever.
TEST_F(NamedPathTest, PubkeyLoadsInAChildWithADeadline) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string root = at("svc");
  ASSERT_EQ(initAt(root, "", {"--owner", svc.owner()}).status, 0);
  ASSERT_EQ(::chmod(scratch().c_str(), 0711), 0);
  const std::string pem = root + "/etc/ssl/rsakey/rsakey.pem";
  ASSERT_TRUE(
      plant(svc, [&] { return ::unlink(pem.c_str()) == 0 && ::mkfifo(pem.c_str(), 0644) == 0; }));
  // The library refuses the FIFO at once; the pause stands in for a load that hangs on
  // something the library cannot refuse (a stalled file system).
  const ToolResult fifo = run(kestcipher({"pubkey", root}));
  EXPECT_EQ(fifo.status, 1) << fifo.all();
  EXPECT_TRUE(has(fifo.err, "rsakey.pem cannot be opened")) << fifo.err;
  Launch call = kestcipher({"pubkey", root})
                    .withEnv("KESTCIPHER_LOAD_CHECK_DEADLINE_MS", "3000")
                    .withEnv("KESTCIPHER_LOAD_CHECK_PAUSE_MS", "10000");
  call.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
  call.prefix = kDeadline;
  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = run(call);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, "did not finish within 3000 ms")) << r.err;
  EXPECT_LT(s, 20.0);
}

// check loads the library only in forked children: traced with strace -f, every open the
// library makes is a child's, never the tool's own, and, run by root on a tree the service user
// owns, every open of the tree's files by their path is made by a child that took on that user.
// Root's own view of the library is loaded from the copy it read through the walk (relative opens
// from the walk's descriptors only).
TEST_F(NamedPathTest, CheckLoadsTheLibraryOnlyInChildren) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  std::unique_ptr<ServiceUser> svc;
  if (::geteuid() == 0) {
    svc = std::make_unique<ServiceUser>();
    ASSERT_TRUE(svc->ok()) << svc->error();
  }
  const std::string root = checkedTree(svc.get());
  const std::string log = at("strace.log");
  const ToolResult r =
      run(kestcipher({"check", root})
              .under({"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=openat,setuid"}));
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(has(r.out, "RSA key       code 0")) << r.out;
  std::istringstream lines(slurp(log));
  std::string main;
  std::set<std::string> service;  // the pids that took on the service user
  int byPath = 0;
  int childLoads = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string pid = line.substr(0, line.find(' '));
    if (main.empty()) main = pid;
    if (svc && std::regex_search(
                   line, std::regex(" setuid\\(" + std::to_string(svc->uid()) + "\\) +=  *0$"))) {
      service.insert(pid);
    }
    // The library opens its files by path with these flags, the tool never: strace run by
    // another user than root cannot read the path a non-dumpable process passes, but sees them.
    if (!has(line, "openat(AT_FDCWD, ") ||
        !has(line, ", O_RDONLY|O_NOCTTY|O_NONBLOCK|O_CLOEXEC)")) {
      continue;
    }
    EXPECT_NE(pid, main) << "the tool itself loaded the library: " << line;
    if (pid != main) ++childLoads;
    if (!has(line, "openat(AT_FDCWD, \"" + root + "/etc/")) continue;
    ++byPath;
    if (svc) {
      EXPECT_TRUE(service.count(pid)) << "root's process loaded the tree: " << line;
    }
  }
  EXPECT_GE(childLoads, 3) << "positive control: a child loads the library";
  if (svc) {
    EXPECT_GT(byPath, 0) << "positive control: the service user's child loads the tree";
  }
}

// A load of check's that hangs (the test build pauses its child past the deadline) is killed
// at the deadline and reported, for root and for any user: check ends, not sound.
TEST_F(NamedPathTest, ACheckWhoseLoadHangsEndsAtItsDeadline) {
  std::unique_ptr<ServiceUser> svc;
  if (::geteuid() == 0) {
    svc = std::make_unique<ServiceUser>();
    ASSERT_TRUE(svc->ok()) << svc->error();
  }
  const std::string root = checkedTree(svc.get());
  Launch call = kestcipher({"check", root})
                    .withEnv("KESTCIPHER_LOAD_CHECK_DEADLINE_MS", "2000")
                    .withEnv("KESTCIPHER_LOAD_CHECK_PAUSE_MS", "10000");
  call.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
  call.prefix = kDeadline;
  const auto start = std::chrono::steady_clock::now();
  const ToolResult r = run(call);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.out,
                  "RSA key       ERROR: not loaded: the load check did not finish within "
                  "2000 ms (its process was stopped or hung) and was killed"))
      << r.out;
  EXPECT_TRUE(has(r.out, "NOT sound")) << r.out;
  EXPECT_LT(s, 20.0);
}

// Root's check with no memory file system to hold its copy of the files (here /dev/shm is a disk
// directory bound over it in a mount namespace of the run's own): the child loads the tree by
// its path, and the check still judges it.
TEST_F(NamedPathTest, RootsCheckWithoutAMemoryFileSystemStillLoadsInAChild) {
  if (const std::string why = noMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string root = checkedTree(&svc);
  const std::string disk = at("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  Launch call = kestcipher({"check", root}).withEnv("XDG_RUNTIME_DIR", disk);
  call.prefix = kDeadline;
  for (const std::string& word : withoutMemoryFileSystem(disk)) call.prefix.push_back(word);
  const ToolResult r = run(call);
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_TRUE(has(r.out, "sound")) << r.out;
  EXPECT_FALSE(has(r.out, "NOT sound")) << r.out;
}

// A check killed while the library loads in its child leaves no child behind, for any user:
// the child dies with the tool (--as the caller: the only child is the library's view). Root's
// copy of the files is left in memory, and the next check removes it.
TEST_F(NamedPathTest, ACheckKilledWhileTheLibraryLoadsLeavesNoChild) {
  const std::string root = checkedTree(nullptr);
  // Root's copies go to a memory directory of this test's own: a check other tests run meanwhile
  // would remove a killed one's from /dev/shm.
  std::string memory;
  if (::geteuid() == 0) {
    char name[] = "/dev/shm/kest-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) memory = name;
  }
  Launch call = kestcipher({"check", root, "--as", std::to_string(::geteuid())})
                    .withEnv("KESTCIPHER_LOAD_CHECK_PAUSE_MS", "8000");
  if (!memory.empty()) call.withEnv("XDG_RUNTIME_DIR", memory);
  call.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
  RunningTool running(call);
  const pid_t child = childOf(running.pid());
  ASSERT_GT(child, 0) << "no child loads the library\n" << running.errors();
  ASSERT_EQ(::kill(running.pid(), SIGKILL), 0);
  const bool gone = endsSoon(child);
  EXPECT_TRUE(gone) << "the library's load outlived the killed check";
  if (!gone) (void)::kill(child, SIGKILL);
  // Root's check loads a copy in memory (kestcipher-load.PID.*): the killed one's is left, and
  // the next check removes it.
  const std::string left = "kestcipher-load." + std::to_string(running.pid()) + ".";
  auto copies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(memory)) {
      n += e.path().filename().string().rfind(left, 0) == 0 ? 1 : 0;
    }
    return n;
  };
  if (memory.empty()) return;
  EXPECT_EQ(copies(), 1) << "positive control: the killed check's copy";
  EXPECT_EQ(run(kestcipher({"check", root}).withEnv("XDG_RUNTIME_DIR", memory)).status, 0);
  EXPECT_EQ(copies(), 0) << "the next check removes a killed check's copy";
  std::error_code ec;
  fs::remove_all(memory, ec);
}

}  // namespace
}  // namespace kest_test
