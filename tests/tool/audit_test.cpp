// SPDX-License-Identifier: Apache-2.0
// kestcipher audit on a component tree made by the test (rotation_fixture.h): every stored value
// gets the verdict of the key it was written under, checked against the library's own INI
// reader and decryption; nothing is followed out of the tree, nothing unreadable is skipped
// silently, and no value or plaintext reaches the output.
#include <KestCipher.h>
#include <KestIniReader.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool/rotation_fixture.h"

namespace kest_test {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string findingLine(const std::string& file, const StoredValue& v) {
  return file + "|" + std::to_string(v.line) + "|" + v.section + "|" + v.key + "|" + v.verdict +
         "|" + std::to_string(v.overriddenBy);
}

// The findings of audit --json, as Python's json module reads them.
std::set<std::string> jsonFindings(const ToolResult& r) {
  const ToolResult parsed = runPython(kJsonFindings, r.out);
  EXPECT_EQ(parsed.status, 0) << "not one JSON document: " << parsed.err << "\n" << r.out;
  const std::vector<std::string> l = lines(parsed.out);
  return {l.begin(), l.end()};
}

// A throwaway system user, removed again at the end of the test.
class ThrowawayUser {
 public:
  ThrowawayUser() : name_("kestaudit" + std::to_string(::getpid())) {
    const std::string cmd = "useradd --system --no-create-home --shell /usr/sbin/nologin " + name_;
    if (std::system(cmd.c_str()) != 0) return;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw != nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayUser() {
    if (uid_ != 0) (void)!std::system(("userdel " + name_).c_str());
  }
  bool made() const { return uid_ != 0; }
  const std::string& name() const { return name_; }
  void own(const std::string& tree) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
      (void)!::lchown(e.path().c_str(), uid_, gid_);
    }
    (void)!::lchown(tree.c_str(), uid_, gid_);
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

class AuditTest : public ::testing::Test {
 protected:
  RotationTree t_;
};

// The whole tree: each value's verdict, the duplicate key, links and a FIFO reported and not
// followed, an unreadable file reported, in text and in JSON; the values the library reads are
// the ones audit marks in effect, and they decrypt as audit says.
TEST_F(AuditTest, ClassifiesEveryValueOfTheTreeAsTheLibraryReadsIt) {
  t_.writeComponentFiles();
  t_.plantLinksAndFifo();
  TempInstallation::writeFile(t_.path("app/unreadable.cfg"), "[a]\npassword = hidden\n");

  // Unreadable for the user audit runs as: as root (which reads anything) a throwaway user that
  // owns the installation and the tree except this file; otherwise mode 000.
  std::optional<ThrowawayUser> user;
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    user.emplace();
    ASSERT_TRUE(user->made()) << "useradd failed";
    user->own(t_.root());
    user->own(t_.tree());
    ASSERT_EQ(::chown(t_.path("app/unreadable.cfg").c_str(), 0, 0), 0);
    prefix = {"-u", user->name(), "--"};
  }
  ASSERT_EQ(::chmod(t_.path("app/unreadable.cfg").c_str(), 0), 0);
  auto audit = [&](std::vector<std::string> args) {
    ToolCall c;
    args.insert(args.begin(), {"audit", "--root", t_.root()});
    if (prefix.empty()) {
      c.args = args;
    } else {
      c.binary = "/usr/sbin/runuser";
      c.args = prefix;
      c.args.push_back(KESTCIPHER_PATH);
      c.args.insert(c.args.end(), args.begin(), args.end());
    }
    return runTool(c);
  };

  const ToolResult text = audit({t_.tree()});
  const ToolResult json = audit({t_.tree(), "--json"});
  EXPECT_EQ(text.status, 1) << text.all();
  EXPECT_EQ(json.status, 1) << json.all();

  std::set<std::string> expected;
  for (const StoredValue& v : t_.values()) expected.insert(findingLine(t_.path(v.file), v));
  expected.insert("problem|" + t_.path("app/fifo.cfg") + "|not-regular");
  expected.insert("problem|" + t_.path("app/link_out.cfg") + "|not-followed");
  expected.insert("problem|" + t_.path("app/linkdir") + "|not-followed");
  expected.insert("problem|" + t_.path("app/unreadable.cfg") + "|unreadable");
  expected.insert("clean|False");
  EXPECT_EQ(jsonFindings(json), expected) << json.out;

  // The text form: one line per finding, beginning with file:line: [section] key.
  for (const StoredValue& v : t_.values()) {
    const std::string head =
        t_.path(v.file) + ":" + std::to_string(v.line) + ": [" + v.section + "] " + v.key + ": ";
    const auto l = lines(text.out);
    const auto it = std::find_if(l.begin(), l.end(),
                                 [&](const std::string& s) { return s.rfind(head, 0) == 0; });
    ASSERT_NE(it, l.end()) << head << "\n" << text.out;
    EXPECT_NE(it->find(v.verdict), std::string::npos) << *it;
    if (v.verdict == "default") {
      EXPECT_NE(it->find("readable by every installation of this build"), std::string::npos);
    }
  }
  EXPECT_NE(text.out.find(t_.path("app/unreadable.cfg") + ": cannot open: Permission denied"),
            std::string::npos)
      << text.out;

  // No value, plaintext, or anything from outside the tree in either output.
  for (const StoredValue& v : t_.values()) {
    for (const ToolResult* r : {&text, &json}) {
      EXPECT_EQ(r->all().find(v.value), std::string::npos) << v.key;
      EXPECT_EQ(r->all().find(v.plaintext), std::string::npos) << v.key;
    }
  }
  EXPECT_EQ(text.all().find("outside secret"), std::string::npos);
  EXPECT_EQ(text.all().find("hidden"), std::string::npos);

  // The library's reading: the value in effect for each section and key is the one audit marks
  // in effect, and it decrypts to its plaintext under the key audit names (and under no key for
  // unknown).
  for (const StoredValue& v : t_.values()) {
    if (v.overriddenBy != 0) continue;
    KestIniReader reader(t_.path(v.file));
    ASSERT_EQ(reader.initialize(false), 0) << v.file;
    const std::string read = reader.getParamValue("[" + v.section + "]", v.key);
    EXPECT_EQ(read, v.value) << v.file << " " << v.key;
    if (v.verdict == "plaintext") continue;
    if (v.verdict == "unknown") {
      for (const char* k : {"dynamic", "previous:1", "previous:2", "default"}) {
        EXPECT_NE(plaintextUnder(k, read), v.plaintext) << k;
      }
    } else {
      EXPECT_EQ(plaintextUnder(v.verdict, read), v.plaintext) << v.key;
    }
  }
}

// Only values under the dynamic key: exit 0. Walking the root itself reports the installation's
// own files (crypto.cfg holds its passphrase under the default key by design) without auditing
// them.
TEST_F(AuditTest, ATreeOfDynamicValuesIsCleanAndTheInstallationsFilesAreLeftToRekey) {
  IniFileBuilder b("ok.cfg", "\n");
  b.section("s").value("password", "dynamic", "fine").value("token", "dynamic", "also fine");
  t_.write(b, "ok.cfg");
  ToolResult r = t_.tool({"audit", t_.path("ok.cfg"), t_.root()});
  EXPECT_EQ(r.status, 0) << r.all();
  const std::string summary =
      "2 dynamic, 0 previous, 0 default, 0 unknown or ambiguous, 0 plaintext, 0 unreadable";
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
  for (const char* own :
       {"/etc/conf/crypto.cfg", "/etc/conf/crypto.cfg.previous.1", "/etc/ssl/rsakey/rsakey.cfg"}) {
    EXPECT_NE(r.out.find(t_.root() + own + ": the installation's own file"), std::string::npos)
        << own << "\n"
        << r.out;
  }
  EXPECT_EQ(r.out.find("cryptopassphrase_encrypted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("privateKeyPassword"), std::string::npos) << r.out;

  // A rekey to the same passphrase keeps a generation that is the dynamic key itself: its values
  // are still under dynamic, not ambiguous.
  const std::string same = t_.secretFile("p3-again", rotationPassphrases().at("dynamic"));
  ASSERT_EQ(t_.tool({"rekey", t_.root(), "--passphrase-file", same}).status, 0);
  r = t_.tool({"audit", t_.path("ok.cfg")});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;

  // A kept generation that gives no key cannot be tried: audit is not complete, and says so.
  const std::string kept = t_.root() + "/etc/conf/crypto.cfg.previous.1";
  TempInstallation::writeFile(kept, "[Crypto]\n");
  r = t_.tool({"audit", t_.path("ok.cfg")});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find(kept + ": a kept generation that cannot be tried"), std::string::npos)
      << r.out;
}

// --include chooses files by base name while walking; a file named directly is always read;
// a link named directly is followed (the operator named it), unlike one met while walking.
TEST_F(AuditTest, IncludeChoosesFilesAndALinkNamedDirectlyIsFollowed) {
  t_.writeComponentFiles();
  t_.plantLinksAndFifo();
  ToolResult r = t_.tool({"audit", t_.tree(), "--include", "*.ini", "--include", "*.conf"});
  EXPECT_EQ(r.out.find("db.cfg"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("fifo.cfg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("win.ini:3:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("deep.conf:2:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("link_out.cfg: symbolic link, not followed"), std::string::npos) << r.out;

  r = t_.tool({"audit", t_.path("app/db.cfg"), "--include", "*.ini"});
  EXPECT_NE(r.out.find("db.cfg:5:"), std::string::npos) << r.out;

  r = t_.tool({"audit", t_.path("app/link_out.cfg")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("link_out.cfg:2: [x] password: plaintext"), std::string::npos) << r.out;
}

// Usage errors are 2; a root whose dynamic key is the default key, and a missing path, are 1.
TEST_F(AuditTest, UsageErrorsAndUnusableRoots) {
  t_.writeComponentFiles();
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool withRoot;
    int status;
    const char* message;
  } cases[] = {
      {"no root", {"audit", t_.tree()}, false, 2, "no installation root"},
      {"no path", {"audit"}, true, 2, "PATH"},
      {"unknown option", {"audit", "--frobnicate", t_.tree()}, true, 2, ""},
      {"root without crypto.cfg",
       {"audit", "--root", t_.tree(), t_.tree()},
       true,
       1,
       "is the default key"},
      {"missing path", {"audit", t_.path("nope.cfg")}, true, 1, "nope.cfg: cannot read"},
  };
  for (const Case& c : cases) {
    const ToolResult r = runTool(
        makeCall(c.args, "", c.withRoot ? std::optional<std::string>(t_.root()) : std::nullopt));
    EXPECT_EQ(r.status, c.status) << c.label << "\n" << r.all();
    EXPECT_NE(r.all().find(c.message), std::string::npos) << c.label << "\n" << r.all();
  }
}

// The INI rules, case by case: each text holds one cipher text under the dynamic key for key
// "password" (and a plaintext elsewhere); audit must find exactly the findings listed, and the
// library's reader must read the same value for the entry audit marks in effect.
TEST_F(AuditTest, ReadsTheIniRulesOfTheLibrary) {
  const std::string c = cipherUnder("dynamic", "rules value");
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> findings;  // line|section|key|verdict|overridden_by
  } cases[] = {
      {"blanks around names and values, tabs",
       "[ db ]\n\t password\t =  " + c + " \t\n",
       {"2|db|password|dynamic|0"}},
      {"indented comments are comments",
       "[db]\n   ; password = " + c + "\n\t# token = clear\n",
       {}},
      {"a line without '=' and an empty name are ignored",
       "[db]\npassword " + c + "\n= " + c + "\ntoken=clear\n",
       {"4|db|token|plaintext|0"}},
      {"a header without ']' names a section up to the end of the next key",
       "[db]\n[broken\npassword = " + c + "\n",
       {"3|broken\\npassword|password|dynamic|0"}},
      {"... or up to the end of the next comment block, compacted",
       "[db]\n[broken\n; c1\r\n\r\n  ; c2\npassword = " + c + "\n",
       {"6|broken\\n; c1\\n\\n; c2|password|dynamic|0"}},
      {"text after ']' is ignored; '=' splits at the first",
       "[db] trailing\npassword = " + c + "\nurl = a=b=token\n",
       {"2|db|password|dynamic|0"}},
      {"names are case-sensitive, secret words are not",
       "[DB]\nPASSWORD = clear\n[db]\npassword = " + c + "\n",
       {"2|DB|PASSWORD|plaintext|0", "4|db|password|dynamic|0"}},
      {"duplicate sections merge, the last key wins",
       "[db]\npassword = clear\n[other]\n[db]\npassword = " + c + "\n",
       {"2|db|password|plaintext|5", "5|db|password|dynamic|0"}},
      {"a lone CR ends a line",
       "[db]\rpassword = " + c + "\rtoken = x\r",
       {"2|db|password|dynamic|0", "3|db|token|plaintext|0"}},
      {"keys before any header", "password = " + c + "\n", {"1||password|dynamic|0"}},
      {"the text ends at a zero byte",
       std::string("[db]\npassword = ") + c + "\n" + std::string(1, '\0') + "token = clear\n",
       {"2|db|password|dynamic|0"}},
      {"a byte order mark only at the start",
       "\xEF\xBB\xBF[db]\npassword = " + c + "\n",
       {"2|db|password|dynamic|0"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    const std::string file = t_.path("rules" + std::to_string(n++) + ".cfg");
    TempInstallation::writeFile(file, k.text);
    const ToolResult r = t_.tool({"audit", file, "--json"});
    std::set<std::string> want;
    for (const std::string& f : k.findings) want.insert(file + "|" + f);
    want.insert(std::string("clean|") + (r.status == 0 ? "True" : "False"));
    EXPECT_EQ(jsonFindings(r), want) << k.label << "\n" << r.out << r.err;

    KestIniReader reader(file);
    ASSERT_EQ(reader.initialize(false), 0) << k.label;
    for (const std::string& f : k.findings) {
      if (f.find("|dynamic|0") == std::string::npos) continue;
      const auto a = f.find('|'), b = f.find('|', a + 1), e = f.find('|', b + 1);
      std::string section = f.substr(a + 1, b - a - 1);
      for (std::size_t at; (at = section.find("\\n")) != std::string::npos;) {
        section.replace(at, 2, "\n");
      }
      EXPECT_EQ(reader.getParamValue("[" + section + "]", f.substr(b + 1, e - b - 1)), c)
          << k.label;
    }
  }
}

// A report that cannot be written (standard output on /dev/full) is a failure, for audit and
// for recrypt --ini, whose files are rewritten all the same.
TEST_F(AuditTest, AReportThatCannotBeWrittenIsAFailure) {
  t_.writeComponentFiles();
  for (const std::string cmd :
       {"audit --root \"$1\" \"$2\"",
        "recrypt --root \"$1\" --from previous --to dynamic --ini \"$2\"/app/db.cfg"}) {
    ToolCall c;
    c.binary = "/bin/sh";
    c.args = {"-c", "\"$0\" " + cmd + " > /dev/full", KESTCIPHER_PATH, t_.root(), t_.tree()};
    const ToolResult r = runTool(c);
    EXPECT_EQ(r.status, 1) << cmd << "\n" << r.all();
    EXPECT_NE(r.err.find("standard output: cannot write"), std::string::npos) << cmd << r.err;
  }
}

// Names come from files: a control byte in one is shown escaped, never sent to the terminal.
TEST_F(AuditTest, ControlBytesInNamesAreShownEscaped) {
  const std::string file = t_.path("escape.cfg");
  TempInstallation::writeFile(file, "[s\x1b[2J]\ntoken\x1b[2J = clear\n");
  const ToolResult r = t_.tool({"audit", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[s\\x1B[2J] token\\x1B[2J: plaintext"), std::string::npos) << r.out;
  EXPECT_EQ(r.all().find('\x1b'), std::string::npos);
  const ToolResult json = t_.tool({"audit", file, "--json"});
  EXPECT_EQ(runPython(kJsonFindings, json.out).status, 0) << json.out;
  EXPECT_EQ(json.all().find('\x1b'), std::string::npos);
}

// How many times each needle occurs in the writable memory of process pid (heap, stack,
// anonymous mappings, data), read through /proc/PID/mem in chunks that overlap by the longest
// needle. Mappings of more than 1 GiB are reservations (a sanitizer's shadow), not data.
std::vector<int> countInMemory(pid_t pid, const std::vector<std::string>& needles) {
  std::vector<int> counts(needles.size(), 0);
  std::size_t overlap = 0;
  for (const auto& n : needles) overlap = std::max(overlap, n.size());
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) return {};
  constexpr unsigned long kChunk = 1 << 20;
  std::string line, bytes;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w' || end - start > (1ul << 30)) continue;
    if (line.find("[vvar]") != std::string::npos) continue;
    for (unsigned long at = start; at < end; at += kChunk) {
      bytes.assign(std::min(end, at + kChunk + overlap) - at, '\0');
      const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n <= 0) break;
      bytes.resize(static_cast<std::size_t>(n));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        for (auto hit = bytes.find(needles[i]); hit != std::string::npos && hit < kChunk;
             hit = bytes.find(needles[i], hit + 1)) {
          ++counts[i];
        }
      }
    }
  }
  ::close(mem);
  return counts;
}

// Once every file is audited (the tool is blocked writing a report larger than the pipe it
// writes to), its memory holds neither a plaintext secret read from a file nor a plaintext it
// decrypted. The passphrase of the kept generation, which it still holds to try that key, is
// found: the scan sees the tool's memory.
TEST_F(AuditTest, NoPlaintextIsLeftInMemoryOnceTheFilesAreAudited) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading a non-dumpable process's memory needs root";
  IniFileBuilder b("many.cfg", "\n");
  b.section("s")
      .value("dyn_password", "dynamic", "DecryptedMark-dynamic")
      .value("old_password", "previous:1", "DecryptedMark-previous");
  for (int i = 0; i < 1500; ++i) {
    b.value("password" + std::to_string(i), "plaintext", "ClearMark-" + std::to_string(i));
  }
  t_.write(b, "many.cfg");

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(out[0]);
    const std::string root = t_.root(), file = t_.path("many.cfg");
    ::execl(KESTCIPHER_PATH, KESTCIPHER_PATH, "audit", "--root", root.c_str(), file.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Blocked in write(2) on standard output: the report is being written, every file is done.
  const std::string writing = std::to_string(SYS_write) + " 0x1 ";
  bool blocked = false;
  for (int i = 0; i < 1000 && !blocked; ++i) {
    blocked = slurp("/proc/" + std::to_string(pid) + "/syscall").rfind(writing, 0) == 0;
    if (!blocked) ::usleep(10000);
  }
  EXPECT_TRUE(blocked) << "the tool never blocked writing its report";
  const std::vector<int> found =
      countInMemory(pid, {rotationPassphrases().at("previous:1"), "ClearMark-", "DecryptedMark-"});
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_GE(found[0], 1) << "the scan does not see the kept generation's passphrase";
  EXPECT_EQ(found[1], 0) << "a plaintext secret read from the file";
  EXPECT_EQ(found[2], 0) << "a decrypted plaintext";
}

}  // namespace
}  // namespace kest_test
