// SPDX-License-Identifier: Apache-2.0
// init and rekey under operating conditions: an installation owned by a service user, links
// and FIFOs planted in the tree, a kill at each step, a rename that fails or a disk that fills,
// a removal that fails once the new files are in place, a kill of the tool alone while it holds
// the lock. Tests that need root (a throwaway user, root-only files) skip when not run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/service_user.h"
#include "support/tool_launcher.h"

namespace kest_test {
namespace {

namespace fs = std::filesystem;

using InstallationSafetyTest = InstallationTest;

// --- the service user ---

// An installation owned by a service user with group-readable files: what root's init, rekey
// and init --force write keeps that owner, group and mode, and loads for the service.
TEST_F(InstallationSafetyTest, ReplacedFilesKeepTheServiceOwnerGroupAndMode) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc({KESTCIPHER_PATH});
  ASSERT_TRUE(svc.ok()) << svc.error();
  ASSERT_EQ(init(kOld, {"--owner", svc.owner()}).status, 0);
  const Attrs file{svc.uid(), svc.gid(), 0640};
  const Attrs dir{svc.uid(), svc.gid(), 0750};
  auto expectOwned = [&](const char* when) {
    for (const std::string& d : {root() + "/etc", conf(), root() + "/etc/ssl", rsaDir()}) {
      EXPECT_EQ(attrsOf(d), dir) << when << " " << d;
    }
    for (const auto& e : fs::directory_iterator(conf())) {
      EXPECT_EQ(attrsOf(e.path()), file) << when << " " << e.path();
    }
    for (const auto& e : fs::directory_iterator(rsaDir())) {
      EXPECT_EQ(attrsOf(e.path()), file) << when << " " << e.path();
    }
    const ToolResult check = run(launch({"check", root()}).as(svc));
    EXPECT_EQ(check.status, 0) << when << "\n" << check.out << check.err;
    // The build's own warning (a test build keeps the public default key) is not about the tree.
    std::string treeReport = check.out;
    const auto build = treeReport.find("\nbuild ");
    if (build != std::string::npos) {
      treeReport.erase(build, treeReport.find('\n', treeReport.find("fix:", build)) - build);
    }
    EXPECT_EQ(treeReport.find("WARNING"), std::string::npos) << when << "\n" << check.out;
    const ToolResult rootCheck = tool({"check", root()});
    EXPECT_EQ(rootCheck.status, 0) << when << "\n" << rootCheck.out;
    EXPECT_NE(rootCheck.out.find("loads as user " + svc.name()), std::string::npos)
        << rootCheck.out;
  };
  expectOwned("init --owner");

  const ToolResult r = rekey(kNew);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("restart every host process"), std::string::npos) << r.out;
  EXPECT_EQ(generationCount(), 1);
  expectOwned("rekey");
  const std::string replacedPem = slurp(rsaDir() + "/rsakey.pem");
  ASSERT_EQ(init(kThird, {"--force"}).status, 0);
  EXPECT_EQ(generationCount(), 2);
  expectOwned("init --force");
  // The replaced RSA key is kept with the generation whose passphrase opens it.
  EXPECT_EQ(slurp(rsaDir() + "/rsakey.pem.previous.2"), replacedPem);
  EXPECT_TRUE(fs::exists(rsaDir() + "/rsakey.cfg.previous.2"));
  EXPECT_NE(slurp(rsaDir() + "/rsakey.pem"), replacedPem);
  // Each replaced passphrase is kept: previous is the latest, previous:1 the first.
  EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}), kThird);
  EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}, "previous"), kNew);
  EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}, "previous:1"), kOld);

  // Without a group: 0600 and 0700.
  fs::remove_all(root());
  ASSERT_EQ(init(kOld, {"--owner", svc.name()}).status, 0);
  EXPECT_EQ(attrsOf(conf()), (Attrs{svc.uid(), svc.gid(), 0700}));
  EXPECT_EQ(attrsOf(cryptoCfg()), (Attrs{svc.uid(), svc.gid(), 0600}));
  EXPECT_EQ(run(launch({"check", root()}).as(svc)).status, 0);
  EXPECT_EQ(tool({"init", root(), "--owner", "no-such-user-kest"}).status, 2);
}

// --- planted links ---

// Links planted in the tree (as its owner could): init --force and rekey refuse, name the
// path, and write nothing outside the tree; nothing only root may read is copied into it.
TEST_F(InstallationSafetyTest, PlantedLinksAreRefusedAndNothingIsWrittenOutside) {
  const std::string outside = at("outside");
  const std::string rootOnly = at("root-only.cfg");
  const char kRootSecret[] = "root only passphrase 4f1c";
  struct Case {
    const char* name;
    std::string link;    // the entry replaced by a link
    std::string target;  // what it points at
    bool copyFirst;      // the outside directory starts as a copy of the linked directory
  } cases[] = {
      {"etc/conf", conf(), outside, true},
      {"etc/ssl/rsakey", rsaDir(), outside, true},
      {"crypto.cfg to a root-only file", cryptoCfg(), rootOnly, false},
      {"staging directory", root() + "/etc/.kestcipher-rekey.tmp", outside, false},
      {"journal", root() + "/etc/.kestcipher-rekey", outside, false},
  };
  for (const Case& c : cases) {
    for (const char* cmd : {"rekey", "init"}) {
      freshInstallation(kOld);
      fs::remove_all(outside);
      fs::create_directories(outside);
      chmod(outside.c_str(), 0755);
      writeFile(rootOnly, std::string("[Crypto]\ncryptopassphrase = ") + kRootSecret + "\n");
      chmod(rootOnly.c_str(), 0600);
      if (c.copyFirst) {
        fs::copy(c.link, outside,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::remove_all(c.link);
      } else if (fs::exists(c.link)) {
        fs::remove(c.link);
      }
      fs::create_symlink(c.target, c.link);
      const auto outsideBefore = snapshot(outside);
      const std::string rootOnlyBefore = slurp(rootOnly);

      const ToolResult r = std::string(cmd) == "rekey" ? rekey(kNew) : init(kNew, {"--force"});
      EXPECT_EQ(r.status, 1) << c.name << " " << cmd << "\n" << r.out << r.err;
      EXPECT_NE(r.err.find(c.link + ": is a symbolic link"), std::string::npos)
          << c.name << " " << cmd << "\n"
          << r.err;
      EXPECT_EQ(snapshot(outside), outsideBefore) << c.name << " " << cmd;
      EXPECT_EQ(slurp(rootOnly), rootOnlyBefore);
      EXPECT_EQ(attrsOf(rootOnly).mode, 0600);
      for (const auto& e : fs::recursive_directory_iterator(root())) {
        if (e.is_regular_file() && !e.is_symlink()) {
          EXPECT_EQ(slurp(e.path()).find(kRootSecret), std::string::npos) << e.path();
        }
      }
      const ToolResult check = tool({"check", root()});
      if (c.link.find(".kestcipher") == std::string::npos) {
        EXPECT_NE(check.out.find(c.link + " is a symbolic link"), std::string::npos)
            << c.name << "\n"
            << check.out;
      }
    }
  }
}

// A link or a FIFO among the kept files is refused before anything is staged or committed.
TEST_F(InstallationSafetyTest, ALinkOrFifoAmongTheKeptFilesIsRefusedBeforeAnythingChanges) {
  struct Case {
    std::string entry;
    bool fifo;
  } cases[] = {
      {conf() + "/crypto.cfg.previous.3", false},
      {conf() + "/crypto.cfg.previous", true},
      {rsaDir() + "/rsakey.pem.previous.2", true},
      {rsaDir() + "/rsakey.cfg.previous.1", false},
  };
  for (const Case& c : cases) {
    for (const bool isInit : {false, true}) {
      freshInstallation(kOld);
      if (c.fifo) {
        ASSERT_EQ(mkfifo(c.entry.c_str(), 0600), 0);
      } else {
        fs::create_symlink("/etc/passwd", c.entry);
      }
      const auto before = snapshot(root());
      const ToolResult r = isInit ? init(kNew, {"--force"}) : rekey(kNew);
      EXPECT_EQ(r.status, 1) << c.entry << "\n" << r.out << r.err;
      EXPECT_NE(r.err.find(c.entry + (c.fifo ? ": is not a regular file" : ": is a symbolic link")),
                std::string::npos)
          << r.err;
      EXPECT_EQ(snapshot(root()), before) << c.entry;
      EXPECT_TRUE(leftovers().empty()) << c.entry;
    }
  }
}

// --- kills and failing calls ---

// A kill at each step of rekey and of init --force, then a second run: the installation is the
// old or the new one, sound, with no staging tree left and each replaced passphrase kept once.
TEST_F(InstallationSafetyTest, AKillAtEachStepIsFinishedOrRolledBackByTheNextRun) {
  // Before the commit nothing in place has changed: check warns of the staging tree but the
  // tree is sound (exit 0), and the next rekey removes it and does what it is asked. From the
  // commit on, check reports the interrupted run (exit 4) and the next rekey only finishes or
  // rolls it back (exit 4). After the retirement only the journal's removal is left.
  enum Left { kStaging, kJournal, kRetired };
  struct Case {
    const char* point;
    bool completes;  // the interrupted run's new files are in place after the next run
    Left left;
  } cases[] = {
      {"staging", false, kStaging},       {"staged", false, kStaging},
      {"committed", true, kJournal},      {"kept", true, kJournal},
      {"between-writes", true, kJournal}, {"after-rsakey-cfg", true, kJournal},
      {"before-cleanup", true, kJournal}, {"retired", true, kRetired},
  };
  for (const bool isInit : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = std::string(isInit ? "init --force" : "rekey") + " at " + c.point;
      freshInstallation(kOld);
      std::vector<std::string> args = {isInit ? "init" : "rekey", root(), "--passphrase-file",
                                       passFile(kNew)};
      if (isInit) args.insert(args.end(), {"--bits", "2048", "--force"});
      ASSERT_EQ(run(launch(args).interruptedAt(c.point)).status, 75) << what;

      const ToolResult check = tool({"check", root()});
      EXPECT_EQ(check.status, c.left == kJournal ? 4 : 0) << what << "\n" << check.out;
      const char* says = c.left == kStaging   ? "holds the staged files of an init or rekey cut "
                                                "short before its commit"
                         : c.left == kJournal ? "INTERRUPTED: "
                                              : ".kestcipher-rekey.done is the journal of a "
                                                "finished rekey";
      EXPECT_NE(check.out.find(says), std::string::npos) << what << check.out;
      // After a committed journal the next rekey finishes or rolls back, and only that (exit
      // 4); otherwise it removes what was left and rekeys (to kThird).
      const ToolResult again = c.left == kJournal ? tool({"rekey", root()}) : rekey(kThird);
      EXPECT_EQ(again.status, c.left == kJournal ? 4 : 0) << what << "\n" << again.out << again.err;
      if (c.left == kStaging) {
        EXPECT_NE(again.out.find("nothing in place had changed"), std::string::npos)
            << what << again.out;
      }
      EXPECT_EQ(tool({"check", root()}).status, 0) << what;
      EXPECT_TRUE(leftovers().empty()) << what << ": " << leftovers().front();
      const std::string expected = c.left != kJournal ? kThird : c.completes ? kNew : kOld;
      EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}), expected) << what;
      const int kept = (c.completes ? 1 : 0) + (c.left != kJournal ? 1 : 0);
      EXPECT_EQ(generationCount(), kept) << what;
      if (kept > 0) {
        EXPECT_EQ(dynamicPassphrase({kOld}, "previous:1"), kOld) << what;
      }
    }
  }
}

// A rename that fails, or a write that finds the disk full, at any step (strace fault
// injection) leaves the old or the new installation in place, sound, and the command fails; a
// report that cannot be written after the new files are in place fails the command too.
TEST_F(InstallationSafetyTest, AFailingRenameOrAFullDiskLeavesTheOldOrTheNewInstallation) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "strace is missing (scripts/install-deps.sh)";
  }
  struct Fault {
    const char* syscalls;
    const char* error;
    const char* says;
  } faults[] = {
      {"rename,renameat,renameat2", "EIO", "Input/output error"},
      {"write", "ENOSPC", "No space left on device"},
  };
  for (const Fault& f : faults) {
    // The sanitizer runtime's writes count too.
    if (KEST_SANITIZED && std::string(f.syscalls) == "write") continue;
    for (const bool isInit : {false, true}) {
      bool succeeded = false;
      for (int n = 1; n <= 16 && !succeeded; ++n) {
        const std::string what = std::string(isInit ? "init --force" : "rekey") + " with " +
                                 f.syscalls + " " + std::to_string(n) + " failing";
        freshInstallation(kOld);
        std::vector<std::string> args = {isInit ? "init" : "rekey", root(), "--passphrase-file",
                                         passFile(kNew)};
        if (isInit) args.insert(args.end(), {"--bits", "2048", "--force"});
        const ToolResult r = failing(f.syscalls, f.error, n, args);
        succeeded = r.status == 0;
        if (!succeeded) {
          EXPECT_EQ(r.status, 1) << what << "\n" << r.err;
          EXPECT_NE(r.err.find(f.says), std::string::npos) << what << r.err;
        }
        const ToolResult check = tool({"check", root()});
        EXPECT_EQ(check.status, 0) << what << "\n" << r.err << check.out;
        const std::string now = dynamicPassphrase({kOld, kNew});
        EXPECT_TRUE(now == kOld || now == kNew) << what;
        if (succeeded) {
          EXPECT_EQ(now, kNew) << what;
        }
        if (!succeeded && now == kNew) {
          EXPECT_NE(r.err.find("standard output"), std::string::npos) << what << r.err;
        }
        // A failure that left the old files says so, whether it came before anything was put
        // in place or was rolled back after.
        if (!succeeded && now == kOld) {
          EXPECT_TRUE(r.err.find("nothing in place was changed") != std::string::npos ||
                      r.err.find("the old files were put back") != std::string::npos)
              << what << r.err;
        }
        EXPECT_EQ(generationCount(), now == kNew ? 1 : 0) << what;
        EXPECT_TRUE(leftovers().empty()) << what;
      }
      EXPECT_TRUE(succeeded) << f.syscalls << ": the command never got past the failures";
    }
  }
}

// A file-size limit (ulimit -f) fails the write of a staged file with EFBIG instead of killing
// the tool with SIGXFSZ: rekey, init --force and a fresh init exit 1, say the write failed and
// that nothing in place changed, and leave no staging tree; the installation still checks.
TEST_F(InstallationSafetyTest, AFileSizeLimitIsAWriteFailureThatLeavesNothingBehind) {
  const std::string fresh = at("size-limited");
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"rekey", {"rekey", root(), "--passphrase-file", passFile(kNew)}},
      {"init --force",
       {"init", root(), "--force", "--bits", "2048", "--passphrase-file", passFile(kNew)}},
      {"init", {"init", fresh, "--bits", "2048", "--passphrase-file", passFile(kNew)}},
  };
  for (const Case& c : cases) {
    freshInstallation(kOld);
    Launch limited = launch(c.args);
    limited.fileSizeLimit = 512;  // ulimit -f 1
    const ToolResult r = run(limited);
    EXPECT_EQ(r.status, 1) << c.what << " (-1: killed by a signal)\n" << r.err;
    EXPECT_NE(r.err.find("cannot write: File too large"), std::string::npos) << c.what << r.err;
    EXPECT_NE(r.err.find("nothing in place was changed"), std::string::npos) << c.what << r.err;
    EXPECT_TRUE(leftovers().empty()) << c.what;
    EXPECT_EQ(tool({"check", root()}).status, 0) << c.what;
    EXPECT_EQ(dynamicPassphrase({kOld, kNew}), kOld) << c.what;
    EXPECT_FALSE(fs::exists(fresh + "/etc/.kestcipher-rekey.tmp")) << c.what;
  }
}

// A rekey that fails at a rename, when the latest generation holds the same file as the one it
// replaces, removes only what it kept itself: every generation there before stays.
TEST_F(InstallationSafetyTest, AFailedRekeyRemovesNoGenerationItDidNotKeep) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  freshInstallation(kOld);
  ASSERT_EQ(rekey(kNew).status, 0);
  ASSERT_EQ(rekey(kNew).status, 0);  // generation 2 holds the crypto.cfg in place
  const std::string setup = at("two-generations");
  fs::remove_all(setup);
  fs::copy(root(), setup, fs::copy_options::recursive);
  const std::string first = slurp(cryptoCfg() + ".previous.1");
  const std::string second = slurp(cryptoCfg() + ".previous.2");
  ASSERT_EQ(second, slurp(cryptoCfg()));
  bool succeeded = false;
  for (int n = 1; n <= 16 && !succeeded; ++n) {
    fs::remove_all(root());
    fs::copy(setup, root(), fs::copy_options::recursive);
    const ToolResult r = failing("rename,renameat,renameat2", "EIO", n,
                                 {"rekey", root(), "--passphrase-file", passFile(kThird)});
    succeeded = r.status == 0;
    EXPECT_EQ(slurp(cryptoCfg() + ".previous.1"), first) << "rename " << n << " failing\n" << r.err;
    EXPECT_EQ(slurp(cryptoCfg() + ".previous.2"), second) << "rename " << n << " failing\n"
                                                          << r.err;
    EXPECT_EQ(tool({"check", root()}).status, 0) << n;
  }
  EXPECT_TRUE(succeeded);
}

// Once the new files are in place, load and the journal is retired, the rekey is done: a
// removal that fails (unlinkat failing, too few descriptors) leaves a warning naming the
// retired journal and exit 0, never a report of failure. Exit 0 exactly when the new
// passphrase is in place; whatever is left, the next rekey removes.
TEST_F(InstallationSafetyTest, TheExitStatusSaysWhetherTheRekeyHappened) {
  const bool haveStrace = access("/usr/bin/strace", X_OK) == 0;
  struct Run {
    std::string what;
    std::function<ToolResult(const std::vector<std::string>&)> run;
  };
  std::vector<Run> runs;
  for (int n = 1; haveStrace && n <= 24; ++n) {
    runs.push_back({"unlinkat " + std::to_string(n) + " failing",
                    [this, n](const std::vector<std::string>& a) {
                      return failing("unlinkat", "EIO", n, a);
                    }});
  }
  // The sanitizer runtime needs descriptors too.
  for (int files = 12; !KEST_SANITIZED && files <= 28; ++files) {
    runs.push_back(
        {"ulimit -n " + std::to_string(files),
         [this, files](const std::vector<std::string>& a) { return withFileLimit(files, a); }});
  }
  int done = 0;
  int pending = 0;
  for (const Run& run : runs) {
    freshInstallation(kOld);
    const ToolResult r = run.run({"rekey", root(), "--passphrase-file", passFile(kNew)});
    const std::string now = dynamicPassphrase({kOld, kNew});
    EXPECT_EQ(r.status, now == kNew ? 0 : 1) << run.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("failed too"), std::string::npos) << run.what << "\n" << r.err;
    EXPECT_EQ(generationCount(), now == kNew ? 1 : 0) << run.what;
    if (r.status == 0) ++done;
    if (r.status == 0 && fs::exists(root() + "/etc/.kestcipher-rekey.done")) {
      ++pending;
      EXPECT_NE(r.err.find("warning: the journal of the finished replacement"), std::string::npos)
          << run.what << "\n"
          << r.err;
      EXPECT_NE(r.err.find("the next init or rekey removes it"), std::string::npos) << r.err;
    }
    if (!leftovers().empty()) {
      const ToolResult again = tool({"rekey", root()});
      EXPECT_TRUE(again.status == 0 || again.status == 4) << run.what << "\n" << again.err;
    }
    EXPECT_EQ(tool({"check", root()}).status, 0) << run.what;
    EXPECT_TRUE(leftovers().empty()) << run.what;
  }
  if (haveStrace) {
    EXPECT_GT(pending, 0) << "no run left a retired journal";
  }
  EXPECT_GT(done, 0);
}

// EIO from the flush right after the journal's retirement (the rename to
// .kestcipher-rekey.done): the rekey is complete and stays so. The run says the new files are in
// place and load, nothing is rolled back, and the next rekey removes the retired journal.
TEST_F(InstallationSafetyTest, AFailedFlushAfterTheRetirementNeverRollsBack) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  freshInstallation(kOld);
  // Which fsync follows the retirement's rename (the run's last rename), from a traced run.
  const std::string log = at("retire.log");
  ASSERT_EQ(run(launch({"rekey", root(), "--passphrase-file", passFile(kNew)})
                    .under({"/usr/bin/strace", "-f", "-qq", "-o", log, "-e",
                            "trace=fsync,renameat,renameat2"}))
                .status,
            0);
  int fsyncs = 0, afterRetirement = 0;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("rename") != std::string::npos) afterRetirement = fsyncs + 1;
    if (line.find("fsync(") != std::string::npos) ++fsyncs;
  }
  ASSERT_GT(afterRetirement, 0) << slurp(log);

  freshInstallation(kOld);
  const ToolResult r = failing("fsync", "EIO", afterRetirement,
                               {"rekey", root(), "--passphrase-file", passFile(kNew)});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("the new files are in place and load"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("put back"), std::string::npos) << r.err;
  EXPECT_EQ(dynamicPassphrase({kOld, kNew}), kNew);
  EXPECT_EQ(generationCount(), 1);
  const ToolResult again = rekey(kThird);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}), kThird);
  EXPECT_EQ(generationCount(), 2);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(tool({"check", root()}).status, 0);
}

// Killing only the tool's process (not its group) while its load check runs releases the lock
// at once: the forked child keeps no descriptor of the parent's.
TEST_F(InstallationSafetyTest, KillingOnlyTheToolReleasesItsLock) {
  KEST_SKIP_UNLESS_ROOT();
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << "useradd failed";
  ASSERT_EQ(init(kOld, {"--owner", svc.owner()}).status, 0);
  // The load check's child, taking on the service user, is held at setgroups for 5 s.
  const std::string pass = passFile(kNew);
  RunningTool traced(launch({"rekey", root(), "--passphrase-file", pass})
                         .under({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                 "trace=setgroups", "-e", "inject=setgroups:delay_enter=5000000"}));
  const pid_t tracer = traced.pid();
  auto childOf = [](pid_t parent) -> pid_t {
    const std::string list =
        slurp("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    return list.empty() ? 0 : static_cast<pid_t>(std::stol(list));
  };
  pid_t toolPid = 0;
  pid_t checkPid = 0;
  for (int i = 0; i < 1500 && checkPid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    toolPid = childOf(tracer);  // read again: the first child strace makes may not stay
    if (toolPid != 0) checkPid = childOf(toolPid);
  }
  ASSERT_NE(checkPid, 0) << "the load check never started (tool " << toolPid
                         << "): " << traced.errors();
  ASSERT_EQ(kill(toolPid, SIGKILL), 0);
  for (int i = 0; i < 200 && fs::exists("/proc/" + std::to_string(toolPid) + "/exe"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const ToolResult again = rekey(kThird);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("another kestcipher rekey is running"), std::string::npos) << again.err;
  traced.finish();
  EXPECT_EQ(tool({"check", root()}).status, 0);
}

}  // namespace
}  // namespace kest_test
