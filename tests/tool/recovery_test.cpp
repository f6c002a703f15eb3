// SPDX-License-Identifier: Apache-2.0
// A rekey or init --force interrupted (the tool's test build stops at a named point, as a crash
// would) and the next run that meets it: check reports it, the next rekey finishes it or rolls
// it back and only that (exit 4), refuses a new passphrase meanwhile, rolls back new files that
// no longer load or fall back to the default key, and refuses a journal it did not write; a
// signal at each step of a rekey, or while it waits for its passphrase. Cases that need a
// throwaway user skip when not run as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/service_user.h"
#include "support/text.h"
#include "support/tool_launcher.h"
#include "tool/tool_expectations.h"

namespace kest_test {
namespace {

namespace fs = std::filesystem;

using RecoveryTest = InstallationTest;

// The test build of the tool stops at a named point of the rekey, as a crash would. Before the
// commit nothing in place changed: check warns of the staging tree (sound) and the next rekey
// removes it and does what it is asked. After it, check reports the interrupted rekey and the
// next rekey finishes it, and only that.
TEST_F(RecoveryTest, AnInterruptedRekeyIsReportedAndASecondRekeyRepairsIt) {
  struct Case {
    const char* point;
    const char* passphraseAfter;  // the rekey completes, or is rolled back
    const char* says;
    const char* tells;  // the passphrase stayed (rekey again), or changed (restart the hosts)
  } cases[] = {
      {"staged", kNew, "nothing in place had changed", "restart every host process"},
      {"committed", kNew, "completed", "restart every host process"},
      {"between-writes", kNew, "completed", "restart every host process"},
      {"before-cleanup", kNew, "completed", "restart every host process"},
  };
  for (const Case& c : cases) {
    const bool committed = std::string(c.point) != "staged";
    std::filesystem::remove_all(root());
    ASSERT_EQ(init(kOld).status, 0);
    const std::string der = publicKeyDer();
    const std::string newPass = secretFile("new", kNew);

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
      EXPECT_EQ(init(kOld, {"--force"}).status, 1) << c.point;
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
    expectLibraryLoads(root(), c.passphraseAfter, der);
  }
}

// A rekey that finds an interrupted one refuses a passphrase before anything changes, finishes
// it with exit 4 when given none, and the next rekey rekeys; both generations are kept.
TEST_F(RecoveryTest, AnInterruptedRekeyIsFinishedWithExitFourAndNothingMore) {
  freshInstallation(kOld);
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

// Once the new files are in place and load, the journal is retired by one rename: a crash
// while it is being removed leaves a finished rekey, never one a second rekey would roll back.
TEST_F(RecoveryTest, ARekeyInterruptedWhileRetiringItsJournalIsComplete) {
  ASSERT_EQ(init(kOld).status, 0);
  const std::string der = publicKeyDer();
  ASSERT_EQ(
      run(launch({"rekey", root(), "--passphrase-file", passFile(kNew)}).interruptedAt("retired"))
          .status,
      75);
  // As if the removal had got half-way.
  std::filesystem::remove_all(journal() + ".done/new");

  const ToolResult check = tool({"check", root()});
  EXPECT_EQ(check.status, 0) << check.out;
  expectLibraryLoads(root(), kNew, der);
  const ToolResult again = tool({"rekey", root()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("rolled back"), std::string::npos) << again.out;
  EXPECT_FALSE(std::filesystem::exists(journal() + ".done"));
}

TEST_F(RecoveryTest, ASecondRekeyRollsBackWhenTheNewFilesNoLongerLoad) {
  ASSERT_EQ(init(kOld).status, 0);
  const std::string der = publicKeyDer();
  ASSERT_EQ(run(launch({"rekey", root()}).interruptedAt("between-writes")).status, 75);
  writeFile(journal() + "/new/etc/ssl/rsakey/rsakey.cfg", "[rsakey]\n");

  const ToolResult repair = tool({"rekey", root()});
  ASSERT_EQ(repair.status, 4) << repair.err;
  EXPECT_NE(repair.out.find("rolled back"), std::string::npos) << repair.out;
  expectLibraryLoads(root(), kOld, der);
}

// A committed journal whose staged crypto.cfg gives no passphrase (the library would fall back
// to the built-in key, under which the staged rsakey.cfg's password does not decrypt) is rolled
// back by the recovery: the old passphrase stays in force and no kept generation is lost.
TEST_F(RecoveryTest, ARecoveryRollsBackAStagedCryptoCfgThatFallsBackToTheDefaultKey) {
  const char* staged[] = {"[Crypto]\n", "[Crypto]\ncryptopassphrase = default\n",
                          "[Crypto]\ncryptopassphrase_encrypted = not a cipher text\n"};
  for (const char* text : staged) {
    std::filesystem::remove_all(root());
    ASSERT_EQ(init("the initial passphrase").status, 0);
    const std::string der = publicKeyDer();
    ASSERT_EQ(tool({"rekey", root(), "--passphrase-file", secretFile("p1", kOld)}).status, 0);
    const std::string kept = cryptoCfg() + ".previous.1";
    const std::string keptText = slurp(kept);
    ASSERT_EQ(run(launch({"rekey", root(), "--passphrase-file", passFile(kNew)})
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
    expectLibraryLoads(root(), kOld, der);
    EXPECT_EQ(slurp(kept), keptText) << text;
    EXPECT_FALSE(std::filesystem::exists(journal())) << text;
  }
}

// A recovery whose new files load in the journal but not in place (the service user cannot
// enter etc/ssl/rsakey any more) puts the old files back instead of leaving the new ones.
TEST_F(RecoveryTest, ARecoveryWhoseNewFilesDoNotLoadInPlaceRollsBack) {
  KEST_SKIP_UNLESS_ROOT();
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

// A journal whose new side loads only on the default key (its crypto.cfg holds no passphrase,
// its RSA key password is under the default key) is rolled back, not finished: finishing it
// would put an installation on the built-in key in place.
TEST_F(RecoveryTest, ARecoveryWhoseNewSideFallsBackToTheDefaultKeyRollsBack) {
  freshInstallation(kOld);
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

// A journal in ROOT/etc that kestcipher did not write, as a user who may write ROOT/etc (not
// etc/conf, etc/ssl or their files) can plant one: rekey refuses it, names it and leaves it and
// the installation as they are, and runs no load check as the owner of the planted files.
TEST_F(RecoveryTest, AJournalTheToolDidNotWriteIsRefusedAndLeftAlone) {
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
    freshInstallation(kOld);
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

// SIGINT or SIGTERM at a random moment of a rekey: the run either finishes (exit 0, the new
// passphrase, one more generation), or ends by that signal having said that nothing in place
// was changed (the old passphrase, no generation, no staging tree); check is sound after
// every run. The figures (how many runs ended where) are printed with the test.
TEST_F(RecoveryTest, ASignalAtARandomMomentOfARekeyRollsBackOrFinishes) {
  freshInstallation(kOld);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(rekey(kNew).status, 0);
  const double whole =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  freshInstallation(kOld);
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

// SIGINT, SIGTERM or SIGHUP at each step of a rekey, sent by the test build at that step: up
// to the commit (the staging tree being written, its load check running, the check done) the
// run rolls back, says "before the commit" and ends by the signal with the installation as it
// was, byte for byte; at each later step it finishes, says "after the commit" and exits 0 with
// the new passphrase in place and one more generation. Nothing is left behind, and check is
// sound, either way.
TEST_F(RecoveryTest, ASignalAtEachStepOfARekeyRollsBackBeforeTheCommitAndFinishesAfter) {
  const std::string staged = root() + "/etc/.kestcipher-rekey.tmp/new";
  struct Step {
    std::string at;
    bool finishes;
  } steps[] = {
      {"staging", false},
      {"load-check " + staged, false},
      {"staged", false},
      {"committed", true},
      {"kept", true},
      {"between-writes", true},
      {"after-rsakey-cfg", true},
      {"before-cleanup", true},
      {"retired", true},
  };
  const struct {
    int number;
    const char* name;
  } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  for (const auto& sig : signals) {
    for (const Step& step : steps) {
      const std::string what = std::string(sig.name) + " at " + step.at;
      freshInstallation(kOld);
      const auto before = snapshot(root());
      Launch call = launch({"rekey", root(), "--passphrase-file", passFile(kNew)})
                        .withEnv("KESTCIPHER_SIGNAL_AT", step.at)
                        .withEnv("KESTCIPHER_SIGNAL", std::to_string(sig.number));
      call.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
      const ToolResult r = run(call);
      if (step.finishes) {
        EXPECT_EQ(r.status, 0) << what << "\n" << r.all();
        EXPECT_EQ(r.err, "kestcipher: " + root() +
                             ": a signal arrived after the commit; the rekey was finished\n")
            << what;
        EXPECT_EQ(dynamicPassphrase({kOld, kNew}), kNew) << what;
        EXPECT_EQ(generationCount(), 1) << what;
      } else {
        EXPECT_EQ(r.signal, sig.number) << what << "\n" << r.all();
        EXPECT_EQ(r.err, "kestcipher: " + root() + ": interrupted by " + sig.name +
                             " before the commit: nothing in place was changed, and the staged "
                             "files are removed\n")
            << what;
        EXPECT_EQ(snapshot(root()), before) << what;
      }
      EXPECT_TRUE(leftovers().empty()) << what << "\n" << leftovers().front();
      const ToolResult check = tool({"check", root()});
      EXPECT_EQ(check.status, 0) << what << "\n" << check.out;
    }
  }
}

// SIGTERM or SIGINT while rekey --passphrase-stdin waits for the passphrase on a pipe ends it
// there, by that signal, before anything was staged; it does not wait for the passphrase. Root
// sees the tool wait in read(2); without root (the tool is not dumpable, so its
// /proc/PID/syscall is root's) the signal is sent after a delay, doubled while it arrives before
// the wait (the run then says it ended before anything was staged).
TEST_F(RecoveryTest, ASignalWhileRekeyWaitsForItsPassphraseEndsItWithNothingChanged) {
  freshInstallation(kOld);
  const auto before = snapshot(root());
  for (const int sig : {SIGTERM, SIGINT}) {
    bool waited = false;
    for (int delayMs = 100; !waited && delayMs <= 6400; delayMs *= 2) {
      RunningTool rekey(launch({"rekey", root(), "--passphrase-stdin"}));
      if (geteuid() == 0) {
        ASSERT_TRUE(rekey.waitUntilReading()) << sig << "\n" << rekey.errors();
      } else {
        usleep(static_cast<useconds_t>(delayMs) * 1000);
      }
      kill(rekey.pid(), sig);
      ToolResult r;
      ASSERT_TRUE(rekey.endsWithin(10, r)) << sig << ": still waiting for the passphrase";
      EXPECT_EQ(r.signal, sig) << r.status << "\n" << rekey.errors();
      EXPECT_EQ(snapshot(root()), before) << sig;
      EXPECT_TRUE(leftovers().empty()) << sig;
      const std::string said = rekey.errors();
      waited = said.find("before anything was staged") == std::string::npos;
      if (waited) {
        EXPECT_EQ(said, "") << sig;
      }
    }
    EXPECT_TRUE(waited) << sig << ": every signal arrived before the passphrase was read";
  }
  EXPECT_EQ(dynamicPassphrase({kOld, kNew}), kOld);
}

}  // namespace
}  // namespace kest_test
