// SPDX-License-Identifier: Apache-2.0
// kestcipher audit: finds the values that components keep in their INI files and says, for
// each one in the cipher-text form, which of the installation's keys decrypts it to text
// (dynamic, a kept generation previous:N, the built-in default key, or none: unknown), and
// which values of secret-sounding keys are stored in the clear. One line per finding (file,
// line, section, key, verdict), or one JSON document; never a value or a plaintext.
//
// Single-threaded. Wipes: each file's bytes after it is audited (ini_tree), each trial
// plaintext (key.h), and the stack once a file's values are done (kest::scrubStack).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <set>
#include <utility>

#include <installation_facts.h>

#include "cli/cli_options.h"
#include "cli/help_format.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "common/counted.h"
#include "common/json_text.h"
#include "common/printable.h"
#include "common/secret.h"
#include "ini/ini_scan.h"
#include "ini/ini_tree.h"
#include "io/output.h"
#include "keys/key_resolution.h"
#include "stack_scrub.h"

namespace kestcipher {

namespace {

struct AuditOptions {
  std::vector<std::string> paths;
  std::vector<std::string> globs;  // --include
  RootChoice root;                 // --root, defaults to KEST_ROOT
  bool json = false;
};

constexpr char kPlaintext[] = "plaintext";
constexpr char kUnknown[] = "unknown";
constexpr char kAmbiguous[] = "ambiguous";

struct Finding {
  std::string file;
  std::size_t line = 0;
  std::string section;          // as shownSection gives it
  bool unclosedHeader = false;  // the section's header has no ']'
  std::string key;
  std::string verdict;  // dynamic | previous:N | default | unknown | ambiguous | plaintext
  std::size_t overriddenBy = 0;
  std::vector<std::string> keys;  // the keys that decrypt it to text
};

struct Problem {
  std::string path;
  WalkProblem kind;
  std::string reason;
};

struct Report {
  std::vector<Finding> findings;
  std::vector<Problem> problems;
  std::vector<std::string> ownFiles;  // the installation's own files, left to rekey
  std::size_t filesRead = 0;
};

bool soundsSecret(const std::string& key) {
  std::string lower = key;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto words = {"password", "passphrase", "secret", "token", "key"};
  return std::any_of(words.begin(), words.end(),
                     [&](const char* word) { return lower.find(word) != std::string::npos; });
}

std::string verdictText(const Finding& f) {
  std::string t;
  if (f.verdict == "dynamic") {
    t = "cipher text under dynamic";
  } else if (f.verdict == "default") {
    t = "cipher text under default: written under the built-in key, readable by every "
        "installation of this build";
  } else if (f.verdict == kUnknown) {
    t = "cipher text under unknown: no key of this installation decrypts it to text";
  } else if (f.verdict == kAmbiguous) {
    t = "cipher text under more than one key (";
    for (std::size_t i = 0; i < f.keys.size(); ++i) t += (i == 0 ? "" : ", ") + f.keys[i];
    t += "): each decrypts it to text; which one wrote it cannot be told";
  } else if (f.verdict == kPlaintext) {
    t = "plaintext: a secret-sounding key holds a value that is not cipher text";
  } else {
    t = "cipher text under " + f.verdict + ": re-encrypt it (recrypt --ini --from " + f.verdict +
        " --to dynamic)";
  }
  if (f.overriddenBy != 0) t += " (overridden by line " + std::to_string(f.overriddenBy) + ")";
  if (f.unclosedHeader) {
    t += " (its section's header has no ']': the library runs the lines after it into the "
         "section's name)";
  }
  return t;
}

void auditText(const std::string& path, const std::string& text, const std::vector<Key>& keys,
               Report& report) {
  const IniScan scan = scanIni(text);
  // What the values' decryptions left on the stack goes once they are done.
  const kest::StackScrubOnExit scrub;
  for (const IniEntry& e : scan.entries) {
    const std::string_view value = entryValue(text, e);
    if (value.empty()) continue;
    Finding f{path, e.line, shownSection(e), e.unclosedHeader, e.key, "", e.overriddenBy, {}};
    if (kest::isWrittenCipherText(value)) {
      const std::string cipherText(value);
      // Every key is tried: a wrong key gives text only rarely, and a value that two keys
      // decrypt to text cannot be attributed (nor safely re-encrypted) without a person.
      Secret plaintext;
      for (const Key& k : keys) {
        if (k.decryptToText(cipherText, plaintext)) f.keys.push_back(k.name());
      }
      f.verdict = f.keys.empty() ? kUnknown : f.keys.size() == 1 ? f.keys[0] : kAmbiguous;
    } else if (soundsSecret(e.key)) {
      f.verdict = kPlaintext;
    } else {
      continue;
    }
    report.findings.push_back(std::move(f));
  }
}

// Clean only when every file below the paths was read: a link not followed, a FIFO or a device
// may stand for a file that holds a secret, so a walk that skipped one has not seen everything.
bool clean(const Report& r) {
  const bool bad = std::any_of(r.findings.begin(), r.findings.end(),
                               [](const Finding& f) { return f.verdict != "dynamic"; });
  return r.problems.empty() && !bad;
}

void printText(const Report& r) {
  std::size_t dynamic = 0;
  std::size_t previous = 0;
  std::size_t byDefault = 0;
  std::size_t unknown = 0;
  std::size_t plain = 0;
  for (const Finding& f : r.findings) {
    std::cout << printableName(f.file) << ':' << f.line << ": [" << printableName(f.section) << "] "
              << printableName(f.key) << ": " << verdictText(f) << '\n';
    if (f.verdict == "dynamic") {
      ++dynamic;
    } else if (f.verdict == "default") {
      ++byDefault;
    } else if (f.verdict == kUnknown || f.verdict == kAmbiguous) {
      ++unknown;
    } else if (f.verdict == kPlaintext) {
      ++plain;
    } else {
      ++previous;
    }
  }
  std::size_t unreadable = 0;
  std::size_t skipped = 0;
  for (const Problem& p : r.problems) {
    std::cout << printableName(p.path) << ": " << printableName(p.reason) << '\n';
    ++(p.kind == WalkProblem::kUnreadable ? unreadable : skipped);
  }
  for (const std::string& p : r.ownFiles) {
    std::cout << printableName(p)
              << ": the installation's own file (rekey keeps it), not audited\n";
  }
  std::cout << "audit: " << counted(r.filesRead, "file", "files") << " read; " << dynamic
            << " dynamic, " << previous << " previous, " << byDefault << " default, " << unknown
            << " unknown or ambiguous, " << plain << " plaintext, " << unreadable << " unreadable, "
            << skipped << " not read (links, FIFOs, devices)" << (clean(r) ? " (clean)" : "")
            << '\n';
}

void printJson(const Report& r, const std::string& root) {
  JsonWriter j;
  j.beginObject().key("schema_version").number(kJsonSchemaVersion);
  j.key("root").string(root).key("files_read").number(static_cast<long long>(r.filesRead));
  j.key("findings").beginArray(JsonWriter::kOnePerLine);
  for (const Finding& f : r.findings) {
    j.beginObject().key("file").string(f.file).key("line").number(static_cast<long long>(f.line));
    j.key("section").string(f.section).key("key").string(f.key).key("verdict").string(f.verdict);
    j.key("keys").beginArray();
    for (const std::string& k : f.keys) j.string(k);
    j.endArray().key("overridden_by");
    if (f.overriddenBy == 0) {
      j.null();
    } else {
      j.number(static_cast<long long>(f.overriddenBy));
    }
    j.endObject();
  }
  j.endArray().key("problems").beginArray(JsonWriter::kOnePerLine);
  for (const Problem& p : r.problems) {
    const char* kind = p.kind == WalkProblem::kUnreadable    ? "unreadable"
                       : p.kind == WalkProblem::kNotFollowed ? "not-followed"
                                                             : "not-regular";
    j.beginObject().key("path").string(p.path).key("kind").string(kind);
    j.key("reason").string(p.reason).endObject();
  }
  j.endArray().key("installation_files").beginArray();
  for (const std::string& own : r.ownFiles) j.string(own);
  j.endArray().key("clean").boolean(clean(r)).endObject();
  std::cout << j.line();
}

int runAudit(const AuditOptions& o) {
  const std::string root = requiredRoot(o.root);
  std::vector<std::pair<std::string, std::string>> unreadGenerations;
  const std::vector<Key> keys = installationKeys(root, "audit", &unreadGenerations);
  const auto own = installationFileIds(root);

  Report report;
  for (const auto& [path, reason] : unreadGenerations) {
    report.problems.push_back(
        {path, WalkProblem::kUnreadable, "a kept generation that cannot be tried: " + reason});
  }
  TreeVisitor visitor;
  visitor.file = [&](const std::string& path, const std::string& text, const struct stat& st) {
    if (own.count({st.st_dev, st.st_ino}) != 0) {
      report.ownFiles.push_back(path);
      return;
    }
    ++report.filesRead;
    auditText(path, text, keys, report);
  };
  visitor.problem = [&](const std::string& path, WalkProblem kind, const std::string& reason) {
    report.problems.push_back({path, kind, reason});
  };
  walkIniTree(o.paths, o.globs, visitor);

  if (o.json) {
    printJson(report, root);
  } else {
    printText(report);
  }
  finishStandardOutput();  // a report that cannot be written is a failure (exit 1)
  return clean(report) ? kExitOk : kExitFailure;
}

}  // namespace

void setupAuditCommand(CLI::App& app, int& status) {
  auto o = std::make_shared<AuditOptions>();
  auto* cmd = app.add_subcommand(
      "audit",
      "report the cipher-text values of INI files with the key that decrypts each (dynamic, "
      "previous:N, default, unknown) and secrets stored in the clear");
  cmd->add_option("PATH", o->paths,
                  "INI files, or directories walked recursively (symbolic links inside them "
                  "are not followed)")
      ->required();
  cmd->add_option("--include", o->globs,
                  "audit only files whose name matches GLOB while walking (repeatable; files "
                  "named directly are always audited)")
      ->type_name("GLOB");
  addRootOption(cmd, o->root, "installation root for the keys (default: KEST_ROOT)");
  cmd->add_flag("--json", o->json, "one JSON document on standard output");
  cmd->footer(
      examplesHelp({{"kestcipher audit --root /opt/app /etc/app",
                     "list every cipher value below /etc/app with the key that decrypts it"},
                    {"kestcipher audit --root /opt/app --include '*.cfg' --json /etc/app",
                     "the same for *.cfg files only, as one JSON document"}}) +
      "\n\n" +
      "Exit status: 0 every file was read, every cipher text is under the dynamic key and no "
      "secret is in the clear; 1 a finding (another key, the default key, unknown, plaintext, "
      "an unreadable file, a link, FIFO or device not read) or a failure; 2 wrong command line "
      "or no installation root. (All commands: EXIT STATUS in kestcipher(1).)");
  cmd->callback([o, &status] { status = runAudit(*o); });
}

}  // namespace kestcipher
