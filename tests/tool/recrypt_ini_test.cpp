// SPDX-License-Identifier: Apache-2.0
// kestcipher recrypt --ini on the component tree of rotation_fixture.h: exactly the values under
// --from are re-encrypted (checked with the library), every other byte of each file stays, the
// owner, group and mode stay, a second run changes nothing, --dry-run writes nothing, a link is
// refused, and a failure injected into a rename or a flush leaves each file old or new.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/text.h"
#include "tool/rotation_fixture.h"

namespace kest_test {
namespace {

const char kFiles[][20] = {"app/db.cfg", "app/win.ini", "app/sub/deep.conf"};

class RecryptIniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.writeComponentFiles();
    for (const char* f : kFiles) before_[f] = slurp(t_.path(f));
  }

  ToolResult recrypt(const std::string& from, std::vector<std::string> extra = {},
                     std::vector<std::string> wrapper = {}) const {
    std::vector<std::string> args = {"recrypt", "--root", t_.root(), "--from",
                                     from,      "--to",   "dynamic"};
    for (const char* f : kFiles) {
      args.push_back("--ini");
      args.push_back(t_.path(f));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    Launch l = t_.launch(args);
    if (!wrapper.empty()) l.under(std::move(wrapper));
    return run(l);
  }

  // file is exactly as before, except that each value under `from` is now a cipher text of the
  // same plaintext under the dynamic key (and differs from the old one).
  void expectRewritten(const std::string& file, const std::string& from) const {
    const std::string now = slurp(t_.path(file));
    const std::string& old = before_.at(file);
    ASSERT_EQ(now.size(), old.size()) << file;  // same plaintext, same number of blocks
    std::size_t pos = 0;
    for (const StoredValue& v : t_.values()) {
      if (v.file != file || v.verdict != from) continue;
      const std::size_t at = old.find(v.value, pos);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(now.compare(pos, at - pos, old, pos, at - pos), 0) << file << " before " << v.key;
      const std::string fresh = now.substr(at, v.value.size());
      EXPECT_NE(fresh, v.value) << v.key;
      EXPECT_EQ(plaintextUnder("dynamic", fresh), v.plaintext) << v.key;
      pos = at + v.value.size();
    }
    EXPECT_EQ(now.compare(pos, std::string::npos, old, pos, std::string::npos), 0) << file;
  }

  bool unchanged(const std::string& file) const { return slurp(t_.path(file)) == before_.at(file); }

  void expectNoTemporaries() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(t_.tree())) {
      EXPECT_EQ(e.path().filename().string().find("kestcipher"), std::string::npos) << e.path();
    }
  }

  RotationTree t_;
  std::map<std::string, std::string> before_;
};

// From each kept generation in turn: exactly those values change, owner, group and mode stay,
// a second run changes nothing, and audit then reports no value under a kept generation.
TEST_F(RecryptIniTest, RewritesExactlyTheValuesUnderFromAndKeepsEverythingElse) {
  const bool root = ::geteuid() == 0;
  for (const char* f : kFiles) {
    ASSERT_EQ(::chmod(t_.path(f).c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(t_.path(f).c_str(), 1, 1), 0);  // daemon:daemon on Debian
    }
  }
  ToolResult r = recrypt("previous:1");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("recrypt: 2 values re-encrypted in 2 of 3 files"), std::string::npos)
      << r.out;
  for (const char* f : kFiles) expectRewritten(f, "previous:1");
  EXPECT_TRUE(unchanged("app/sub/deep.conf"));
  for (const char* f : kFiles) {
    struct stat st {};
    ASSERT_EQ(::stat(t_.path(f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
    if (root) {
      EXPECT_EQ(st.st_uid, 1u) << f;
      EXPECT_EQ(st.st_gid, 1u) << f;
    }
  }

  // Run again: nothing decrypts under previous:1 any more, nothing is written.
  for (const char* f : kFiles) before_[f] = slurp(t_.path(f));
  r = recrypt("previous:1");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("recrypt: 0 values re-encrypted in 0 of 3 files"), std::string::npos);
  for (const char* f : kFiles) EXPECT_TRUE(unchanged(f)) << f;

  r = recrypt("previous");  // the latest generation, previous:2
  ASSERT_EQ(r.status, 0) << r.all();
  for (const char* f : kFiles) expectRewritten(f, "previous:2");
  expectNoTemporaries();

  r = t_.tool({"audit", t_.tree(), "--json"});
  const ToolResult parsed = runPython(kJsonFindings, r.out);
  ASSERT_EQ(parsed.status, 0) << r.out;
  EXPECT_EQ(parsed.out.find("|previous:"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("|default|"), std::string::npos) << parsed.out;  // still reported
  EXPECT_NE(parsed.out.find("|unknown|"), std::string::npos) << parsed.out;
}

// After two rekeys, moving the values of the latest generation leaves those of the older one:
// the run says how many stay and under which generation, with the command that moves them (as
// printed, FILE... filled in); once they are moved, nothing more is said.
TEST_F(RecryptIniTest, ValuesLeftUnderAnOlderGenerationAreCountedWithTheirMove) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"--dry-run"}, std::vector<std::string>{"-q"}}) {
    const ToolResult r = recrypt("previous", extra);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(lineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("2 values " + std::string(extra[0] == "-q" ? "stay" : "would stay") +
                         " under older kept generations: previous:1 (2)"),
              std::string::npos)
        << r.err;
  }
  const ToolResult moved = recrypt("previous");
  const std::string hint =
      "`kestcipher recrypt --root " + t_.root() + " --from previous:1 --to dynamic --ini FILE...`";
  EXPECT_NE(moved.err.find(hint), std::string::npos) << moved.err;

  // The hint as printed, FILE... the files given.
  std::vector<std::string> args = {"recrypt",    "--root", t_.root(), "--from",
                                   "previous:1", "--to",   "dynamic", "--ini"};
  for (const char* f : kFiles) args.push_back(t_.path(f));
  const ToolResult r = t_.tool(args);
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("recrypt: 2 values re-encrypted"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(recrypt("previous").err, "");
}

TEST_F(RecryptIniTest, DryRunListsWhatWouldChangeAndWritesNothing) {
  const ToolResult r = recrypt("previous:2", {"--dry-run"});
  ASSERT_EQ(r.status, 0) << r.all();
  for (const StoredValue& v : t_.values()) {
    const std::string head = t_.path(v.file) + ":" + std::to_string(v.line) + ": [" + v.section +
                             "] " + v.key + ": would re-encrypt from previous:2 to dynamic";
    EXPECT_EQ(r.out.find(head) != std::string::npos, v.verdict == "previous:2") << head;
    EXPECT_EQ(r.all().find(v.plaintext), std::string::npos);
  }
  for (const char* f : kFiles) EXPECT_TRUE(unchanged(f)) << f;
  expectNoTemporaries();
}

// A link given as a file is refused (a rename would replace the link, not what it points to);
// the other files of the run are still rewritten. Same keys, bad combinations and the
// installation's own files are refused without writing.
TEST_F(RecryptIniTest, RefusesALinkAndBadOptionsWithoutWriting) {
  writeFile(t_.outside() + "/target.cfg",
            "[x]\npassword = " + cipherUnder("previous:2", "outside") + "\n");
  const std::string target = slurp(t_.outside() + "/target.cfg");
  std::filesystem::create_symlink(t_.outside() + "/target.cfg", t_.path("app/link.cfg"));
  ToolResult r = recrypt("previous:2", {"--ini", t_.path("app/link.cfg")});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find(t_.path("app/link.cfg") + ": left unchanged: a symbolic link"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::is_symlink(t_.path("app/link.cfg")));
  EXPECT_EQ(slurp(t_.outside() + "/target.cfg"), target);
  expectRewritten("app/db.cfg", "previous:2");

  const std::string db = slurp(t_.path("app/db.cfg"));
  const std::string rsaCfg = slurp(t_.root() + "/etc/ssl/rsakey/rsakey.cfg");
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"recrypt", "--from", "dynamic", "--to", "dynamic", "--ini", t_.path("app/db.cfg")}, 1},
      {{"recrypt", "--from", "previous:1", "--to", "dynamic", "--form", "vector-hex", "--ini",
        t_.path("app/db.cfg")},
       1},
      {{"recrypt", "--from", "previous:9", "--to", "dynamic", "--ini", t_.path("app/db.cfg")}, 1},
      {{"recrypt", "--from", "previous:1", "--to", "dynamic", "--dry-run"}, 2},
      {{"recrypt", "--from", "dynamic", "--to", "default", "--ini",
        t_.root() + "/etc/ssl/rsakey/rsakey.cfg"},
       0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--root", t_.root()});
    r = t_.tool(args);
    EXPECT_EQ(r.status, c.status) << args[4] << args.back() << "\n" << r.all();
    EXPECT_EQ(slurp(t_.path("app/db.cfg")), db);
  }
  EXPECT_EQ(slurp(t_.root() + "/etc/ssl/rsakey/rsakey.cfg"), rsaCfg);
  EXPECT_NE(r.out.find("rsakey.cfg: skipped: the installation's own file"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("; 1 installation file skipped"), std::string::npos) << r.out;
}

// The rotation recipe over a tree that holds the installation as well (every *.cfg below it,
// as `find` gives them): the installation's own files are skipped with a note, the components'
// values move, and the run succeeds.
TEST_F(RecryptIniTest, AFindOverATreeHoldingTheInstallationSkipsItsOwnFiles) {
  std::vector<std::string> args = {"recrypt",    "--root", t_.root(), "--from",
                                   "previous:2", "--to",   "dynamic", "--ini"};
  std::vector<std::string> own;
  for (const auto& e : std::filesystem::recursive_directory_iterator(t_.root())) {
    if (e.is_regular_file() && e.path().filename().string().find(".cfg") != std::string::npos) {
      own.push_back(e.path().string());
    }
  }
  ASSERT_GE(own.size(), 2U);  // crypto.cfg, its kept generations, rsakey.cfg
  std::vector<std::string> before;
  for (const std::string& f : own) before.push_back(slurp(f));
  args.insert(args.end(), own.begin(), own.end());
  args.push_back(t_.path("app/db.cfg"));
  const ToolResult r = t_.tool(args, "");
  EXPECT_EQ(r.status, 0) << r.all();
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_EQ(slurp(own[i]), before[i]) << own[i];
    EXPECT_NE(
        r.out.find(own[i] + ": skipped: the installation's own file (rekey keeps its values)"),
        std::string::npos)
        << r.out;
  }
  EXPECT_NE(r.out.find("0 files failed"), std::string::npos) << r.out;
  expectRewritten("app/db.cfg", "previous:2");

  // -q: only what failed is said.
  const ToolResult quiet = t_.tool({"recrypt", "-q", "--root", t_.root(), "--from", "previous:2",
                                    "--to", "dynamic", "--ini", own.front()});
  EXPECT_EQ(quiet.status, 0) << quiet.all();
  EXPECT_EQ(quiet.all(), "");
}

// --ini resolves its keys as the value commands do: a key that falls back to the built-in key
// is refused with the reason and the way to allow it, and --allow-default-key allows it.
TEST_F(RecryptIniTest, AKeyThatFallsBackToTheBuiltInKeyIsRefusedUnlessAllowed) {
  Installation fallback;  // no crypto.cfg: its dynamic key is the built-in key
  fallback.makeDirectories();
  const std::string file = t_.path("default.cfg");
  const std::string text =
      "[s]\npassword = " + cipherUnder("default", "under the built-in key") + "\n";
  writeFile(file, text);
  std::vector<std::string> args = {"recrypt",
                                   "--root",
                                   fallback.root(),
                                   "--from",
                                   "dynamic",
                                   "--to",
                                   "passphrase",
                                   "--to-passphrase-file",
                                   t_.secretFile("to", "a passphrase of its own"),
                                   "--ini",
                                   file};
  ToolResult r = run(kestcipher(args).withRoot(fallback.root()));
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find("--from dynamic is the built-in default key: " + fallback.cryptoCfg() +
                       ": missing (give --allow-default-key"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(file), text);

  args.push_back("--allow-default-key");
  r = run(kestcipher(args).withRoot(fallback.root()));
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("1 value re-encrypted in 1 of 1 file"), std::string::npos) << r.out;
  const std::string now = slurp(file);
  EXPECT_EQ(
      KestAESCipher::decryptEx(now.substr(now.find("= ") + 2, 64), "a passphrase of its own", 0),
      "under the built-in key");
}

// A failure injected into the rename of each file in turn, and into the flush of the first,
// leaves every file either exactly as it was or exactly rewritten; the failed file is reported
// and no temporary file is left. The files are written in the order given, db.cfg and win.ini
// being the two with values under previous:1. (A write is not injected: the sanitizers' own
// writes would take the failure.)
TEST_F(RecryptIniTest, AnInjectedFailureLeavesEachFileOldOrNew) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* inject;
    const char* failed;  // the file left as it was
  } cases[] = {
      {"renameat,renameat2:error=EIO:when=1", "app/db.cfg"},
      {"renameat,renameat2:error=EIO:when=2", "app/win.ini"},
      {"fsync:error=EIO:when=1", "app/db.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inject);
    for (const char* f : kFiles) writeFile(t_.path(f), before_[f]);
    const ToolResult r =
        recrypt("previous:1", {},
                {strace, "-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=") + c.inject});
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.out.find(t_.path(c.failed) + ": left unchanged"), std::string::npos) << r.out;
    for (const char* f : {"app/db.cfg", "app/win.ini"}) {
      if (std::string(f) == c.failed) {
        EXPECT_TRUE(unchanged(f)) << f;
      } else {
        expectRewritten(f, "previous:1");
      }
    }
    expectNoTemporaries();
  }
}

}  // namespace
}  // namespace kest_test
