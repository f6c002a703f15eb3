// SPDX-License-Identifier: Apache-2.0
// The kestcipher tool under operating conditions: an installation owned by a service user, links
// planted in the tree, a kill at each step of init and rekey, a rename that fails, an interrupted
// rekey met by a second one, and generations of replaced passphrases. Tests that need root (a
// throwaway user, root-only files) skip when not run as root.
#include <KestCipher.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/service_user.h"
#include "support/tool_launcher.h"

namespace kest_test {
namespace {

namespace fs = std::filesystem;

const char kOld[] = "the old installation passphrase";
const char kNew[] = "the new installation passphrase";
const char kThird[] = "a third installation passphrase";

#define SKIP_UNLESS_ROOT()                                                                 \
  if (geteuid() != 0) {                                                                    \
    GTEST_SKIP() << "needs root (a throwaway service user, files only root may read); CI " \
                    "runs the tests as root";                                              \
  }

struct Attrs {
  uid_t uid = 0;
  gid_t gid = 0;
  int mode = -1;
  bool operator==(const Attrs& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

Attrs attrsOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777)};
}

// Every entry below dir: its kind, attributes and content (what "nothing written" compares).
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> s;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const Attrs a = attrsOf(e.path());
    std::string v =
        std::to_string(a.uid) + ":" + std::to_string(a.gid) + ":" + std::to_string(a.mode) + ":";
    if (e.is_symlink()) {
      v += "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      v += slurp(e.path());
    }
    s[e.path().string()] = v;
  }
  const Attrs top = attrsOf(dir);
  s[dir] = std::to_string(top.uid) + ":" + std::to_string(top.mode);
  return s;
}

class InstallationSafetyTest : public InstallationTest {
 protected:
  // The passphrase whose dynamic key the installation gives, as the tool's library sees it:
  // one of the candidates, or "" for none.
  std::string dynamicPassphrase(const std::vector<std::string>& candidates,
                                const std::string& key = "dynamic") const {
    const std::string out = tool({"encrypt", "--key", key}, "probe\n").out;
    for (const std::string& p : candidates) {
      if (out == underPassphrase(p, "probe") + "\n") return p;
    }
    return "";
  }
  // A pristine installation under kOld, copied into place for each case (one key generation).
  void freshInstallation() {
    if (pristine_.empty()) {
      ASSERT_EQ(init(kOld).status, 0);
      pristine_ = at("pristine");
      fs::copy(root(), pristine_, fs::copy_options::recursive);
    }
    fs::remove_all(root());
    fs::copy(pristine_, root(), fs::copy_options::recursive);
  }
  // Runs the tool under strace, one call of the syscalls failing with error at its n-th use.
  ToolResult failing(const std::string& syscalls, const std::string& error, int n,
                     std::vector<std::string> args) const {
    return run(
        launch(std::move(args))
            .under({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscalls,
                    "-e",
                    "inject=" + syscalls + ":error=" + error + ":when=" + std::to_string(n)}));
  }
  // Runs the tool with at most `files` open descriptors.
  ToolResult withFileLimit(int files, std::vector<std::string> args) const {
    Launch l = launch(std::move(args));
    l.openFileLimit = static_cast<rlim_t>(files);
    return run(l);
  }
  int generationCount() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(conf())) {
      n += e.path().filename().string().rfind("crypto.cfg.previous", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      if (e.path().filename().string().rfind(".kestcipher", 0) == 0) found.push_back(e.path());
    }
    return found;
  }

  std::string pristine_;
};

// An installation owned by a service user with group-readable files: what root's init, rekey
// and init --force write keeps that owner, group and mode, and loads for the service.
TEST_F(InstallationSafetyTest, ReplacedFilesKeepTheServiceOwnerGroupAndMode) {
  SKIP_UNLESS_ROOT();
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

// Root reads every file; the service does not. check as root and rekey judge the installation
// as its owner reads it.
TEST_F(InstallationSafetyTest, FilesTheOwnerCannotReadAreNotSound) {
  SKIP_UNLESS_ROOT();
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
      freshInstallation();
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
      freshInstallation();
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

// SIGINT or SIGTERM at a random moment of a rekey: the run either finishes (exit 0, the new
// passphrase, one more generation), or ends by that signal having said that nothing in place
// was changed (the old passphrase, no generation, no staging tree); check is sound after
// every run. The figures (how many runs ended where) are printed with the test.
TEST_F(InstallationSafetyTest, ASignalAtARandomMomentOfARekeyRollsBackOrFinishes) {
  freshInstallation();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(rekey(kNew).status, 0);
  const double whole =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  freshInstallation();
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> delay(0.0, whole);
  int rolledBack = 0;
  int finished = 0;
  int early = 0;  // ended before the tool could record the signal (nothing was open yet)
  std::string current = kOld;
  int generations = 0;
  constexpr int kRuns = 24;
  for (int i = 0; i < kRuns; ++i) {
    const bool term = i % 2 == 1;
    const std::string next = "random moment passphrase " + std::to_string(i);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.4f", delay(random));
    Launch call = launch({"rekey", root(), "--passphrase-file", passFile(next)});
    call.prefix = {"/usr/bin/timeout", "--preserve-status", "-s", term ? "TERM" : "INT", seconds};
    const ToolResult r = run(call);
    const std::string what = std::string(term ? "SIGTERM" : "SIGINT") + " after " + seconds +
                             " s (seed " + std::to_string(seed) + ")\n" + r.all();
    if (r.status == 0) {
      ++finished;
      current = next;
      ++generations;
    } else {
      EXPECT_EQ(r.status, 128 + (term ? SIGTERM : SIGINT)) << what;
      if (r.err.empty()) {
        ++early;
      } else {
        ++rolledBack;
        EXPECT_NE(r.err.find(std::string("interrupted by ") + (term ? "SIGTERM" : "SIGINT")),
                  std::string::npos)
            << what;
        EXPECT_NE(r.err.find("nothing in place was changed"), std::string::npos) << what;
      }
    }
    const ToolResult check = tool({"check", root()});
    ASSERT_EQ(check.status, 0) << what << check.out;
    ASSERT_TRUE(leftovers().empty()) << what << leftovers().front();
    ASSERT_EQ(dynamicPassphrase({kOld, current}), current) << what;
    ASSERT_EQ(generationCount(), generations) << what;
  }
  std::cout << "rekey of " << whole << " s, " << kRuns
            << " signals at random moments: " << rolledBack << " rolled back and said so, "
            << finished << " finished, " << early << " ended before the run began\n";
  EXPECT_GT(rolledBack, 0) << "no signal arrived during a rekey: the delays miss the run";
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
        freshInstallation();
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
    freshInstallation();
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

// A rekey that finds an interrupted one refuses a passphrase before anything changes, finishes
// it with exit 4 when given none, and the next rekey rekeys; both generations are kept.
TEST_F(InstallationSafetyTest, AnInterruptedRekeyIsFinishedWithExitFourAndNothingMore) {
  freshInstallation();
  ASSERT_EQ(run(launch({"rekey", root(), "--passphrase-file", passFile(kNew)})
                    .interruptedAt("between-writes"))
                .status,
            75);
  const auto before = snapshot(root());
  for (const bool viaStdin : {false, true}) {
    const ToolResult refused =
        viaStdin ? tool({"rekey", root(), "--passphrase-stdin"}, std::string(kThird) + "\n")
                 : rekey(kThird);
    EXPECT_EQ(refused.status, 4) << refused.err;
    EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.all().find(kThird), std::string::npos);
    EXPECT_EQ(snapshot(root()), before);
  }
  const ToolResult finished = tool({"rekey", root()});
  EXPECT_EQ(finished.status, 4);
  EXPECT_NE(finished.out.find("completed the interrupted rekey"), std::string::npos)
      << finished.out;
  EXPECT_NE(finished.out.find("the passphrase is now the one the interrupted run set"),
            std::string::npos)
      << finished.out;
  EXPECT_NE(finished.out.find("restart every host process"), std::string::npos) << finished.out;
  EXPECT_EQ(finished.out.find("not changed"), std::string::npos) << finished.out;
  EXPECT_EQ(dynamicPassphrase({kOld, kNew}), kNew);

  const ToolResult second = rekey(kThird);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("crypto.cfg.previous.2"), std::string::npos) << second.out;
  EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}), kThird);
  EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}, "previous"), kNew);
  EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}, "previous:1"), kOld);
}

// A journal in ROOT/etc that kestcipher did not write, as a user who may write ROOT/etc (not
// etc/conf, etc/ssl or their files) can plant one: rekey refuses it, names it and leaves it and
// the installation as they are, and runs no load check as the owner of the planted files.
TEST_F(InstallationSafetyTest, AJournalTheToolDidNotWriteIsRefusedAndLeftAlone) {
  // The cases with a planter need root to make one; the others run as any user.
  const bool asRoot = geteuid() == 0;
  std::unique_ptr<ServiceUser> planterUser;
  if (asRoot) {
    planterUser = std::make_unique<ServiceUser>(std::vector<std::string>{KESTCIPHER_PATH});
    ASSERT_TRUE(planterUser->ok()) << planterUser->error();
  }
  const ServiceUser* planter = planterUser.get();
  const std::string journal = root() + "/etc/.kestcipher-rekey";
  // The journal of an interrupted rekey of another installation.
  const std::string other = at("other");
  ASSERT_EQ(run(kestcipher({"init", other, "--bits", "2048", "--passphrase-file", passFile(kThird)})
                    .withRoot(other))
                .status,
            0);
  ASSERT_EQ(run(kestcipher({"rekey", other, "--passphrase-file", passFile(kNew)})
                    .withRoot(other)
                    .interruptedAt("committed"))
                .status,
            75);
  auto interruptHere = [&] {
    ASSERT_EQ(run(launch({"rekey", root(), "--passphrase-file", passFile(kNew)})
                      .interruptedAt("committed"))
                  .status,
              75);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* says;
    bool needsPlanter = false;
  } cases[] = {
      {"owned by a user who may write etc",
       [&] {
         // The planter's own installation as the new side and as the old one.
         const std::string own = at("planter");
         fs::create_directories(own);
         ASSERT_EQ(chown(own.c_str(), planter->uid(), planter->gid()), 0);
         const std::string pass = passFile("the planter's passphrase");
         chmod(pass.c_str(), 0644);
         // The tool as the planter can run it: staged with its library where that user can.
         const std::string script =
             "umask 077 && \"$0\" init " + own + "/i --bits 2048 --passphrase-file " + pass +
             " >/dev/null && mkdir -p " + journal + "/new " + journal + "/old && cp -a " + own +
             "/i/etc " + journal + "/new/ && cp -a " + own + "/i/etc " + journal + "/old/";
         const ToolResult planted =
             run(program("/bin/sh", {"-c", script, planter->staged(KESTCIPHER_PATH)}).as(*planter));
         ASSERT_EQ(planted.status, 0) << planted.all();
       },
       "is owned by user", true},
      {"whose directories are another user's though its files are root's",
       [&] {
         interruptHere();
         ASSERT_EQ(chown(journal.c_str(), planter->uid(), planter->gid()), 0);
         for (const auto& e : fs::recursive_directory_iterator(journal)) {
           if (e.is_directory()) {
             ASSERT_EQ(chown(e.path().c_str(), planter->uid(), planter->gid()), 0) << e.path();
           }
         }
       },
       "is owned by user", true},
      {"open to its group",
       [&] {
         interruptHere();
         chmod(journal.c_str(), 0770);
       },
       "is open to its group or others"},
      {"of generation 0",
       [&] {
         interruptHere();
         std::ofstream(journal + "/generation", std::ios::trunc) << "0\n";
       },
       "generation is not a generation number"},
      {"that lost kept.cfg",
       [&] {
         interruptHere();
         ASSERT_TRUE(fs::remove(journal + "/kept.cfg"));
       },
       "its old side holds a crypto.cfg it does not keep"},
      {"open to others",
       [&] {
         interruptHere();
         chmod(journal.c_str(), 0777);
       },
       "is open to its group or others"},
      {"without an old side",
       [&] {
         interruptHere();
         fs::remove_all(journal + "/old");
       },
       "/old is missing"},
      {"of another installation",
       [&] { fs::copy(other + "/etc/.kestcipher-rekey", journal, fs::copy_options::recursive); },
       "is neither the file its old side holds nor the one its new side holds"},
  };
  for (const Case& c : cases) {
    if (c.needsPlanter && !asRoot) continue;  // no user to plant it without root
    freshInstallation();
    chmod(root().c_str(), 0755);
    chmod((root() + "/etc").c_str(), 0777);
    c.plant();
    ASSERT_TRUE(fs::is_directory(journal)) << c.name;
    const auto before = snapshot(root());
    // check names it as rekey will refuse it, not as an interrupted rekey to finish.
    const ToolResult check = tool({"check", root()});
    EXPECT_EQ(check.status, 1) << c.name << "\n" << check.out;
    EXPECT_NE(check.out.find(journal + ": not a journal kestcipher wrote"), std::string::npos)
        << c.name << "\n"
        << check.out;
    EXPECT_EQ(check.out.find("INTERRUPTED"), std::string::npos) << c.name << "\n" << check.out;
    const ToolResult r = tool({"rekey", root()});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(journal + ": not a journal kestcipher wrote"), std::string::npos)
        << c.name << "\n"
        << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(snapshot(root()), before) << c.name;
    EXPECT_EQ(dynamicPassphrase({kOld, kNew, kThird}), kOld) << c.name;
    EXPECT_EQ(tool({"init", root(), "--force", "--bits", "2048"}).status, 1) << c.name;
    EXPECT_EQ(snapshot(root()), before) << c.name;
  }
}

// A journal whose new side loads only on the default key (its crypto.cfg holds no passphrase,
// its RSA key password is under the default key) is rolled back, not finished: finishing it
// would put an installation on the built-in key in place.
TEST_F(InstallationSafetyTest, ARecoveryWhoseNewSideFallsBackToTheDefaultKeyRollsBack) {
  freshInstallation();
  const std::string before = slurp(cryptoCfg());
  ASSERT_EQ(
      run(launch({"rekey", root(), "--passphrase-file", passFile(kNew)}).interruptedAt("committed"))
          .status,
      75);
  const std::string side = root() + "/etc/.kestcipher-rekey/new/etc";
  const std::string rsaCfg = side + "/ssl/rsakey/rsakey.cfg";
  std::string text = slurp(rsaCfg);
  const std::string key = "privateKeyPassword = ";
  const std::size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t end = text.find('\n', at);
  const std::string value = text.substr(at + key.size(), end - at - key.size());
  const std::string password = KestAESCipher::decryptEx(value, kNew, 0);
  ASSERT_FALSE(password.empty());
  text.replace(at + key.size(), value.size(), KestAESCipher::encrypt(password));
  // Rewritten in place: owner and mode stay the journal's.
  std::ofstream(rsaCfg, std::ios::trunc) << text;
  std::ofstream(side + "/conf/crypto.cfg", std::ios::trunc) << "[Crypto]\n";
  const ToolResult r = tool({"rekey", root()});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("rolled back the interrupted rekey"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(cryptoCfg()), before);
  EXPECT_EQ(dynamicPassphrase({kOld, kNew}), kOld);
  EXPECT_EQ(generationCount(), 0);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(tool({"check", root()}).status, 0);
}

// A recovery whose new files load in the journal but not in place (the service user cannot
// enter etc/ssl/rsakey any more) puts the old files back instead of leaving the new ones.
TEST_F(InstallationSafetyTest, ARecoveryWhoseNewFilesDoNotLoadInPlaceRollsBack) {
  SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << "useradd failed";
  ASSERT_EQ(init(kOld, {"--owner", svc.owner()}).status, 0);
  const std::string before = slurp(cryptoCfg());
  ASSERT_EQ(
      run(launch({"rekey", root(), "--passphrase-file", passFile(kNew)}).interruptedAt("committed"))
          .status,
      75);
  ASSERT_EQ(chown(rsaDir().c_str(), 0, 0), 0);
  chmod(rsaDir().c_str(), 0700);
  const ToolResult r = tool({"rekey", root()});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("rolled back the interrupted rekey"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("do not load either"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(cryptoCfg()), before);
  EXPECT_EQ(generationCount(), 0);
  EXPECT_TRUE(leftovers().empty());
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
      freshInstallation();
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

// Every kept file takes its number from one counter: init --force with an unchanged passphrase
// keeps each replaced crypto.cfg and RSA key under a number of its own, run after run.
TEST_F(InstallationSafetyTest, InitForceKeepsEachReplacementUnderANumberOfItsOwn) {
  freshInstallation();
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

// A rekey that fails at a rename, when the latest generation holds the same file as the one it
// replaces, removes only what it kept itself: every generation there before stays.
TEST_F(InstallationSafetyTest, AFailedRekeyRemovesNoGenerationItDidNotKeep) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing";
  freshInstallation();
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
    freshInstallation();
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
  freshInstallation();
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

  freshInstallation();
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
  SKIP_UNLESS_ROOT();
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

// Temporary files of a write cut short are reported by check and removed by the next run.
TEST_F(InstallationSafetyTest, LeftTemporaryFilesAreReportedAndRemoved) {
  freshInstallation();
  const std::string tmp = conf() + "/.kestcipher-tmp-0123456789ab";
  writeFile(tmp, slurp(cryptoCfg()));
  const ToolResult check = tool({"check", root()});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find(conf() + " holds temporary files"), std::string::npos) << check.out;
  ASSERT_EQ(rekey(kNew).status, 0);
  EXPECT_FALSE(fs::exists(tmp));
}

// check exits 1 when its report cannot be written.
TEST_F(InstallationSafetyTest, CheckFailsWhenItsOutputCannotBeWritten) {
  freshInstallation();
  const ToolResult r = run(launch({"check", root()}).to(Sink::kDevFull));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kest_test
