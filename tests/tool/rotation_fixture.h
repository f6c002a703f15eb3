// SPDX-License-Identifier: Apache-2.0
// A component tree for the tests of audit and recrypt --ini: an installation made with the tool
// (init under one passphrase, then two rekeys, so that two generations are kept) and INI files,
// written by the test, that hold values under the dynamic key, each kept generation, the
// default key and a key of no installation, plaintext secrets, comments, CRLF line ends and a
// byte order mark. Every stored value is recorded with the line and verdict audit must give.
#ifndef KEST_TESTS_TOOL_ROTATION_FIXTURE_H
#define KEST_TESTS_TOOL_ROTATION_FIXTURE_H

#include <KestCipher.h>
#include <KestIniReader.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/installation_fixture.h"
#include "support/tool_launcher.h"

namespace kest_test {

// The passphrases of the installation: p1 at init, p2 after the first rekey, p3 (the dynamic
// key) after the second. Generation N holds the passphrase the N-th rekey replaced.
inline const std::map<std::string, std::string>& rotationPassphrases() {
  static const std::map<std::string, std::string> p = {
      {"previous:1", "rotation passphrase one"},
      {"previous:2", "rotation passphrase two"},
      {"dynamic", "rotation passphrase three"},
      {"unknown", "a passphrase of no installation here"},
  };
  return p;
}

// The cipher text of plaintext under the key a verdict names, made with the library.
inline std::string cipherUnder(const std::string& verdict, const std::string& plaintext) {
  if (verdict == "default") return KestAESCipher::encrypt(plaintext);
  return KestAESCipher::encryptEx(plaintext, rotationPassphrases().at(verdict), 0);
}

// The plaintext of cipherText under the key a verdict names, by the library ("" for unknown).
inline std::string plaintextUnder(const std::string& verdict, const std::string& cipherText) {
  if (verdict == "default") return KestAESCipher::decrypt(cipherText);
  return KestAESCipher::decryptEx(cipherText, rotationPassphrases().at(verdict), 0);
}

struct StoredValue {
  std::string file;  // relative to the tree
  std::size_t line = 0;
  std::string section;
  std::string key;
  std::string verdict;    // dynamic | previous:N | default | unknown | plaintext
  std::string plaintext;  // what was stored (in the clear for "plaintext")
  std::string value;      // the bytes in the file
  std::size_t overriddenBy = 0;
};

// Builds one INI file line by line, recording the values it stores.
class IniFileBuilder {
 public:
  IniFileBuilder(std::string file, std::string eol)
      : file_(std::move(file)), eol_(std::move(eol)) {}
  IniFileBuilder& raw(const std::string& line) {
    text_ += line + eol_;
    ++line_;
    return *this;
  }
  IniFileBuilder& section(const std::string& name) {
    section_ = name;
    return raw("[" + name + "]");
  }
  // `key = value` with the value under the verdict's key (in the clear for "plaintext"); the
  // line is written as prefix + key + sep + value + suffix.
  IniFileBuilder& value(const std::string& key, const std::string& verdict,
                        const std::string& plaintext, const std::string& sep = " = ",
                        const std::string& prefix = "", const std::string& suffix = "") {
    const std::string v = verdict == "plaintext" ? plaintext : cipherUnder(verdict, plaintext);
    values_.push_back({file_, line_ + 1, section_, key, verdict, plaintext, v, 0});
    return raw(prefix + key + sep + v + suffix);
  }
  // The last line without its line end.
  IniFileBuilder& noFinalLineEnd() {
    text_.resize(text_.size() - eol_.size());
    return *this;
  }
  std::string text() const { return text_; }
  std::vector<StoredValue> values() const {
    std::vector<StoredValue> v = values_;
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (std::size_t j = i + 1; j < v.size(); ++j) {
        if (v[j].section == v[i].section && v[j].key == v[i].key) v[i].overriddenBy = v[j].line;
      }
    }
    return v;
  }

 private:
  std::string file_, eol_, text_, section_;
  std::size_t line_ = 0;
  std::vector<StoredValue> values_;
};

// The installation (ROOT, see installation_fixture.h) with its generations, the component tree
// beside it, and a directory outside both.
class RotationTree : public Installation {
 public:
  RotationTree() {
    const auto& p = rotationPassphrases();
    ToolResult r = init(p.at("previous:1"));
    EXPECT_EQ(r.status, 0) << r.all();
    r = rekey(p.at("previous:2"));
    EXPECT_EQ(r.status, 0) << r.all();
    r = rekey(p.at("dynamic"));
    EXPECT_EQ(r.status, 0) << r.all();
    for (const char* g : {"crypto.cfg.previous.1", "crypto.cfg.previous.2"}) {
      EXPECT_TRUE(std::filesystem::exists(conf() + "/" + g)) << g;
    }
    std::filesystem::create_directories(tree() + "/app/sub");
    std::filesystem::create_directories(outside());
  }

  std::string tree() const { return at("components"); }
  std::string outside() const { return at("outside"); }
  std::string path(const std::string& rel) const { return tree() + "/" + rel; }

  void write(const IniFileBuilder& b, const std::string& rel) {
    writeFile(path(rel), b.text());
    for (const StoredValue& v : b.values()) values_.push_back(v);
  }

  // The component files of the tests: LF with comments, CRLF with a BOM and a duplicate key,
  // blanks around names and values, and a last line without a line end.
  void writeComponentFiles() {
    IniFileBuilder db("app/db.cfg", "\n");
    db.raw("; database settings, password = not a value (a comment)")
        .raw("# another comment style")
        .section("database")
        .raw("host = db.internal")
        .value("password", "dynamic", "db password")
        .value("api_token", "plaintext", "plain-token-123")
        .raw("empty_password =")
        .raw("note = Plain text of exactly 32 chars!!")  // marked-looking, but not hex: not a value
        .value("old_secret", "previous:1", "an older secret", "\t=\t", "  ", "  \t")
        .section("cache")
        .value("key", "previous:2", "cache key")
        .value("session_key", "default", "written under the fallback")
        .value("blob", "unknown", "someone else's value");
    write(db, "app/db.cfg");

    IniFileBuilder win("app/win.ini", "\r\n");
    win.raw("\xEF\xBB\xBF; a byte order mark, then CRLF line ends")
        .section("svc")
        .value("Password", "previous:1", "old windows password")
        .raw("; the value below replaces the one above")
        .value("Password", "dynamic", "new windows password")
        .value("Token", "previous:2", "service token");
    write(win, "app/win.ini");

    IniFileBuilder deep("app/sub/deep.conf", "\n");
    deep.section("deep").value("PassPhrase", "dynamic", "deep value", "=").noFinalLineEnd();
    write(deep, "app/sub/deep.conf");
  }

  // Entries audit must not follow or read: a link to a file outside the tree, a link to a
  // directory outside it, and a FIFO. What they lead to holds a plaintext password.
  void plantLinksAndFifo() {
    writeFile(outside() + "/secret.cfg", "[x]\npassword = outside secret\n");
    std::filesystem::create_symlink(outside() + "/secret.cfg", path("app/link_out.cfg"));
    std::filesystem::create_symlink(outside(), path("app/linkdir"));
    ASSERT_EQ(::mkfifo(path("app/fifo.cfg").c_str(), 0600), 0);
  }

  const std::vector<StoredValue>& values() const { return values_; }

 private:
  std::vector<StoredValue> values_;
};

// Runs python3 on script with `input` on standard input.
inline ToolResult runPython(const std::string& script, const std::string& input) {
  return run(program("/usr/bin/python3", {"-c", script}).withInput(input));
}

// audit --json as lines "file|line|section|key|verdict|overridden_by" (a line break in a
// section name shown as \n), parsed by Python's json.
inline const char kJsonFindings[] =
    "import json, sys\n"
    "d = json.load(sys.stdin)\n"
    "for f in d['findings']:\n"
    "    print('%s|%d|%s|%s|%s|%s' % (f['file'], f['line'], f['section'].replace('\\n', '\\\\n'), "
    "f['key'], f['verdict'], f['overridden_by'] or 0))\n"
    "for p in d['problems']:\n"
    "    print('problem|%s|%s' % (p['path'], p['kind']))\n"
    "print('clean|%s' % d['clean'])\n";

}  // namespace kest_test

#endif  // KEST_TESTS_TOOL_ROTATION_FIXTURE_H
