// SPDX-License-Identifier: Apache-2.0
// In-place re-encryption of INI values (see ini_recrypt.h).
#include "commands/ini_recrypt.h"

#include <installation_facts.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>

#include "cli/exit_status.h"
#include "common/counted.h"
#include "common/printable.h"
#include "common/secret.h"
#include "common/tool_error.h"
#include "ini/ini_scan.h"
#include "ini/ini_tree.h"
#include "io/output.h"
#include "keys/key_resolution.h"
#include "stack_scrub.h"

namespace kestcipher {

namespace {

struct Change {
  IniEntry entry;
  std::string cipherText;  // the new value
};

std::string where(const std::string& file, const IniEntry& e) {
  return printableName(file) + ":" + std::to_string(e.line) + ": [" +
         printableName(shownSection(e)) + "] " + printableName(e.key);
}

// The file as it will be: every byte of text, with each changed value replaced.
std::string rewritten(const std::string& text, const std::vector<Change>& changes) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  for (const Change& c : changes) {
    out.append(text, pos, c.entry.valueOffset - pos);
    out += c.cipherText;
    pos = c.entry.valueOffset + c.entry.valueLength;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// The installation's other keys (those audit tries), less --from and --to: a value that one of
// them decrypts to text as well is not re-encrypted. Without a usable root, the default key.
std::vector<Key> otherKeys(const std::string& root, const Key& from, const Key& to) {
  std::vector<Key> keys;
  try {
    keys = installationKeys(root, "recrypt", nullptr);
  } catch (const ToolError&) {
    keys.push_back(Key::builtIn("default"));
  }
  std::vector<Key> others;
  for (Key& k : keys) {
    if (!k.sameAs(from) && !k.sameAs(to)) others.push_back(std::move(k));
  }
  return others;
}

struct Totals {
  std::size_t values = 0, filesChanged = 0, filesFailed = 0, leftAlone = 0, ownSkipped = 0;
  std::size_t notDurable = 0;  // of filesChanged: replaced, but not flushed to disk
  // Values under a kept generation that is neither --from nor --to, by generation name: a run
  // after two rekeys moves only those under the latest.
  std::map<std::string, std::size_t> underOlder;
};

// Decides the changes of one file's text: the values that decrypt under from and move to to.
std::vector<Change> changesOf(const std::string& path, const std::string& text, const Key& from,
                              const Key& to, const std::vector<Key>& others,
                              std::vector<std::string>& notes,
                              std::map<std::string, std::size_t>& underOlder) {
  std::vector<Change> changes;
  const IniScan scan = scanIni(text);
  {
    // What the values' decryptions left on the stack goes once they are done, before anything is
    // written.
    const kest::StackScrubOnExit scrub;
    for (const IniEntry& e : scan.entries) {
      const std::string_view value = entryValue(text, e);
      if (!kest::isWrittenCipherText(value)) continue;
      const std::string cipherText(value);
      Secret plaintext;
      Secret other;
      if (!from.decryptToText(cipherText, plaintext)) {
        if (to.decryptToText(cipherText, other)) continue;
        const auto kept = std::find_if(others.begin(), others.end(), [&](const Key& k) {
          return k.name().rfind("previous:", 0) == 0 && k.decryptToText(cipherText, other);
        });
        if (kept != others.end()) ++underOlder[kept->name()];
        continue;
      }
      if (to.decryptToText(cipherText, other)) {
        notes.push_back(where(path, e) + ": left alone: it decrypts to text under --to " +
                        to.name() + " as well");
        continue;
      }
      const auto also = std::find_if(others.begin(), others.end(), [&](const Key& k) {
        return k.decryptToText(cipherText, other);
      });
      if (also != others.end()) {
        notes.push_back(where(path, e) + ": left alone: it decrypts to text under " + also->name() +
                        " as well, so which key wrote it cannot be told");
        continue;
      }
      std::string next = to.encrypt(plaintext.str());
      Secret check;
      if (next.empty() || !to.decryptToText(next, check) || check.str() != plaintext.str()) {
        throw IniFileFailure("line " + std::to_string(e.line) + ": [" +
                             printableName(shownSection(e)) + "] " + printableName(e.key) +
                             ": the value does not re-encrypt under --to " + to.name());
      }
      changes.push_back({e, std::move(next)});
    }
  }
  return changes;
}

void recryptFile(const std::string& path, const Key& from, const Key& to,
                 const std::vector<Key>& others, const std::set<std::pair<dev_t, ino_t>>& own,
                 const RecryptIniOptions& o, Totals& totals) {
  std::vector<Change> changes;
  std::vector<std::string> notes;
  std::string unflushed;
  const bool written =
      rewriteIniFile(path, own, o.dryRun, o.quiet, unflushed, [&](const std::string& text) {
        changes = changesOf(path, text, from, to, others, notes, totals.underOlder);
        if (!o.quiet) {
          for (const std::string& n : notes) std::cout << n << '\n';
        }
        totals.leftAlone += notes.size();
        std::optional<std::string> next;
        if (!changes.empty()) next = rewritten(text, changes);
        return next;
      });
  (void)written;
  if (changes.empty()) return;
  if (!o.quiet) {
    for (const Change& c : changes) {
      std::cout << where(path, c.entry) << ": " << (o.dryRun ? "would re-encrypt" : "re-encrypted")
                << " from " << from.name() << " to " << to.name() << '\n';
    }
  }
  totals.values += changes.size();
  ++totals.filesChanged;
  if (!unflushed.empty()) {
    // Said under -q too: the run fails for it.
    std::cout << printableName(path) << ": re-encrypted and in place, but " << unflushed
              << ": a power loss may undo it\n";
    ++totals.notDurable;
  }
}

}  // namespace

void addRecryptIniOptions(CLI::App* recrypt, RecryptIniOptions& o) {
  auto* ini = recrypt
                  ->add_option("--ini", o.files,
                               "re-encrypt in place the values of these INI files that "
                               "decrypt under --from (instead of standard input)")
                  ->type_name("FILE");
  recrypt->add_flag("--dry-run", o.dryRun, "with --ini: list what would change, write nothing")
      ->needs(ini);
  addLockWaitOption(recrypt);
}

int runRecryptIni(const RecryptIniOptions& o) {
  if (o.from.name == o.to.name && o.from.name != "passphrase") {
    throw ToolError("--from and --to name the same key (" + o.from.name + ")");
  }
  const std::string& root = o.root;
  const Key from = resolveKey(o.from, root, o.allowDefaultKey);
  const Key to = resolveKey(o.to, root, o.allowDefaultKey);
  const std::vector<Key> others = otherKeys(root, from, to);
  const auto own = installationFileIds(root);

  Totals totals;
  for (const std::string& path : o.files) {
    try {
      recryptFile(path, from, to, others, own, o, totals);
    } catch (const InstallationFile&) {
      // `find /etc/app -name '*.cfg'` over a tree that holds the installation names its files
      // too: they are rekey's, skipped, and not a failure of the run.
      ++totals.ownSkipped;
      if (!o.quiet) {
        std::cout << printableName(path)
                  << ": skipped: the installation's own file (rekey keeps its values)\n";
      }
    } catch (const IniFileFailure& e) {
      ++totals.filesFailed;
      std::cout << printableName(path) << ": left unchanged: " << printableLine(e.what()) << '\n';
    }
    std::cout.flush();
  }
  if (!o.quiet) {
    std::cout << "recrypt: " << counted(totals.values, "value", "values") << " "
              << (o.dryRun ? "would be " : "") << "re-encrypted in " << totals.filesChanged
              << " of " << counted(o.files.size(), "file", "files") << "; "
              << counted(totals.filesFailed, "file", "files") << " failed; "
              << counted(totals.leftAlone, "value", "values") << " left alone";
    if (totals.ownSkipped > 0) {
      std::cout << "; " << counted(totals.ownSkipped, "installation file", "installation files")
                << " skipped";
    }
    if (totals.notDurable > 0) {
      std::cout << "; " << totals.notDurable
                << " of the files re-encrypted are not flushed to disk (a power loss may undo "
                   "them)";
    }
    std::cout << '\n';
  }
  if (!totals.underOlder.empty()) {
    // Said under -q too: a run that leaves values under a key a later rekey drops is not done.
    std::size_t count = 0;
    std::string names;
    for (const auto& [name, n] : totals.underOlder) {
      count += n;
      names += (names.empty() ? "" : ", ") + name + " (" + std::to_string(n) + ")";
    }
    std::cerr << "kestcipher: recrypt: " << counted(count, "value", "values")
              << (o.dryRun ? " would stay" : " stay") << " under older kept generations: " << names
              << "; move them with `kestcipher recrypt --root " << root << " --from "
              << totals.underOlder.begin()->first << " --to " << o.to.name
              << " --ini FILE...` for each generation\n";
  }
  finishStandardOutput();  // a report that cannot be written is a failure (exit 1)
  return totals.filesFailed == 0 && totals.notDurable == 0 ? kExitOk : kExitFailure;
}

}  // namespace kestcipher
