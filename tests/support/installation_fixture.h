// SPDX-License-Identifier: Apache-2.0
// The one installation the tool's tests set up: a scratch directory (0755, so that a service
// user can reach what is made in it, removed with the object) and ROOT below it, which does not
// exist until a test makes it (init, or the write* helpers for a tree the tool did not write).
// Secret files are made beside ROOT, never in it; tool() runs the tool with KEST_ROOT at ROOT
// (tool_launcher.h), toolWithoutRoot() with KEST_ROOT unset. InstallationTest is the GoogleTest
// fixture around it; suites that share one tree across tests hold an Installation themselves.
//
// Not thread-safe; one object per test (or per suite).
#ifndef KEST_TESTS_INSTALLATION_FIXTURE_H
#define KEST_TESTS_INSTALLATION_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/files.h"
#include "support/tool_launcher.h"

// A case that needs root (a throwaway service user, files only root may read) skips otherwise.
#define KEST_SKIP_UNLESS_ROOT()                                                            \
  if (geteuid() != 0) {                                                                    \
    GTEST_SKIP() << "needs root (a throwaway service user, files only root may read); CI " \
                    "runs the tests as root";                                              \
  }

namespace kest_test {

// The passphrases of the tests' installations: the first one, the one a rekey sets, a third.
inline constexpr char kOld[] = "the old installation passphrase";
inline constexpr char kNew[] = "the new installation passphrase";
inline constexpr char kThird[] = "a third installation passphrase";

class Installation {
 public:
  Installation() : scratch_(makeTempDir("kest-install")) {
    chmod(scratch_.c_str(), 0755);  // a service user may need to reach the tree
  }
  ~Installation() { removeTree(scratch_); }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  const std::string& scratch() const { return scratch_; }
  // A path in the scratch directory, beside ROOT.
  std::string at(const std::string& name) const { return scratch_ + "/" + name; }

  std::string root() const { return at("install"); }
  std::string conf() const { return root() + "/etc/conf"; }
  std::string cryptoCfg() const { return conf() + "/crypto.cfg"; }
  std::string rsaDir() const { return root() + "/etc/ssl/rsakey"; }
  std::string rsaCfg() const { return rsaDir() + "/rsakey.cfg"; }
  std::string rsaPem() const { return rsaDir() + "/rsakey.pem"; }
  // The journal of a rekey or init --force that has committed.
  std::string journal() const { return root() + "/etc/.kestcipher-rekey"; }

  // An empty tree: ROOT's etc/conf and etc/ssl/rsakey, no file in them.
  void makeDirectories() const {
    std::filesystem::create_directories(conf());
    std::filesystem::create_directories(rsaDir());
  }
  // A tree the tool did not write: each writes its file under ROOT, making the directories.
  void writeCryptoCfg(const std::string& text) const { writeBelow(cryptoCfg(), text); }
  void writeRsaCfg(const std::string& text) const { writeBelow(rsaCfg(), text); }
  void writeRsaPem(const std::string& text) const { writeBelow(rsaPem(), text); }

  // A file `name` beside ROOT holding content and a line end.
  std::string secretFile(const std::string& name, const std::string& content) const {
    const std::string path = at(name);
    writeFile(path, content + "\n");
    return path;
  }
  // A new passphrase file on each call, holding passphrase (a passphrase of its own, new each
  // call, when empty).
  std::string passFile(const std::string& passphrase = "") const {
    const int n = files_++;
    return secretFile(
        "pass-" + std::to_string(n),
        passphrase.empty() ? "installation passphrase " + std::to_string(n) : passphrase);
  }

  // The tool with args and KEST_ROOT at ROOT, for a test to add to.
  Launch launch(std::vector<std::string> args) const {
    return kestcipher(std::move(args)).withRoot(root());
  }
  ToolResult tool(std::vector<std::string> args, const std::string& input = "") const {
    return run(launch(std::move(args)).withInput(input));
  }
  ToolResult toolWithoutRoot(std::vector<std::string> args, const std::string& input = "") const {
    return run(kestcipher(std::move(args)).withInput(input));
  }

  // init of where (ROOT by default) with 2048-bit RSA and passphrase (see passFile), then extra.
  ToolResult initAt(const std::string& where, const std::string& passphrase = "",
                    std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {
        "init", where, "--bits", "2048", "--passphrase-file", passFile(passphrase)};
    a.insert(a.end(), extra.begin(), extra.end());
    return tool(a);
  }
  ToolResult init(const std::string& passphrase = "", std::vector<std::string> extra = {}) const {
    return initAt(root(), passphrase, std::move(extra));
  }
  ToolResult rekey(const std::string& passphrase = "") const {
    return tool({"rekey", root(), "--passphrase-file", passFile(passphrase)});
  }
  // The installation's RSA public key as DER, by pubkey.
  std::string publicKeyDer() const { return tool({"pubkey", root(), "--der"}).out; }

  // The passphrase whose key the installation gives for `key`, as the tool's library sees it:
  // one of the candidates, or "" for none.
  std::string dynamicPassphrase(const std::vector<std::string>& candidates,
                                const std::string& key = "dynamic") const {
    const std::string out = tool({"encrypt", "--key", key}, "probe\n").out;
    for (const std::string& p : candidates) {
      if (out == underPassphrase(p, "probe") + "\n") return p;
    }
    return "";
  }
  // ROOT as a pristine installation under passphrase (one key generation), copied into place
  // afresh on each call: the first call makes it.
  void freshInstallation(const std::string& passphrase) {
    const std::string pristine = at("pristine");
    if (!std::filesystem::exists(pristine)) {
      ASSERT_EQ(init(passphrase).status, 0);
      std::filesystem::copy(root(), pristine, std::filesystem::copy_options::recursive);
    }
    std::filesystem::remove_all(root());
    std::filesystem::copy(pristine, root(), std::filesystem::copy_options::recursive);
  }
  // The kept crypto.cfg generations.
  int generationCount() const {
    int n = 0;
    for (const std::string& name : entriesOf(conf())) {
      n += name.rfind("crypto.cfg.previous", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  // Staging trees, journals and temporary files left anywhere below ROOT.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root())) {
      if (e.path().filename().string().rfind(".kestcipher", 0) == 0) found.push_back(e.path());
    }
    return found;
  }
  // The tool with args under strace, one call of the syscalls failing with error at its n-th
  // use.
  ToolResult failing(const std::string& syscalls, const std::string& error, int n,
                     std::vector<std::string> args) const {
    return run(
        launch(std::move(args))
            .under({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscalls,
                    "-e",
                    "inject=" + syscalls + ":error=" + error + ":when=" + std::to_string(n)}));
  }
  // The tool with args and at most `files` open descriptors.
  ToolResult withFileLimit(int files, std::vector<std::string> args) const {
    Launch l = launch(std::move(args));
    l.openFileLimit = static_cast<rlim_t>(files);
    return run(l);
  }

 private:
  static void writeBelow(const std::string& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    writeFile(path, text);
  }

  std::string scratch_;
  mutable int files_ = 0;
};

class InstallationTest : public ::testing::Test, public Installation {};

}  // namespace kest_test

#endif  // KEST_TESTS_INSTALLATION_FIXTURE_H
