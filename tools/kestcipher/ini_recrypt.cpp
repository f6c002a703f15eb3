// SPDX-License-Identifier: Apache-2.0
// In-place re-encryption of INI values (see ini_recrypt.h).
#include "ini_recrypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "commands.h"
#include "ini_scan.h"
#include "ini_tree.h"
#include "output.h"
#include "safe_files.h"
#include "scoped_fd.h"
#include "support.h"
#include "trial_keys.h"

namespace kestcipher {

namespace {

// A failure that leaves the current file as it was.
class FileFailure : public std::runtime_error {
 public:
  // unchanged only selects the wording in runRecryptIni: true adds "left unchanged" before the
  // message.
  explicit FileFailure(const std::string& m, bool unchanged = true)
      : std::runtime_error(m), unchanged_(unchanged) {}
  bool unchanged() const { return unchanged_; }

 private:
  bool unchanged_;
};

// Reads errno, so it must be called before another call can overwrite it.
std::string errorText() {
  return std::strerror(errno);
}

// The entry's offsets are valid only for the exact text that was scanned.
struct Change {
  IniEntry entry;
  std::string cipherText;  // the new value
};

std::string where(const std::string& file, const IniEntry& e) {
  return printableName(file) + ":" + std::to_string(e.line) + ": [" + printableName(e.section) +
         "] " + printableName(e.key);
}

// The file as it will be: every byte of text, with each changed value replaced.
std::string rewritten(const std::string& text, const std::vector<Change>& changes) {
  // The changes must be in ascending order of offset and must not overlap, because pos only moves
  // forward; scanIni's file order provides that.
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t pos = 0;
  for (const Change& c : changes) {
    // With the text "a=XX\nb=1" and "YYY" for the value at offset 2, length 2, this appends "a=",
    // then "YYY" follows, pos becomes 4, and the tail "\nb=1" completes "a=YYY\nb=1".
    out.append(text, pos, c.entry.valueOffset - pos);
    out += c.cipherText;
    pos = c.entry.valueOffset + c.entry.valueLength;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Device and inode alone would miss a write in place, hence the size and times. The ctime also
// moves when only the owner or mode changes, so that counts as a different file too.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Replaces name in dir with content, keeping the owner, group and mode of `old` (safe_files:
// a temporary file beside it, flushed, renamed over it, the directory flushed). Refused when
// the file is no longer the one read, so that a change made meanwhile is not overwritten.
void replaceKeepingOwner(const DirFd& dir, const std::string& name, const std::string& content,
                         const struct stat& old) {
  const std::optional<struct stat> now = dir.statEntry(name);
  if (!now || !sameFile(*now, old)) throw FileFailure("changed while being rewritten");
  // The mask removes the file type bits and keeps the permission, set-id and sticky bits: 0100640
  // becomes 0640.
  const FileAttrs attrs{old.st_uid, old.st_gid, static_cast<mode_t>(old.st_mode & 07777)};
  try {
    dir.writeFile(name, content, attrs, WriteMode::kReplace);
  } catch (const ToolError& e) {
    // Converted because runRecryptIni catches only FileFailure for each file; a ToolError would
    // end the whole run.
    throw FileFailure(e.what());
  }
}

// The installation's other keys (those audit tries), less --from and --to: a value that one of
// them decrypts to text as well is not re-encrypted. Without a usable root, the default key.
std::vector<TrialKey> otherKeys(const std::string& root, const TrialKey& from, const TrialKey& to) {
  std::vector<TrialKey> keys;
  try {
    keys = auditKeys(root);
  } catch (const ToolError&) {
    keys.push_back(TrialKey::defaultKey());
  }
  std::vector<TrialKey> others;
  for (TrialKey& k : keys) {
    // If from stayed in the list, every value it decrypts would look ambiguous and be left alone.
    if (!k.sameAs(from) && !k.sameAs(to)) others.push_back(std::move(k));
  }
  return others;
}

struct Totals {
  // values and filesChanged grow only once a file has been replaced, or would be in a dry run;
  // leftAlone is added before the write.
  std::size_t values = 0, filesChanged = 0, filesFailed = 0, leftAlone = 0;
};

// Decides on every value of the file before anything is written, so a value that fails discards
// the changes already collected for it.
void recryptFile(const std::string& path, const TrialKey& from, const TrialKey& to,
                 const std::vector<TrialKey>& others, const std::set<std::pair<dev_t, ino_t>>& own,
                 bool dryRun, Totals& totals) {
  const auto slash = path.find_last_of('/');
  // "a.ini" gives ".", "/a.ini" gives "/", and "conf/a.ini" gives "conf".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in a slash leaves an empty name and is refused here.
  if (name.empty() || name == "." || name == "..") throw FileFailure("not a file name");

  // The same descriptor serves the lookup, the read and the replacement, so all three act in one
  // directory even if its path is renamed meanwhile.
  DirFd dirFd;
  try {
    dirFd = DirFd::open(dir);
  } catch (const ToolError& e) {
    throw FileFailure(e.what());
  }
  if (!dirFd.valid()) throw FileFailure("its directory does not exist");
  struct stat st {};
  // This first status gives links and special files their own messages before anything is opened.
  if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw FileFailure("cannot read: " + errorText());
  }
  if (S_ISLNK(st.st_mode)) {
    throw FileFailure(
        "a symbolic link: it is not followed (a rename would replace the link); give the file "
        "it points to");
  }
  if (!S_ISREG(st.st_mode)) throw FileFailure("not a regular file");
  const ScopedFd fd(::openat(dirFd.get(), name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw FileFailure("cannot open: " + errorText());
  // Overwrites st with the status of the file actually opened; replaceKeepingOwner later compares
  // the directory entry against this one.
  if (::fstat(fd.get(), &st) != 0) throw FileFailure("cannot read: " + errorText());
  // Comparing inodes also catches an installation file given under another path or through a hard
  // link.
  if (own.count({st.st_dev, st.st_ino}) != 0) {
    throw FileFailure("the installation's own file: rekey keeps its values, recrypt does not");
  }
  std::string error;
  // The limit is 64 * 1,048,576 = 67,108,864 bytes.
  std::string text = readOpenFile(fd.get(), 64U << 20, error);
  WipeOnExit wipeText(text);
  if (!error.empty()) throw FileFailure(error);

  std::vector<Change> changes;
  std::vector<std::string> notes;
  // Entries overridden by a later duplicate are not skipped, so they change keys as well.
  for (const IniEntry& e : scanIni(text)) {
    const std::string_view value = entryValue(text, e);
    if (!isMarkedCipherText(value)) continue;
    const std::string cipherText(value);
    Secret plaintext;
    // A value that is not marked or does not decrypt under from is passed over without a note.
    if (!from.decryptToText(cipherText, plaintext)) continue;
    Secret other;
    if (to.decryptToText(cipherText, other)) {
      notes.push_back(where(path, e) + ": left alone: it decrypts to text under --to " + to.name() +
                      " as well");
      continue;
    }
    // Only success matters here; other is scratch space for each attempt.
    const auto also = std::find_if(others.begin(), others.end(), [&](const TrialKey& k) {
      return k.decryptToText(cipherText, other);
    });
    if (also != others.end()) {
      notes.push_back(where(path, e) + ": left alone: it decrypts to text under " + also->name() +
                      " as well, so which key wrote it cannot be told");
      continue;
    }
    std::string next = to.encrypt(plaintext.str());
    Secret check;
    // An empty result counts as a failed encryption, and the round trip must return the same
    // plaintext.
    if (next.empty() || !to.decryptToText(next, check) || check.str() != plaintext.str()) {
      throw FileFailure("line " + std::to_string(e.line) + ": [" + printableName(e.section) + "] " +
                        printableName(e.key) + ": the value does not re-encrypt under --to " +
                        to.name());
    }
    // The entry is copied because the scan result is gone after the loop, while the changes are
    // still needed.
    changes.push_back({e, std::move(next)});
  }

  // Printed only now, so a file given up in the loop above leaves no notes behind.
  for (const std::string& n : notes) std::cout << n << '\n';
  totals.leftAlone += notes.size();
  if (changes.empty()) return;
  if (!dryRun) {
    std::string content = rewritten(text, changes);
    // The new content still holds the file's other values as they were, so it is wiped like the
    // text.
    WipeOnExit wipeContent(content);
    replaceKeepingOwner(dirFd, name, content, st);
  }
  // Follows the replacement, so a failed write is not reported as "re-encrypted".
  for (const Change& c : changes) {
    std::cout << where(path, c.entry) << ": " << (dryRun ? "would re-encrypt" : "re-encrypted")
              << " from " << from.name() << " to " << to.name() << '\n';
  }
  totals.values += changes.size();
  ++totals.filesChanged;
}

}  // namespace

void addRecryptIniOptions(CLI::App* recrypt, RecryptIniOptions& o) {
  auto* ini = recrypt->add_option("--ini", o.files,
                                  "re-encrypt in place the values of these INI files that "
                                  "decrypt under --from (instead of standard input)");
  recrypt->add_flag("--dry-run", o.dryRun, "with --ini: list what would change, write nothing")
      ->needs(ini);
}

int runRecryptIni(const RecryptIniOptions& o) {
  // "passphrase" is exempt because each side has its own passphrase file, so the same word can
  // stand for two different keys.
  if (o.from == o.to && o.from != "passphrase") {
    throw ToolError("--from and --to name the same key (" + o.from + ")");
  }
  const std::string root = o.root.empty() ? rootFromEnvironment() : o.root;
  const TrialKey from =
      namedKey(o.from, "--from", root, o.fromPassphraseFile, "--from-passphrase-file");
  const TrialKey to = namedKey(o.to, "--to", root, o.toPassphraseFile, "--to-passphrase-file");
  // The keys are resolved before the first file is touched, so an error in naming one stops the
  // run with nothing written.
  const std::vector<TrialKey> others = otherKeys(root, from, to);
  const auto own = installationFileIds(root);

  Totals totals;
  for (const std::string& path : o.files) {
    // One file's failure is counted and the next file still gets its turn; any other exception
    // ends the run, with earlier files already rewritten.
    try {
      recryptFile(path, from, to, others, own, o.dryRun, totals);
    } catch (const FileFailure& e) {
      ++totals.filesFailed;
      std::cout << printableName(path) << (e.unchanged() ? ": left unchanged: " : ": ") << e.what()
                << '\n';
    }
    // Sends out this file's lines before work on the next one begins.
    std::cout.flush();
  }
  std::cout << "recrypt: " << totals.values << " values " << (o.dryRun ? "would be " : "")
            << "re-encrypted in " << totals.filesChanged << " of " << o.files.size() << " files; "
            << totals.filesFailed << " files failed; " << totals.leftAlone
            << " values left alone\n";
  finishStandardOutput();  // a report that cannot be written is a failure (exit 1)
  // Values left alone do not make the run fail; only failed files do.
  return totals.filesFailed == 0 ? kExitOk : kExitFailure;
}

}  // namespace kestcipher
