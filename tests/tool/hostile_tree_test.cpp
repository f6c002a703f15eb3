// SPDX-License-Identifier: Apache-2.0
// The tool run by root over a tree whose service user owns part of it, with that user working
// against it: a link planted at ROOT or one of its directories before init --owner, a crypto.cfg
// link and a swapped rsakey.cfg planted in the middle of a rekey while the staged files are
// hard-linked out, a kept generation that is a link to another installation's crypto.cfg, a
// rsakey.pem that is a link to a file only root may read, and a load-check child stopped by
// its user. Every attacker step runs in a child that has become the service user. Cases that
// need root (a throwaway user) skip otherwise; the kept-generation case runs as anyone.
#include <KestCipher.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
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

class HostileTreeTest : public InstallationTest {
 protected:
  // An installation at root under passphrase, owned by owner ("" for the caller).
  void install(const std::string& root, const std::string& passphrase,
               const std::string& owner = "") const {
    std::vector<std::string> a = {
        "init", root, "--bits", "2048", "--passphrase-file", passFile(passphrase)};
    if (!owner.empty()) a.insert(a.end(), {"--owner", owner});
    const ToolResult r = toolWithoutRoot(a);
    ASSERT_EQ(r.status, 0) << r.all();
  }
};

// init --owner over a link the service user planted at ROOT, at ROOT with a trailing slash, or
// at ROOT/etc, is refused and hands nothing over: the link's target keeps its owner and mode
// and gets no directory. A directory that was there keeps its owner and mode (the drift is
// named, never fixed by chown).
TEST_F(HostileTreeTest, InitOwnerFollowsNoLinkAndChangesNoDirectoryItDidNotMake) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string owner = svc.owner();
  const std::string sys = at("sys");
  const std::string app = at("srv-app");
  fs::create_directories(sys + "/etc/ssl");
  for (const std::string& d : {sys, sys + "/etc", sys + "/etc/ssl"}) chmod(d.c_str(), 0755);
  fs::create_directories(app);
  ASSERT_EQ(chown(app.c_str(), svc.uid(), svc.gid()), 0);
  const Attrs before = attrsOf(sys + "/etc");
  ASSERT_EQ(before, (Attrs{0, 0, 0755}));

  struct Case {
    const char* what;
    std::string root;             // as given to init
    std::function<bool()> plant;  // run as the service user
  };
  const std::string kest = app + "/kest";
  const Case cases[] = {
      {"link at ROOT", kest, [&] { return symlink(sys.c_str(), kest.c_str()) == 0; }},
      {"link at ROOT/", kest + "/", [&] { return symlink(sys.c_str(), kest.c_str()) == 0; }},
      {"link at ROOT/etc", kest,
       [&] {
         return mkdir(kest.c_str(), 0755) == 0 &&
                symlink((sys + "/etc").c_str(), (kest + "/etc").c_str()) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kest);
    ASSERT_EQ(svc.runAs(c.plant), 0);
    const ToolResult r =
        toolWithoutRoot({"init", "--if-missing", c.root, "--owner", owner, "--bits", "2048",
                         "--passphrase-file", passFile("a passphrase")});
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(has(r.err, "is a symbolic link")) << r.err;
    for (const std::string& d : {sys + "/etc", sys + "/etc/ssl"}) {
      EXPECT_EQ(attrsOf(d), before) << d;
    }
    EXPECT_FALSE(fs::exists(sys + "/etc/conf"));
    EXPECT_FALSE(fs::exists(sys + "/etc/ssl/rsakey"));
  }

  // A real tree, with etc made by root beforehand: init --owner makes the rest the service
  // user's and leaves etc as it was, saying so.
  fs::remove_all(kest);
  ASSERT_EQ(svc.runAs([&] { return mkdir(kest.c_str(), 0755) == 0; }), 0);
  ASSERT_EQ(mkdir((kest + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(chmod((kest + "/etc").c_str(), 0755), 0);
  const ToolResult r = toolWithoutRoot({"init", kest, "--owner", owner, "--bits", "2048",
                                        "--passphrase-file", passFile("a passphrase")});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(attrsOf(kest + "/etc"), (Attrs{0, 0, 0755}));
  EXPECT_TRUE(has(r.err, kest + "/etc is root:root (mode 0755), not " + owner)) << r.err;
  EXPECT_EQ(attrsOf(kest + "/etc/conf"), (Attrs{svc.uid(), svc.gid(), 0750}));
}

// The service user of an installation without crypto.cfg waits until root's rekey has read the
// installation and its load check (running as that user) has ended, then swaps in a rsakey.cfg
// whose password is a cipher text of another installation and plants crypto.cfg as a link to
// that installation's crypto.cfg, and hard-links the staged files out as they appear. A rekey
// that read crypto.cfg again by name would decrypt the other installation's value and stage it,
// readable by the service user, under the new passphrase: the staged files are reachable by no
// one but root, and nothing is read twice. strace holds the load check's child and the
// parent's wait for it, so that the plant always lands before the rekey goes on.
TEST_F(HostileTreeTest, ARekeyRaceGivesTheServiceUserNoOtherInstallationsValue) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string victim = at("victim");
  const std::string root = at("svc");
  const std::string kVictimPassphrase = "the victim installation passphrase";
  const std::string kSvcPassphrase = "the service installation passphrase";
  ASSERT_NO_FATAL_FAILURE(install(victim, kVictimPassphrase));
  const std::string victimValue = "a value only the victim's host may read";
  const std::string victimCipher = KestAESCipher::encryptEx(victimValue, kVictimPassphrase, 0);
  ASSERT_FALSE(victimCipher.empty());

  // The service user's installation on the default key: no crypto.cfg, the RSA password
  // encrypted under the default key.
  ASSERT_NO_FATAL_FAILURE(install(root, kSvcPassphrase, svc.owner()));
  const std::string conf = root + "/etc/conf";
  const std::string rsaCfg = root + "/etc/ssl/rsakey/rsakey.cfg";
  const std::string password =
      KestAESCipher::decryptEx(iniValue(slurp(rsaCfg), "privateKeyPassword"), kSvcPassphrase, 0);
  ASSERT_FALSE(password.empty());
  fs::remove(conf + "/crypto.cfg");
  writeFile(rsaCfg, "[rsakey]\nprivateKeyPassword = " + KestAESCipher::encrypt(password) + "\n");
  ASSERT_EQ(chown(rsaCfg.c_str(), svc.uid(), svc.gid()), 0);
  const std::string loot = at("loot");
  ASSERT_EQ(mkdir(loot.c_str(), 0700), 0);
  ASSERT_EQ(chown(loot.c_str(), svc.uid(), svc.gid()), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  const pid_t attacker = fork();
  if (attacker == 0) {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(svc.gid()) != 0 || setuid(svc.uid()) != 0) _exit(2);
    (void)!write(ready[1], "r", 1);
    // The rekey's load check: a process of this user that is not the test's. Once it has
    // ended (the parent's wait for it is held back by strace), plant.
    const std::string uid = "\nUid:\t" + std::to_string(svc.uid()) + "\t";
    const std::string testsChild = "\nPPid:\t" + std::to_string(getppid()) + "\n";
    pid_t check = -1;
    while (true) {
      if (check < 0) {
        for (const auto& e : fs::directory_iterator("/proc")) {
          const std::string name = e.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          const pid_t pid = std::stoi(name);
          if (pid == getpid()) continue;
          const std::string status = slurp(e.path().string() + "/status");
          if (has(status, uid) && !has(status, testsChild)) check = pid;
        }
      } else {
        const std::string status = slurp("/proc/" + std::to_string(check) + "/status");
        if (status.empty() || has(status, "\nState:\tZ")) break;
      }
    }
    const std::string swapped = rsaCfg + ".swap";
    std::ofstream(swapped) << "[rsakey]\nprivateKeyPassword = " << victimCipher << "\n";
    if (rename(swapped.c_str(), rsaCfg.c_str()) != 0 ||
        symlink((victim + "/etc/conf/crypto.cfg").c_str(), (conf + "/crypto.cfg").c_str()) != 0) {
      _exit(5);
    }
    (void)!write(ready[1], "p", 1);
    // Until the rekey is over (the test kills this process then).
    const std::string stage = root + "/etc/.kestcipher-rekey.tmp/new/etc";
    bool gotCfg = false;
    bool gotCrypto = false;
    while (!(gotCfg && gotCrypto)) {
      gotCfg = gotCfg || link((stage + "/ssl/rsakey/rsakey.cfg").c_str(),
                              (loot + "/rsakey.cfg").c_str()) == 0;
      gotCrypto = gotCrypto ||
                  link((stage + "/conf/crypto.cfg").c_str(), (loot + "/crypto.cfg").c_str()) == 0;
    }
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the attacker could not watch rsakey.pem";

  // The load check's child is held 300 ms after it has taken on the user (long enough to be
  // seen), the parent 1.5 s after it has reaped the child (long enough to plant).
  const ToolResult r =
      run(kestcipher({"rekey", root, "--passphrase-file", passFile("the new passphrase")})
              .under({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=setuid,wait4",
                      "-e", "inject=setuid:delay_exit=300000:when=1", "-e",
                      "inject=wait4:delay_exit=1500000:when=1"}));
  kill(attacker, SIGKILL);
  int status = 0;
  waitpid(attacker, &status, 0);
  const bool planted = read(ready[0], &c, 1) == 1 && c == 'p';
  close(ready[0]);
  ASSERT_TRUE(planted) << "the attacker never planted (status " << status << ")\n" << r.all();

  // Whatever the service user took, it holds no plaintext of the other installation.
  std::string taken;
  if (fs::exists(loot + "/rsakey.cfg") && fs::exists(loot + "/crypto.cfg")) {
    const std::string passphrase =
        KestAESCipher::decrypt(iniValue(slurp(loot + "/crypto.cfg"), "cryptopassphrase_encrypted"));
    taken = KestAESCipher::decryptEx(iniValue(slurp(loot + "/rsakey.cfg"), "privateKeyPassword"),
                                     passphrase, 0);
  }
  EXPECT_NE(taken, victimValue) << "the service user read the victim's value\n" << r.all();
  EXPECT_FALSE(fs::exists(loot + "/rsakey.cfg")) << r.all();
  EXPECT_FALSE(has(r.all(), victimValue));
  // The other installation is as it was.
  EXPECT_EQ(run(kestcipher({"encrypt", "--key", "dynamic"}).withRoot(victim)).status, 0);
}

// A kept generation planted as a link to another installation's crypto.cfg is refused, named,
// by every command that reads kept keys (audit, recrypt --from previous, --key previous:N), and
// the file it would have re-encrypted is left as it was.
TEST_F(HostileTreeTest, AKeptGenerationThatIsALinkIsRefusedByEveryReader) {
  const std::string victim = at("victim");
  const std::string root = at("svc");
  ASSERT_NO_FATAL_FAILURE(install(victim, "the victim installation passphrase"));
  ASSERT_NO_FATAL_FAILURE(install(root, "the service installation passphrase"));
  const std::string planted = root + "/etc/conf/crypto.cfg.previous.9";
  ASSERT_EQ(symlink((victim + "/etc/conf/crypto.cfg").c_str(), planted.c_str()), 0);
  const std::string cipher =
      KestAESCipher::encryptEx("the victim's value", "the victim installation passphrase", 0);
  const std::string app = at("appcfg");
  fs::create_directories(app);
  const std::string text = "[db]\npassword = " + cipher + "\n";
  writeFile(app + "/app.cfg", text);

  const std::vector<std::vector<std::string>> runs = {
      {"audit", "--root", root, app},
      {"recrypt", "--root", root, "--from", "previous", "--to", "dynamic", "--ini",
       app + "/app.cfg"},
      {"decrypt", "--root", root, "--key", "previous:9"},
      {"decrypt", "--root", root, "--key", "previous"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const ToolResult r = toolWithoutRoot(args, cipher + "\n");
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_TRUE(has(r.err, planted + ": is a symbolic link")) << r.all();
    EXPECT_FALSE(has(r.all(), "the victim's value")) << r.all();
    EXPECT_FALSE(has(r.out, "previous:9")) << r.out;
  }
  EXPECT_EQ(slurp(app + "/app.cfg"), text);
}

// Root's check over a rsakey.pem the service user made a link to a file only root may read
// examines nothing through it: the file's size (over the 4096 bytes the library reads) is not
// printed, and root's own load does not run.
TEST_F(HostileTreeTest, RootsCheckLooksThroughNoLinkOfTheServiceUser) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string root = at("svc");
  ASSERT_NO_FATAL_FAILURE(install(root, "a passphrase", svc.owner()));
  const std::string secret = at("root-only.bin");
  writeFile(secret, std::string(12345, 'k'));
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string pem = root + "/etc/ssl/rsakey/rsakey.pem";
  ASSERT_EQ(svc.runAs([&] {
    return unlink(pem.c_str()) == 0 && symlink(secret.c_str(), pem.c_str()) == 0;
  }),
            0);
  const ToolResult r = toolWithoutRoot({"check", root});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(has(r.all(), "12345")) << r.out;
  EXPECT_TRUE(has(r.out, pem + " is a symbolic link")) << r.out;
  EXPECT_TRUE(has(r.out, "not loaded by root")) << r.out;
}

// The load check's child runs as the service user, who can stop it: root's rekey kills it once
// its deadline passes, fails saying so, leaves the installation as it was and holds no lock.
// The test build pauses the child at its start, long enough for the user to find and stop it.
TEST_F(HostileTreeTest, AStoppedLoadCheckIsKilledAtItsDeadline) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  const std::string root = at("svc");
  ASSERT_NO_FATAL_FAILURE(install(root, "a passphrase", svc.owner()));
  const std::string before = slurp(root + "/etc/conf/crypto.cfg");

  Launch call = kestcipher({"rekey", root, "--passphrase-file", passFile("another passphrase")})
                    .withEnv("KESTCIPHER_LOAD_CHECK_DEADLINE_MS", "4000")
                    .withEnv("KESTCIPHER_LOAD_CHECK_PAUSE_MS", "2500");
  call.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  pid_t stopped = -1;
  std::thread stopper([&] {
    // The service user's process that is not the test's: the load check's child.
    while (!done && stopped < 0) {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/PID of a process that changed its ids is root's: its status says who it is,
        // and its parent's name that it is the tool's child.
        const std::string status = slurp(e.path().string() + "/status");
        const std::string uid = "\nUid:\t" + std::to_string(svc.uid()) + "\t";
        const auto ppid = status.find("\nPPid:\t");
        if (!has(status, uid) || ppid == std::string::npos) continue;
        const std::string parent = status.substr(ppid + 7, status.find('\n', ppid + 7) - ppid - 7);
        if (slurp("/proc/" + parent + "/comm").rfind("kestcipher_inte", 0) != 0) continue;
        const pid_t pid = std::stoi(name);
        if (svc.runAs([pid] { return kill(pid, SIGSTOP) == 0; }) == 0) stopped = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const ToolResult r = run(call);
  done = true;
  stopper.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GT(stopped, 0) << "the load check's child was never found\n" << r.all();
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(has(r.err, "did not finish within 4000 ms")) << r.err;
  EXPECT_LT(seconds, 20.0);
  EXPECT_NE(kill(stopped, 0), 0) << "the stopped child outlived the rekey";
  EXPECT_EQ(slurp(root + "/etc/conf/crypto.cfg"), before);
  const ToolResult again =
      toolWithoutRoot({"rekey", root, "--passphrase-file", passFile("a third one")});
  EXPECT_EQ(again.status, 0) << again.all();
}

}  // namespace
}  // namespace kest_test
