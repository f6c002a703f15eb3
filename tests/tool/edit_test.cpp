// SPDX-License-Identifier: Apache-2.0
// kestcipher edit FILE with a scripted editor (a shell script the tool runs as $EDITOR) over the
// component files of rotation_fixture.h (comments, CRLF ends and a byte order mark, a duplicate
// key, values under older generations, the default key and no key of the installation, a last
// line without a break): the view the editor is given, the file written back (every byte
// outside the changed values as it was), a view left on a memory file system only and gone
// afterwards, what is refused and writes nothing, the signals that end it, a SIGKILL's leftover
// (named by check, removed by the next edit), another writer meanwhile, planted parents, no
// file created outside the view's directory (strace), and kills at random moments.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/service_user.h"
#include "support/tool_pty.h"
#include "tool/rotation_fixture.h"

namespace kest_test {
namespace {

// The scripted editor. Its last argument is the view; it runs in the view's directory. It
// records its directory, the view's name, the file system it is on and (unless EDIT_NO_LOG) the
// view it was given in $EDIT_LOG.*, then does $EDIT_ACTION: sed runs $EDIT_SED on the view,
// append adds $EDIT_LINE, fail exits 3, sleep waits (after touching $EDIT_LOG.started), writer
// appends a line to $EDIT_OTHER (another writer of FILE) and runs $EDIT_SED, twice runs $EDIT_SED
// the first time and $EDIT_SED2 the next, none does nothing.
constexpr char kEditorScript[] = R"(#!/bin/sh
for f; do :; done
if [ -z "$EDIT_NO_LOG" ]; then
  pwd > "$EDIT_LOG.cwd"; printf '%s' "$f" > "$EDIT_LOG.name"; stat -f -c %T . > "$EDIT_LOG.fs"
  cat "$f" > "$EDIT_LOG.view"; echo $$ > "$EDIT_LOG.pid"
fi
case "$EDIT_ACTION" in
  sed) sed -i -e "$EDIT_SED" "$f" ;;
  append) sed -i -e "$EDIT_SED" "$f"; printf '%b' "$EDIT_LINE" >> "$f" ;;
  fail) exit 3 ;;
  sleep) echo $$ > "$EDIT_LOG.pid"; : > "$EDIT_LOG.started"; exec sleep 30 ;;
  writer) printf 'other = writer\n' >> "$EDIT_OTHER"; sed -i -e "$EDIT_SED" "$f" ;;
  twice) if [ -e "$EDIT_LOG.once" ]; then sed -i -e "$EDIT_SED2" "$f"
         else : > "$EDIT_LOG.once"; sed -i -e "$EDIT_SED" "$f"; fi ;;
esac
)";

// The lines of text, each with its line break ("\r\n", "\n" or none on a last line).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    e = e == std::string::npos ? text.size() : e + 1;
    out.push_back(text.substr(b, e - b));
    b = e;
  }
  return out;
}

std::string valueOfLine(const std::string& line) {
  const auto eq = line.find('=');
  std::string v = line.substr(eq + 1);
  const auto b = v.find_first_not_of(" \t");
  const auto e = v.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : v.substr(b, e - b + 1);
}

// The value of the first line of text that sets key.
std::string iniValueOf(const std::string& text, const std::string& key) {
  for (const std::string& line : linesOf(text)) {
    if (line.rfind(key, 0) == 0 && line.find('=') != std::string::npos) return valueOfLine(line);
  }
  return "";
}

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.writeComponentFiles();
    xdg_ = t_.at("runtime");
    ASSERT_EQ(::mkdir(xdg_.c_str(), 0700), 0);
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
      GTEST_SKIP() << "/dev/shm is not tmpfs here: the tests need a memory file system";
    }
    // The view's parent: a directory of the test's own on /dev/shm, so that a run killed here
    // leaves nothing where other tests or users look.
    shm_ = makeTempDir("/dev/shm/kest-edit-test");
    ::chmod(shm_.c_str(), 0700);
    editor_ = t_.at("editor.sh");
    writeFile(editor_, kEditorScript);
    ::chmod(editor_.c_str(), 0755);
    log_ = t_.at("log");
  }
  void TearDown() override {
    if (!shm_.empty()) removeTree(shm_);
  }

  Launch edit(const std::string& file, const std::string& action,
              std::vector<std::pair<std::string, std::string>> env = {}) const {
    Launch l = t_.launch({"edit", file})
                   .withEnv("XDG_RUNTIME_DIR", shm_)
                   .withEnv("EDITOR", editor_)
                   .withEnv("VISUAL", "")
                   .withEnv("EDIT_LOG", log_)
                   .withEnv("EDIT_ACTION", action);
    for (const auto& [n, v] : env) l.withEnv(n, v);
    return l;
  }
  std::string logged(const std::string& what) const { return slurp(log_ + "." + what); }
  // The entries of the view's parent: none once edit is done.
  std::vector<std::string> leftInParent() const { return entriesOf(shm_); }

  RotationTree t_;
  std::string xdg_, shm_, editor_, log_;
};

// The view: every byte of the file, a value under the dynamic key as {kest-secret:PLAINTEXT},
// others kept as cipher text with the key that reads them when one of the installation does.
TEST_F(EditTest, TheViewShowsEachSecretInPlaceAndMarksTheOthers) {
  for (const char* rel : {"app/db.cfg", "app/win.ini", "app/sub/deep.conf"}) {
    SCOPED_TRACE(rel);
    const std::string before = slurp(t_.path(rel));
    const ToolResult r = run(edit(t_.path(rel), "none"));
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.out.find("no change; nothing written"), std::string::npos) << r.out;
    std::string expected = before;
    for (const StoredValue& v : t_.values()) {
      if (v.file != rel || v.verdict == "plaintext") continue;
      std::string shown;
      if (v.verdict == "dynamic") {
        shown = "{kest-secret:" + v.plaintext + "}";
      } else if (v.verdict == "unknown") {
        shown = "{kest-cipher:" + v.value + "}";
      } else {
        shown = "{kest-cipher(" + v.verdict + "):" + v.value + "}";
      }
      const auto at = expected.find(v.value);
      ASSERT_NE(at, std::string::npos);
      expected.replace(at, v.value.size(), shown);
    }
    EXPECT_EQ(logged("view"), expected);
    EXPECT_EQ(slurp(t_.path(rel)), before);
    // In a directory of its own, 0700, on tmpfs, gone once edit is done.
    const std::string dir = logged("cwd");
    EXPECT_EQ(dir.rfind(shm_ + "/kestcipher-edit.", 0), 0u) << dir;
    EXPECT_EQ(logged("fs"), "tmpfs\n");
    EXPECT_FALSE(std::filesystem::exists(dir.substr(0, dir.size() - 1)));
    EXPECT_TRUE(leftInParent().empty());
  }
}

// A changed secret and an added one are encrypted under the dynamic key; a secret left as it
// was keeps its cipher text, and every other byte (comments, a BOM, CRLF ends, values under
// other keys, a duplicate key, a last line without a break) is what the editor left.
TEST_F(EditTest, WritesTheChangedAndAddedSecretsAndKeepsEveryOtherByte) {
  struct Case {
    const char* file;
    const char* sed;        // run on the view
    const char* added;      // a line appended to the view ("" for none)
    int changedLine;        // the line whose value becomes newPlain (0: none)
    const char* newPlain;   // the changed line's new secret
    const char* plainLine;  // a line changed in the clear ("" for none): its new text
    int plainAt;
  } cases[] = {
      {"app/db.cfg", "s/host = db.internal/host = db2.internal/",
       "added = {kest-secret:an added one}\\n", 0, "", "host = db2.internal\n", 4},
      {"app/win.ini", "s/{kest-secret:new windows password}/{kest-secret:changed in vi}/",
       "Extra = {kest-secret:crlf secret}\\r\\n", 5, "changed in vi", "", 0},
      {"app/sub/deep.conf", "s/{kest-secret:deep value}/{kest-secret:deeper value}/", "", 2,
       "deeper value", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = t_.path(c.file);
    const std::string before = slurp(path);
    const ToolResult r = run(edit(path, "append", {{"EDIT_SED", c.sed}, {"EDIT_LINE", c.added}}));
    ASSERT_EQ(r.status, 0) << r.all();
    const std::string after = slurp(path);
    const std::vector<std::string> old = linesOf(before), now = linesOf(after);
    const bool adds = std::string(c.added).size() > 0;
    ASSERT_EQ(now.size(), old.size() + (adds ? 1 : 0)) << after;
    for (std::size_t i = 0; i < old.size(); ++i) {
      const int line = static_cast<int>(i) + 1;
      if (line == c.changedLine) {
        const std::string v = valueOfLine(now[i]);
        EXPECT_EQ(plaintextUnder("dynamic", v), c.newPlain);
        std::string expected = old[i];
        expected.replace(expected.find(valueOfLine(old[i])), valueOfLine(old[i]).size(), v);
        EXPECT_EQ(now[i], expected) << "only the value changes";
      } else if (line == c.plainAt) {
        EXPECT_EQ(now[i], c.plainLine);
      } else {
        EXPECT_EQ(now[i], old[i]) << "line " << line;
      }
    }
    if (adds) {
      const std::string& last = now.back();
      const bool crlf = std::string(c.added).find("\\r") != std::string::npos;
      EXPECT_EQ(last.substr(last.size() - (crlf ? 2 : 1)), crlf ? "\r\n" : "\n");
      const std::string want = crlf ? "crlf secret" : "an added one";
      EXPECT_EQ(plaintextUnder("dynamic", valueOfLine(last)), want) << last;
    }
    EXPECT_NE(r.out.find("written"), std::string::npos) << r.out;
    EXPECT_TRUE(leftInParent().empty());
  }
  // --json says the same in one object.
  Launch l = edit(t_.path("app/sub/deep.conf"), "sed",
                  {{"EDIT_SED", "s/{kest-secret:deeper value}/{kest-secret:three}/"}});
  l.args.push_back("--json");
  const ToolResult js = run(l);
  EXPECT_EQ(js.status, 0) << js.all();
  EXPECT_NE(js.out.find("\"written\": true, \"encrypted\": 1, \"kept\": 0, \"under\": \"dynamic\""),
            std::string::npos)
      << js.out;
}

// What is refused writes nothing and leaves no view: the editor failing, a broken marker (with
// its line), a marker outside a value, a secret's plaintext without its marker; no change
// writes nothing and succeeds.
TEST_F(EditTest, RefusalsAndFailuresWriteNothingAndLeaveNoView) {
  struct Case {
    const char* what;
    const char* action;
    const char* sed;
    int status;
    const char* says;
  } cases[] = {
      {"editor fails", "fail", "", 1, "exited with status 3"},
      {"no change", "sed", "s/nothing here//", 0, "no change; nothing written"},
      {"no closing brace", "sed", "s/{kest-secret:db password}/{kest-secret:db password/", 1,
       "line 5: [database] password: a broken marker"},
      {"unknown marker", "sed", "s/{kest-secret:db password}/{kest-secrt:db password}/", 1,
       "line 5: [database] password: a broken marker"},
      {"broken cipher marker", "sed", "s/{kest-cipher(previous:1):[0-9A-Za-z]*}/{kest-cipher:zz}/",
       1, "line 9: [database] old_secret: a broken marker"},
      {"marker in a comment", "sed", "1s/$/ {kest-secret:x}/", 1,
       "line 1: a marker outside a value"},
      {"plaintext unmarked", "sed", "s/{kest-secret:\\(db password\\)}/\\1/", 1,
       "line 5: [database] password: holds a secret's plaintext without its marker"},
  };
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolResult r = run(edit(path, c.action, {{"EDIT_SED", c.sed}}));
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_NE(r.all().find(c.says), std::string::npos) << r.all();
    EXPECT_EQ(slurp(path), before);
    EXPECT_TRUE(leftInParent().empty());
    EXPECT_EQ(r.all().find("db password"), std::string::npos) << "no plaintext in a message";
  }
}

// -q: nothing on standard output or error on success, neither the view's line nor the warning
// for an editor edit does not know (the scripted one), and the result written; without it both
// are said.
TEST_F(EditTest, QuietSaysNothingOnSuccessAndWrites) {
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    writeFile(path, before);
    Launch l =
        edit(path, "sed", {{"EDIT_SED", "s/{kest-secret:db password}/{kest-secret:quiet}/"}});
    if (quiet) l.args.push_back("-q");
    const ToolResult r = run(l);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(plaintextUnder("dynamic", iniValueOf(slurp(path), "password")), "quiet");
    EXPECT_TRUE(leftInParent().empty());
    if (quiet) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.out.find(": written; 1 secret(s) encrypted"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("kestcipher: editing "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("is not an editor edit knows"), std::string::npos) << r.err;
    }
  }
}

// At a terminal a refused view is offered to the editor again: yes edits the same view (and
// writes what it becomes), no writes nothing.
TEST_F(EditTest, AtATerminalARefusedViewIsOfferedAgain) {
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  for (const bool again : {true, false}) {
    SCOPED_TRACE(again);
    std::remove((log_ + ".once").c_str());
    TerminalTool tool(edit(path, "twice",
                           {{"EDIT_SED", "s/{kest-secret:db password}/{kest-secret:db password/"},
                            {"EDIT_SED2", "s/{kest-secret:db password$/{kest-secret:mended}/"}}),
                      TerminalInput::kTerminal);
    ASSERT_TRUE(tool.waitFor("a broken marker")) << tool.terminal();
    ASSERT_TRUE(tool.waitFor("edit again? [Y/n]")) << tool.terminal();
    tool.type(again ? "y\n" : "n\n");
    const ToolResult r = tool.finish();
    if (again) {
      EXPECT_EQ(r.status, 0) << tool.terminal();
      EXPECT_EQ(plaintextUnder("dynamic", iniValueOf(slurp(path), "password")), "mended");
      writeFile(path, before);
    } else {
      EXPECT_EQ(r.status, 1) << tool.terminal();
      EXPECT_EQ(slurp(path), before);
    }
    EXPECT_TRUE(leftInParent().empty());
  }
}

// A ^C typed at the terminal is the editor's: it ends the scripted editor (a shell), not the
// tool, which says the editor failed and writes nothing.
TEST_F(EditTest, AnInterruptTypedAtTheTerminalIsTheEditors) {
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  TerminalTool tool(edit(path, "sleep"), TerminalInput::kTerminal);
  for (int i = 0; i < 1000 && !std::filesystem::exists(log_ + ".started"); ++i) usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(log_ + ".started")) << tool.terminal();
  tool.type("\x03");
  const ToolResult r = tool.finish();
  EXPECT_EQ(r.signal, 0) << tool.terminal();
  EXPECT_EQ(r.status, 1) << tool.terminal();
  EXPECT_NE(tool.terminal().find("was ended by a signal"), std::string::npos) << tool.terminal();
  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(leftInParent().empty());
}

// SIGINT, SIGTERM and SIGHUP sent while the editor runs end the editor and the tool (by that
// signal), wipe the view and write nothing.
TEST_F(EditTest, ASignalWhileTheEditorRunsEndsItAndWipesTheView) {
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::remove((log_ + ".started").c_str());
    RunningTool tool(edit(path, "sleep"));
    for (int i = 0; i < 1000 && !std::filesystem::exists(log_ + ".started"); ++i) usleep(10000);
    ASSERT_TRUE(std::filesystem::exists(log_ + ".started")) << tool.errors();
    const pid_t editor = std::stoi(logged("pid"));
    ASSERT_EQ(::kill(tool.pid(), sig), 0);
    EXPECT_EQ(tool.finish(), -1) << "ended by the signal: " << tool.errors();
    EXPECT_NE(tool.errors().find("interrupted by SIG"), std::string::npos) << tool.errors();
    EXPECT_NE(::kill(editor, 0), 0) << "the editor is ended too";
    EXPECT_EQ(slurp(path), before);
    EXPECT_TRUE(leftInParent().empty());
  }
}

// A signal that arrives while FILE is written back (the test build signals the tool at
// edit-write, with FILE locked and read) is held until the new FILE is in place: FILE is whole
// and new, the view is wiped, nothing is left beside FILE, and the run says so and ends as a
// rekey after its commit does (status 0).
TEST_F(EditTest, ASignalWhileFileIsWrittenIsHeldUntilItIsInPlace) {
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  const std::vector<std::string> beside = entriesOf(t_.path("app"));
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    writeFile(path, before);
    Launch l = edit(path, "sed",
                    {{"EDIT_SED", "s/{kest-secret:db password}/{kest-secret:while signalled}/"},
                     {"KESTCIPHER_SIGNAL_AT", "edit-write"},
                     {"KESTCIPHER_SIGNAL", std::to_string(sig)}});
    l.binary = KESTCIPHER_INTERRUPTIBLE_PATH;
    const ToolResult r = run(l);
    EXPECT_EQ(r.signal, 0) << r.all();
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_NE(r.err.find(path + ": a signal arrived while it was written; the edit was finished\n"),
              std::string::npos)
        << r.err;
    const std::string after = slurp(path);
    EXPECT_EQ(plaintextUnder("dynamic", iniValueOf(after, "password")), "while signalled");
    EXPECT_EQ(linesOf(after).size(), linesOf(before).size());
    EXPECT_EQ(entriesOf(t_.path("app")), beside) << "no temporary beside FILE";
    EXPECT_TRUE(leftInParent().empty());
  }
}

// The editor is told by the program its command runs, through PATH and its links: vi or editor
// leading to vim.basic, vim.tiny, nvim, nano or emacs-gtk gets their options; vi leading to nvi
// or busybox, which refuse vim's options, is run as it is, with the warning. Each fake editor
// records the arguments it was given.
TEST_F(EditTest, TheEditorIsToldByTheProgramItsNameLeadsTo) {
  const std::string real = t_.at("real"), bins = t_.at("bins");
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bins.c_str(), 0755), 0);
  const std::vector<std::string> vim = {
      "-n",
      "-i",
      "NONE",
      "--cmd",
      "set nobackup nowritebackup noundofile",
      "-c",
      "set nobackup nowritebackup noundofile noswapfile viminfo="};
  const std::vector<std::string> nano = {"--restricted", "--ignorercfiles"};
  const std::vector<std::string> none;
  struct Case {
    const char* editor;   // $EDITOR, a link in a directory of PATH
    const char* through;  // "" or a second link it leads through (as /etc/alternatives/vi)
    const char* program;  // the fake editor the links lead to
    const std::vector<std::string>* options;  // nullptr: emacs's (checked by the first)
  } cases[] = {
      {"vi", "", "nvi", &none},
      {"vi", "", "busybox", &none},
      {"vi", "", "vim.tiny", &vim},
      {"editor", "", "vim.basic", &vim},
      {"editor", "", "nano", &nano},
      {"editor", "alt/editor", "nvim", &vim},
      {"vi", "alt/vi", "nvi", &none},
      {"vi", "alt/vi", "vim.gtk3", &vim},
      {"emacs", "alt/emacs", "emacs-gtk", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.editor) + " -> " + c.program);
    const std::string bin = bins + "/" + std::to_string(++n);
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((bin + "/alt").c_str(), 0755), 0);
    const std::string program = real + "/" + c.program;
    writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$EDIT_LOG.argv\"\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    std::string target = program;
    if (*c.through != '\0') {
      target = bin + "/" + c.through;
      ASSERT_EQ(::symlink(program.c_str(), target.c_str()), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), (bin + "/" + c.editor).c_str()), 0);
    std::remove((log_ + ".argv").c_str());
    const ToolResult r = run(edit(t_.path("app/db.cfg"), "none",
                                  {{"EDITOR", c.editor}, {"PATH", bin + ":/usr/bin:/bin"}}));
    ASSERT_EQ(r.status, 0) << r.all();
    std::vector<std::string> argv = linesOf(logged("argv"));
    for (std::string& a : argv) a.pop_back();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.back(), "db.cfg");
    argv.pop_back();
    const bool warned = r.err.find("is not an editor edit knows") != std::string::npos;
    if (c.options == nullptr) {
      ASSERT_FALSE(argv.empty());
      EXPECT_EQ(argv[0], "-nw");
      EXPECT_FALSE(warned) << r.err;
      continue;
    }
    EXPECT_EQ(argv, *c.options);
    EXPECT_EQ(warned, c.options->empty()) << r.err;
    if (warned) {
      EXPECT_NE(r.err.find(std::string(c.editor) + " (" + program + ")"), std::string::npos)
          << r.err;
    }
  }
}

// After a SIGKILL the view stays in memory only; check names it, and the next edit removes it.
TEST_F(EditTest, AKilledRunsViewIsNamedByCheckAndRemovedByTheNextEdit) {
  const std::string path = t_.path("app/db.cfg");
  {
    RunningTool tool(edit(path, "sleep"));
    for (int i = 0; i < 1000 && !std::filesystem::exists(log_ + ".started"); ++i) usleep(10000);
    ASSERT_TRUE(std::filesystem::exists(log_ + ".started"));
    // The tool first: an editor that ends first would let it wipe the view.
    ::kill(tool.pid(), SIGKILL);
    ::kill(std::stoi(logged("pid")), SIGKILL);
    tool.finish();
  }
  const std::vector<std::string> left = leftInParent();
  ASSERT_EQ(left.size(), 1u);
  const ToolResult check = run(t_.launch({"check", "--json"}).withEnv("XDG_RUNTIME_DIR", shm_));
  EXPECT_NE(check.out.find("\"edit-leftover\""), std::string::npos) << check.out;
  const ToolResult text = run(t_.launch({"check"}).withEnv("XDG_RUNTIME_DIR", shm_));
  EXPECT_NE(text.out.find(shm_ + "/" + left[0]), std::string::npos) << text.out;
  const ToolResult next = run(edit(path, "none"));
  EXPECT_EQ(next.status, 0) << next.all();
  EXPECT_TRUE(leftInParent().empty());
  const ToolResult clean = run(t_.launch({"check", "--json"}).withEnv("XDG_RUNTIME_DIR", shm_));
  EXPECT_EQ(clean.out.find("edit-leftover"), std::string::npos) << clean.out;
}

// Another writer that changes FILE while the editor runs: the edit is refused, its change kept.
TEST_F(EditTest, AFileChangedDuringTheEditIsRefusedWithTheOtherChangeKept) {
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  const ToolResult r =
      run(edit(path, "writer",
               {{"EDIT_OTHER", path},
                {"EDIT_SED", "s/{kest-secret:db password}/{kest-secret:lost edit}/"}}));
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find("changed since edit read it"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path), before + "other = writer\n");
  EXPECT_TRUE(leftInParent().empty());
}

// A parent that is a link, a FIFO or a directory others may write is refused; a file that is no
// INI file of the operator's (a link) is refused before any view exists.
TEST_F(EditTest, AnUnsafeParentOrFileIsRefused) {
  const std::string path = t_.path("app/db.cfg");
  const std::string link = t_.at("runtime-link"), fifo = t_.at("runtime-fifo"),
                    open = shm_ + "/open";
  std::filesystem::create_symlink(shm_, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ::chmod(open.c_str(), 0777);
  struct Case {
    std::string parent;
    const char* says;
  } cases[] = {{link, "a symbolic link"}, {fifo, "not a directory"}, {open, "writable by other"}};
  const std::string before = slurp(path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parent);
    const ToolResult r = run(edit(path, "none").withEnv("XDG_RUNTIME_DIR", c.parent));
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(log_ + ".view")) << "the editor never ran";
    EXPECT_EQ(slurp(path), before);
  }
  std::filesystem::remove(open);
  std::filesystem::create_symlink(path, t_.path("app/link.cfg"));
  const ToolResult r = run(edit(t_.path("app/link.cfg"), "none"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a symbolic link"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(log_ + ".view"));
}

// With no memory file system among the parents (here /dev/shm is a disk directory bound over
// it in a mount namespace of the run's own) edit refuses, naming each parent and why.
TEST_F(EditTest, WithoutAMemoryFileSystemEditRefusesAndSaysWhy) {
  if (const std::string why = noMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  const std::string disk = t_.at("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  Launch l = edit(path, "none").withEnv("XDG_RUNTIME_DIR", disk);
  l.prefix = withoutMemoryFileSystem(disk);
  const ToolResult r = run(l);
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.err.find("no memory file system to hold the plaintext view (" + disk +
                       ": not on a memory file system (tmpfs or ramfs); /dev/shm: not on a "
                       "memory file system"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(log_ + ".view")) << "the editor never ran";
  EXPECT_EQ(slurp(path), before);
}

// A throwaway user's link and FIFO: as the parent itself (in a sticky directory they may write)
// they are refused; planted in the parent under edit's own name pattern, edit neither follows,
// opens nor removes them, and check does not take them for leftovers.
TEST_F(EditTest, AThrowawayUsersPlantedLinkOrFifoIsRefusedOrLeftAlone) {
  KEST_SKIP_UNLESS_ROOT();
  ServiceUser user;
  ASSERT_TRUE(user.ok()) << user.error();
  const std::string shared = shm_ + "/shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ::chmod(shared.c_str(), 01777);
  ::chmod(shm_.c_str(), 0711);
  const std::string victim = t_.at("victim");
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  writeFile(victim + "/keep", "kept\n");
  ASSERT_EQ(user.runAs([&] {
    return ::symlink(shm_.c_str(), (shared + "/link").c_str()) == 0 &&
           ::mkfifo((shared + "/fifo").c_str(), 0666) == 0 &&
           ::symlink(victim.c_str(), (shared + "/kestcipher-edit.1.planted").c_str()) == 0 &&
           ::mkfifo((shared + "/kestcipher-edit.2.planted").c_str(), 0666) == 0;
  }),
            0);
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  for (const char* planted : {"link", "fifo"}) {
    SCOPED_TRACE(planted);
    const ToolResult r = run(edit(path, "none").withEnv("XDG_RUNTIME_DIR", shared + "/" + planted));
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.err.find("refused as the place of a plaintext view"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(path), before);
  }
  const ToolResult ok = run(edit(path, "sed", {{"EDIT_SED", "s/db password/in shared/"}})
                                .withEnv("XDG_RUNTIME_DIR", shared));
  EXPECT_EQ(ok.status, 0) << ok.all();
  EXPECT_EQ(plaintextUnder("dynamic", iniValueOf(slurp(path), "password")), "in shared");
  EXPECT_TRUE(std::filesystem::is_symlink(shared + "/kestcipher-edit.1.planted"));
  EXPECT_TRUE(std::filesystem::is_fifo(shared + "/kestcipher-edit.2.planted"));
  EXPECT_EQ(slurp(victim + "/keep"), "kept\n");
  const ToolResult check = run(t_.launch({"check", "--json"}).withEnv("XDG_RUNTIME_DIR", shared));
  EXPECT_EQ(check.out.find("edit-leftover"), std::string::npos) << check.out;
  std::filesystem::remove_all(shared);
}

// No file is created outside the view's directory by the tool or the editor (strace -f of both),
// but the new FILE beside FILE; with vim itself when it is installed.
TEST_F(EditTest, NoFileIsCreatedOutsideTheViewsDirectory) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  KEST_SKIP_UNLESS_ROOT();  // the tool is not dumpable: strace without root reads no argument
  const std::string path = t_.path("app/db.cfg");
  const std::string home = t_.at("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::string vimScript = t_.at("edit.vim"), vimrc = t_.at("vimrc");
  writeFile(vimScript, "%s/{kest-secret:db password}/{kest-secret:from vim}/\nwq\n");
  // A vimrc that keeps history, backups, undo and swap files in HOME: edit's options must win.
  writeFile(vimrc, "set nocompatible\nset viminfo='20,<50\nset backup backupdir=" + home +
                       " undofile undodir=" + home + " directory=" + home + "//\n");
  struct Case {
    const char* editor;
    std::string command;
    const char* plain;
  } cases[] = {
      {"script", editor_, "from the script"},
      {"vim", "/usr/bin/vim -u " + vimrc + " -es -S " + vimScript, "from vim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    if (std::string(c.editor) == "vim" && ::access("/usr/bin/vim", X_OK) != 0) continue;
    const std::string trace = t_.at(std::string("trace-") + c.editor);
    Launch l = edit(path, "sed",
                    {{"EDIT_NO_LOG", "1"},
                     {"EDIT_SED", "s/{kest-secret:[^}]*}/{kest-secret:from the script}/"},
                     {"EDITOR", c.command},
                     {"HOME", home}})
                   .under({"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=%file", "-e",
                           "signal=none", "-o", trace});
    if (std::string(c.editor) == "vim") {
      writeFile(path, std::string("[database]\npassword = ") +
                          cipherUnder("dynamic", "db password") + "\n");
    }
    const ToolResult r = run(l);
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(plaintextUnder("dynamic", iniValueOf(slurp(path), "password")), c.plain);
    // Every call that makes a name: its directory.
    const std::regex create(
        R"(^(\d+) +(open|openat|creat|mkdir|mkdirat|rename|renameat2?|link|linkat|symlink|symlinkat|mknod|mknodat)\((.*)\) += (\d+|0x)[^\n]*$)");
    std::ifstream in(trace);
    std::string line, viewDir, toolPid;
    std::size_t calls = 0, made = 0, inView = 0;
    std::vector<std::string> outside;
    const std::string fileDir = t_.path("app");
    while (std::getline(in, line)) {
      ++calls;
      if (toolPid.empty()) toolPid = line.substr(0, line.find(' '));
      std::smatch m;
      if (!std::regex_search(line, m, create)) continue;
      const std::string name = m[2], args = m[3];
      const bool creates = name.find("open") == std::string::npos || name == "creat" ||
                           args.find("O_CREAT") != std::string::npos ||
                           args.find("O_TMPFILE") != std::string::npos;
      if (!creates) continue;
      ++made;
      if (name == "mkdirat" && args.find("kestcipher-edit.") != std::string::npos) {
        const auto q = args.find('"');
        viewDir = shm_ + "/" + args.substr(q + 1, args.find('"', q + 1) - q - 1);
        ++inView;
        continue;
      }
      const bool underView = !viewDir.empty() && args.find(viewDir) != std::string::npos;
      // A relative name from the editor, whose working directory is the view's.
      const bool relativeInEditor =
          std::string(m[1]) != toolPid &&
          (args.rfind("AT_FDCWD, \"", 0) == 0 || args.rfind("\"", 0) == 0) &&
          args.rfind("AT_FDCWD, \"/", 0) != 0 && args.rfind("\"/", 0) != 0;
      const bool besideFile = args.find("<" + fileDir + ">") != std::string::npos;
      // ThreadSanitizer's runtime maps a scratch file of its own, no plaintext in it.
      const bool sanitizerRuntime = KEST_SANITIZED && args.find("/tmp/tsan.") != std::string::npos;
      if (sanitizerRuntime) continue;
      if (underView || relativeInEditor) {
        ++inView;
      } else if (!besideFile) {
        outside.push_back(line);
      }
    }
    EXPECT_FALSE(viewDir.empty());
    EXPECT_GT(inView, 1u);
    EXPECT_TRUE(outside.empty()) << outside.size() << " outside, first: " << outside[0];
    std::cout << c.editor << ": " << calls << " file calls traced, " << made
              << " that make a name, " << inView << " in the view's directory, " << outside.size()
              << " outside it\n";
    EXPECT_TRUE(entriesOf(home).empty()) << "nothing in HOME (viminfo)";
    EXPECT_TRUE(leftInParent().empty());
  }
}

// A SIGKILL at a random moment of an edit leaves FILE whole: its old bytes or the new ones.
TEST_F(EditTest, AKillAtARandomMomentLeavesTheFileOldOrNew) {
  const std::string path = t_.path("app/db.cfg");
  const std::string before = slurp(path);
  const auto start = std::chrono::steady_clock::now();
  const ToolResult once =
      run(edit(path, "sed", {{"EDIT_NO_LOG", "1"}, {"EDIT_SED", "s/db password/killed/"}}));
  ASSERT_EQ(once.status, 0) << once.all();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string after = slurp(path);
  ASSERT_NE(after, before);
  std::mt19937 rng(7);
  std::size_t old = 0, fresh = 0;
  for (int i = 0; i < 40; ++i) {
    writeFile(path, before);
    const double delay = std::uniform_real_distribution<double>(0, took)(rng);
    {
      RunningTool tool(
          edit(path, "sed", {{"EDIT_NO_LOG", "1"}, {"EDIT_SED", "s/db password/killed/"}}));
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(tool.pid(), SIGKILL);
      tool.finish();
    }
    const std::string now = slurp(path);
    ASSERT_TRUE(now == before || now == after) << "after " << delay << " s:\n" << now;
    (now == before ? old : fresh) += 1;
  }
  // What a killed rewrite left beside FILE is the next rewrite's to remove.
  writeFile(path, before);
  ASSERT_EQ(run(edit(path, "sed", {{"EDIT_NO_LOG", "1"}, {"EDIT_SED", "s/db password/x/"}})).status,
            0);
  for (const std::string& n : entriesOf(t_.path("app"))) {
    EXPECT_EQ(n.find(".kestcipher-tmp-"), std::string::npos) << n;
  }
  std::cout << "40 kills over " << took << " s: " << old << " left the old file, " << fresh
            << " the new one\n";
}

}  // namespace
}  // namespace kest_test
