// SPDX-License-Identifier: Apache-2.0
// kestcipher audit on a component tree made by the test (rotation_fixture.h): every stored value
// gets the verdict of the key it was written under, checked against the library's own INI
// reader and decryption; nothing is followed out of the tree, nothing unreadable is skipped
// silently, and no value or plaintext reaches the output.
#include <KestCipher.h>
#include <KestIniReader.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "keys/key.h"
#include "support/memory_scan.h"
#include "support/openssl_reference.h"
#include "support/service_user.h"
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

// Gives every entry of tree (and tree itself) to user.
void giveTo(const ServiceUser& user, const std::string& tree) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
    (void)!::lchown(e.path().c_str(), user.uid(), user.gid());
  }
  (void)!::lchown(tree.c_str(), user.uid(), user.gid());
}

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
  writeFile(t_.path("app/unreadable.cfg"), "[a]\npassword = hidden\n");

  // Unreadable for the user audit runs as: as root (which reads anything) a throwaway user that
  // owns the installation and the tree except this file; otherwise mode 000.
  std::optional<ServiceUser> user;
  if (::geteuid() == 0) {
    user.emplace(std::vector<std::string>{KESTCIPHER_PATH});
    ASSERT_TRUE(user->ok()) << user->error();
    giveTo(*user, t_.root());
    giveTo(*user, t_.tree());
    ASSERT_EQ(::chown(t_.path("app/unreadable.cfg").c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chmod(t_.path("app/unreadable.cfg").c_str(), 0), 0);
  auto audit = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"audit", "--root", t_.root()});
    Launch l = kestcipher(args);
    if (user) l.as(*user);
    return run(l);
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
  writeFile(kept, "[Crypto]\n");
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
    const ToolResult r = c.withRoot ? t_.tool(c.args) : t_.toolWithoutRoot(c.args);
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
    std::string librarySection = "";    // the library's name when audit shows less of it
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
      {"a header without ']' names a section up to the end of the next key (shown: its line)",
       "[db]\n[broken\npassword = " + c + "\n",
       {"3|broken|password|dynamic|0"},
       "broken\npassword"},
      {"... or up to the end of the next comment block, compacted",
       "[db]\n[broken\n; c1\r\n\r\n  ; c2\npassword = " + c + "\n",
       {"6|broken|password|dynamic|0"},
       "broken\n; c1\n\n; c2"},
      {"... so a commented-out secret there is never shown",
       "[db\n;password = OldSecret123\npassword = " + c + "\n",
       {"3|db|password|dynamic|0"},
       "db\n;password = OldSecret123"},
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
    writeFile(file, k.text);
    const ToolResult r = t_.tool({"audit", file, "--json"});
    std::set<std::string> want;
    for (const std::string& f : k.findings) want.insert(file + "|" + f);
    want.insert(std::string("clean|") + (r.status == 0 ? "True" : "False"));
    EXPECT_EQ(jsonFindings(r), want) << k.label << "\n" << r.out << r.err;
    const ToolResult shown = t_.tool({"audit", file});
    EXPECT_EQ(shown.all().find("OldSecret123"), std::string::npos) << k.label << shown.all();
    EXPECT_EQ(r.all().find("OldSecret123"), std::string::npos) << k.label << r.all();

    KestIniReader reader(file);
    ASSERT_EQ(reader.initialize(false), 0) << k.label;
    for (const std::string& f : k.findings) {
      if (f.find("|dynamic|0") == std::string::npos) continue;
      const auto a = f.find('|'), b = f.find('|', a + 1), e = f.find('|', b + 1);
      const std::string section =
          k.librarySection.empty() ? f.substr(a + 1, b - a - 1) : k.librarySection;
      EXPECT_EQ(reader.getParamValue("[" + section + "]", f.substr(b + 1, e - b - 1)), c)
          << k.label;
    }
  }
}

// A report that cannot be written (standard output on /dev/full) is a failure, for audit and
// for recrypt --ini, whose files are rewritten all the same.
TEST_F(AuditTest, AReportThatCannotBeWrittenIsAFailure) {
  t_.writeComponentFiles();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"audit", "--root", t_.root(), t_.tree()},
        {"recrypt", "--root", t_.root(), "--from", "previous", "--to", "dynamic", "--ini",
         t_.path("app/db.cfg")}}) {
    const ToolResult r = run(kestcipher(args).to(Sink::kDevFull));
    EXPECT_EQ(r.status, 1) << args[0] << "\n" << r.all();
    EXPECT_NE(r.err.find("standard output: cannot write"), std::string::npos) << args[0] << r.err;
  }
}

// Names come from files: a control byte in one is shown escaped, never sent to the terminal.
TEST_F(AuditTest, ControlBytesInNamesAreShownEscaped) {
  const std::string file = t_.path("escape.cfg");
  writeFile(file, "[s\x1b[2J]\ntoken\x1b[2J = clear\n");
  const ToolResult r = t_.tool({"audit", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[s\\x1B[2J] token\\x1B[2J: plaintext"), std::string::npos) << r.out;
  EXPECT_EQ(r.all().find('\x1b'), std::string::npos);
  const ToolResult json = t_.tool({"audit", file, "--json"});
  EXPECT_EQ(runPython(kJsonFindings, json.out).status, 0) << json.out;
  EXPECT_EQ(json.all().find('\x1b'), std::string::npos);
}

// A walk that did not read everything is not clean: a tree whose only entries are a link it did
// not follow and a FIFO it did not open says so and exits 1, and so does one with a link beside
// a clean file.
TEST_F(AuditTest, ATreeWithEntriesNotReadIsNotClean) {
  t_.plantLinksAndFifo();
  ToolResult r = t_.tool({"audit", t_.tree()});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("0 files read;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 not read (links, FIFOs, devices)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("(clean)"), std::string::npos) << r.out;
  r = t_.tool({"audit", t_.tree(), "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"clean\": false"), std::string::npos) << r.out;

  IniFileBuilder b("app/ok.cfg", "\n");
  b.section("s").value("password", "dynamic", "fine");
  t_.write(b, "app/ok.cfg");
  std::filesystem::remove(t_.path("app/fifo.cfg"));
  std::filesystem::remove(t_.path("app/linkdir"));
  r = t_.tool({"audit", t_.tree()});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_NE(r.out.find("1 dynamic,"), std::string::npos) << r.out;
  std::filesystem::remove(t_.path("app/link_out.cfg"));
  EXPECT_EQ(t_.tool({"audit", t_.tree()}).status, 0);
}

// init --force keeps the replaced RSA key as rsakey.cfg.previous.N and rsakey.pem.previous.N:
// they are the installation's own files, listed and left alone by audit (which stays clean) and
// skipped by recrypt --ini.
TEST_F(AuditTest, TheRsaKeysKeptGenerationsAreTheInstallationsOwn) {
  const std::string same = t_.secretFile("p3-again", rotationPassphrases().at("dynamic"));
  const ToolResult forced =
      t_.tool({"init", t_.root(), "--force", "--bits", "2048", "--passphrase-file", same});
  ASSERT_EQ(forced.status, 0) << forced.all();
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(t_.root() + "/etc/ssl/rsakey")) {
    if (e.path().filename().string().find(".previous") != std::string::npos) {
      kept.push_back(e.path().string());
    }
  }
  ASSERT_EQ(kept.size(), 2U) << "rsakey.cfg and rsakey.pem kept";
  IniFileBuilder b("ok.cfg", "\n");
  b.section("s").value("password", "dynamic", "fine");
  t_.write(b, "ok.cfg");

  const ToolResult r = t_.tool({"audit", t_.path("ok.cfg"), t_.root()});
  EXPECT_EQ(r.status, 0) << r.all();
  for (const std::string& k : kept) {
    EXPECT_NE(r.out.find(k + ": the installation's own file"), std::string::npos) << k << r.out;
  }
  EXPECT_EQ(r.out.find("privateKeyPassword"), std::string::npos) << r.out;

  for (const std::string& k : kept) {
    if (k.find("rsakey.cfg") == std::string::npos) continue;
    const std::string before = slurp(k);
    const ToolResult re = t_.tool(
        {"recrypt", "--root", t_.root(), "--from", "previous", "--to", "dynamic", "--ini", k});
    EXPECT_EQ(re.status, 0) << re.all();
    EXPECT_NE(re.out.find("skipped: the installation's own file"), std::string::npos) << re.out;
    EXPECT_EQ(slurp(k), before);
  }
}

// A secret in the clear is found by the word in its key's name, "key" among them.
TEST_F(AuditTest, AnApiKeyInTheClearIsPlaintext) {
  const std::string file = t_.path("api.cfg");
  writeFile(file, "[billing]\napi_key = sk-live-4f9a8b7c6d5e\nregion = eu\n");
  const ToolResult r = t_.tool({"audit", file, "--json"});
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_EQ(jsonFindings(r),
            (std::set<std::string>{file + "|2|billing|api_key|plaintext|0", "clean|False"}));
  EXPECT_EQ(r.all().find("sk-live"), std::string::npos) << r.all();
}

// The 16 bytes of AES-128-ECB of one block, by OpenSSL.
void ecbBlocks(const unsigned char* key, bool encrypt, const unsigned char* in, unsigned char* out,
               std::size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len = 0;
  ASSERT_EQ(EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)), 1);
  EVP_CIPHER_CTX_free(ctx);
}

std::vector<unsigned char> libraryKey(const std::string& passphrase) {
  unsigned char* key = nullptr;
  int len = 0;
  EXPECT_EQ(KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(passphrase.data()),
                                       static_cast<int>(passphrase.size()), key, len),
            0);
  std::vector<unsigned char> k(key, key + 16);
  delete[] key;
  return k;
}

// A block of ASCII under the key of passphrase `from` whose decryption under the key of
// passphrase `other` is text too by the tool's test, found by trying numbered blocks (about
// three in a million pass; well under a second); its plaintext under `from` in plaintext.
std::string readAsTextByBoth(const std::string& from, const std::string& other,
                             std::string& plaintext) {
  const std::vector<unsigned char> fromKey = libraryKey(from);
  const std::vector<unsigned char> otherKey = libraryKey(other);
  constexpr std::size_t kBatch = 1 << 16;
  std::vector<unsigned char> plain(kBatch * 16), cipher(kBatch * 16), under(kBatch * 16);
  for (std::size_t round = 0; round < 400; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      char block[32];
      std::snprintf(block, sizeof block, "ambig%011zu", round * kBatch + i);
      std::memcpy(&plain[i * 16], block, 16);
    }
    ecbBlocks(fromKey.data(), true, plain.data(), cipher.data(), cipher.size());
    ecbBlocks(otherKey.data(), false, cipher.data(), under.data(), under.size());
    for (std::size_t i = 0; i < kBatch; ++i) {
      std::string_view u(reinterpret_cast<const char*>(&under[i * 16]), 16);
      while (!u.empty() && u.back() == '\0') u.remove_suffix(1);
      if (!kestcipher::plaintextIsText(u)) continue;
      plaintext.assign(reinterpret_cast<const char*>(&plain[i * 16]), 16);
      return KestAESCipher::convertVct2String(
          std::vector<char>(reinterpret_cast<const char*>(&cipher[i * 16]),
                            reinterpret_cast<const char*>(&cipher[i * 16]) + 16));
    }
  }
  return "";
}

// A value that two keys of the installation decrypt to text. audit calls it ambiguous and names
// both keys; recrypt --ini from the kept generation leaves it alone, whether the second key is
// another of the installation's (the built-in key) or --to itself: it cannot tell which key
// wrote it, and re-encrypting the wrong reading would store garbage.
TEST_F(AuditTest, AValueTwoKeysReadAsTextIsAmbiguousAndLeftAlone) {
  struct Case {
    const char* from;   // --from
    const char* other;  // the second key that reads it
    std::string otherPassphrase;
    const char* note;
  } cases[] = {
      {"previous:2", "default", "default", "left alone: it decrypts to text under default as well"},
      {"previous", "dynamic", rotationPassphrases().at("dynamic"),
       "left alone: it decrypts to text under --to dynamic as well"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    std::string plaintext;
    const std::string collision =
        readAsTextByBoth(rotationPassphrases().at("previous:2"), c.otherPassphrase, plaintext);
    ASSERT_FALSE(collision.empty()) << "no collision found";
    // The library reads it under both keys, as text.
    ASSERT_EQ(KestAESCipher::decryptEx(collision, rotationPassphrases().at("previous:2"), 0),
              plaintext);
    ASSERT_TRUE(kestcipher::plaintextIsText(
        std::string(c.other) == "default"
            ? KestAESCipher::decrypt(collision)
            : KestAESCipher::decryptEx(collision, c.otherPassphrase, 0)));

    const std::string file = t_.path("ambiguous.cfg");
    const std::string text = "[s]\npassword = " + collision + "\n";
    writeFile(file, text);
    const ToolResult audit = t_.tool({"audit", file, "--json"});
    EXPECT_EQ(audit.status, 1);
    EXPECT_EQ(jsonFindings(audit),
              (std::set<std::string>{file + "|2|s|password|ambiguous|0", "clean|False"}));
    EXPECT_TRUE(audit.out.find("\"keys\": [\"previous:2\", \"" + std::string(c.other) + "\"]") !=
                    std::string::npos ||
                audit.out.find("\"keys\": [\"" + std::string(c.other) + "\", \"previous:2\"]") !=
                    std::string::npos)
        << audit.out;

    const ToolResult re = t_.tool(
        {"recrypt", "--root", t_.root(), "--from", c.from, "--to", "dynamic", "--ini", file});
    EXPECT_EQ(re.status, 0) << re.all();
    EXPECT_NE(re.out.find(c.note), std::string::npos) << re.out;
    EXPECT_NE(re.out.find("0 values re-encrypted in 0 of 1 file; 0 files failed; 1 value left"),
              std::string::npos)
        << re.out;
    EXPECT_EQ(slurp(file), text);
  }
}

// check --json and audit --json write one name alike: a root reached through a name that is not
// UTF-8 (and holds a quote and a control byte) comes out as the same JSON string from both, one
// that gives the name's bytes back (surrogateescape); both documents carry schema_version 1.
// The odd name is a link to the root's parent: a link at ROOT itself is refused.
TEST_F(AuditTest, CheckAndAuditWriteANameAlikeInJson) {
  const std::string link = t_.scratch() + "/odd\xff\xc3(\"\x01name";
  const std::filesystem::path real(t_.root());
  ASSERT_EQ(::symlink(real.parent_path().c_str(), link.c_str()), 0);
  const std::string odd = link + "/" + real.filename().string();
  IniFileBuilder b("ok.cfg", "\n");
  b.section("s").value("password", "dynamic", "fine");
  t_.write(b, "ok.cfg");
  const ToolResult check = t_.tool({"check", "--json", odd});
  const ToolResult audit = t_.tool({"audit", "--root", odd, "--json", t_.path("ok.cfg")});
  ASSERT_EQ(audit.status, 0) << audit.all();
  auto rootMember = [](const std::string& doc) {
    const auto at = doc.find("\"root\": \"");
    if (at == std::string::npos) return std::string();
    return doc.substr(at, doc.find("\", ", at + 9) - at);
  };
  EXPECT_FALSE(rootMember(check.out).empty()) << check.out;
  EXPECT_EQ(rootMember(check.out), rootMember(audit.out)) << check.out << "\n" << audit.out;
  const std::string script =
      "import json, sys\n"
      "for line in sys.stdin.read().split('\\x00'):\n"
      "    d = json.loads(line)\n"
      "    assert d['schema_version'] == 1, d\n"
      "    sys.stdout.buffer.write(d['root'].encode('utf-8', 'surrogateescape') + b'|')\n";
  const ToolResult parsed = runPython(script, check.out + std::string(1, '\0') + audit.out);
  EXPECT_EQ(parsed.status, 0) << parsed.all();
  EXPECT_EQ(parsed.out, odd + "|" + odd + "|");
}

// A backslash, quotes and control bytes (tab, line feed, 0x01, 0x1f, DEL) in a root's name and
// in a file's name come back byte for byte through check --json and audit --json, as a JSON
// parser reads them.
TEST_F(AuditTest, JsonGivesNamesBackByteForByte) {
  const std::string odd = "back\\slash \"quoted\" \x01\x1f\t\n\x7f end";
  const std::string link = t_.scratch() + "/" + odd;
  const std::filesystem::path real(t_.root());
  ASSERT_EQ(::symlink(real.parent_path().c_str(), link.c_str()), 0);
  const std::string root = link + "/" + real.filename().string();
  const std::string file = t_.path("file \\ \"" + std::string("\x02\t\n\x7f") + ".cfg");
  writeFile(file, "[s]\npassword = in the clear\n");
  const ToolResult check = t_.tool({"check", "--json", root});
  const ToolResult audit = t_.tool({"audit", "--root", root, "--json", file});
  EXPECT_EQ(audit.status, 1) << audit.all();
  const std::string script =
      "import json, sys\n"
      "check, audit = sys.stdin.buffer.read().split(b'\\x00')\n"
      "def name(s): return s.encode('utf-8', 'surrogateescape')\n"
      "c, a = json.loads(check.decode('utf-8')), json.loads(audit.decode('utf-8'))\n"
      "out = [name(c['root']), name(a['root'])] + [name(f['file']) for f in a['findings']]\n"
      "sys.stdout.buffer.write(b'|'.join(out))\n";
  const ToolResult parsed = runPython(script, check.out + std::string(1, '\0') + audit.out);
  EXPECT_EQ(parsed.status, 0) << parsed.all() << check.out << audit.out;
  EXPECT_EQ(parsed.out, root + "|" + root + "|" + file) << check.out << "\n" << audit.out;
}

// audit --json writes exactly the fields README names, at the top and in each finding: the root
// whose keys were tried and the number of files read among them.
TEST_F(AuditTest, JsonHoldsTheDocumentedFields) {
  for (const char* name : {"a.cfg", "b.cfg"}) {
    IniFileBuilder b(name, "\n");
    b.section("s").value("password", "dynamic", "fine");
    t_.write(b, name);
  }
  const ToolResult r =
      t_.tool({"audit", "--root", t_.root(), "--json", t_.path("a.cfg"), t_.path("b.cfg")});
  ASSERT_EQ(r.status, 0) << r.all();
  const std::string script =
      "import json, sys\n"
      "d = json.loads(sys.stdin.read())\n"
      "top = {'schema_version', 'root', 'files_read', 'findings', 'problems',\n"
      "       'installation_files', 'clean'}\n"
      "assert set(d) == top, sorted(d)\n"
      "assert d['files_read'] == 2 and d['clean'] is True, d\n"
      "assert isinstance(d['problems'], list) and isinstance(d['installation_files'], list)\n"
      "assert len(d['findings']) == 2, d\n"
      "for f in d['findings']:\n"
      "    assert set(f) == {'file', 'line', 'section', 'key', 'verdict', 'keys',\n"
      "                      'overridden_by'}, sorted(f)\n"
      "    assert f['verdict'] == 'dynamic' and f['keys'] == ['dynamic'], f\n"
      "print(d['root'])\n";
  const ToolResult parsed = runPython(script, r.out);
  EXPECT_EQ(parsed.status, 0) << parsed.all() << "\n" << r.out;
  EXPECT_EQ(parsed.out, t_.root() + "\n") << r.out;
}

// Once every file is audited (the tool is blocked writing a report larger than the pipe it
// writes to), its memory holds neither a plaintext secret read from a file nor a plaintext it
// decrypted, nor the kept generation's passphrase once derived. The key derived from it, which
// the tool still holds to try that key, is found: the scan sees the tool's memory.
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

  // Blocked in write(2) on standard output: the report is being written, every file is done.
  RunningTool running(kestcipher({"audit", "--root", t_.root(), t_.path("many.cfg")}));
  EXPECT_TRUE(running.waitUntilBlockedIn(SYS_write, 1))
      << "the tool never blocked writing its report";
  const std::vector<unsigned char> key =
      kest_test::opensslLibraryKdf(rotationPassphrases().at("previous:1"));
  const std::vector<long> found = countInOtherProcess(
      running.pid(), {std::string(key.begin(), key.end()), "ClearMark-", "DecryptedMark-",
                      rotationPassphrases().at("previous:1")});
  ASSERT_EQ(found.size(), 4u);
  EXPECT_GE(found[0], 1) << "the scan does not see the key of the kept generation";
  EXPECT_EQ(found[1], 0) << "a plaintext secret read from the file";
  EXPECT_EQ(found[2], 0) << "a decrypted plaintext";
  EXPECT_EQ(found[3], 0) << "the kept generation's passphrase, once derived";
}

}  // namespace
}  // namespace kest_test
