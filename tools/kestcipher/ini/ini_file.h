// SPDX-License-Identifier: Apache-2.0
// The one in-place rewrite of an INI file the operator names (recrypt --ini, set): opened
// without following a symbolic link, locked from before it is read until its replacement is in
// place, checked to still be the file read, and replaced by a new file beside it with the old
// one's owner, group, mode, ACL and extended attributes. Temporaries an interrupted rewrite
// left beside it are removed.
//
// Single-threaded. Wipes: the file's old text and the new text it is given (WipeOnExit).
#ifndef KESTCIPHER_INI_FILE_H
#define KESTCIPHER_INI_FILE_H

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

namespace kestcipher {

// A failure that leaves the file being rewritten as it was (unchanged()), or, after its rename,
// in place but maybe not durable.
class IniFileFailure : public std::runtime_error {
 public:
  explicit IniFileFailure(const std::string& m, bool unchanged = true)
      : std::runtime_error(m), unchanged_(unchanged) {}
  bool unchanged() const { return unchanged_; }

 private:
  bool unchanged_;
};

// The file named is one of the installation's own (installationFileIds): rekey's to write.
class InstallationFile : public std::exception {
 public:
  const char* what() const noexcept override { return "the installation's own file"; }
};

// Given a file's text, its new text, or nullopt to leave it as it is. May throw IniFileFailure.
using IniTextEdit = std::function<std::optional<std::string>(const std::string& text)>;

// The one in-place rewrite of an INI file, for recrypt --ini and set. path is opened without
// following a symbolic link and locked (flock LOCK_EX, not with dryRun) from before it is read
// until its replacement is in place; a file replaced meanwhile is opened again. edit decides the
// new text, which is written to a new file beside it with the owner, group, mode, ACL and
// extended attributes of the old one, flushed, checked to still be the file read (inode, size,
// times) and renamed over it (not with dryRun). Temporaries an interrupted rewrite left beside it
// are removed (said on standard output unless quiet). Returns whether edit gave a new text;
// unflushed is "" when the new file is on disk, else what says its directory's flush failed (the
// file is in place then, but a power loss may undo it).
// Throws InstallationFile for a file of own (before it is read), IniFileFailure for a symbolic
// link, a directory, a file that is not regular or has more than one name, and every failure
// to read, lock or replace; the file is then left as it was.
bool rewriteIniFile(const std::string& path, const std::set<std::pair<dev_t, ino_t>>& own,
                    bool dryRun, bool quiet, std::string& unflushed, const IniTextEdit& edit);

// The same locked, checked read without a rewrite (for a command that decides the new text
// later, such as edit): FILE's bytes into text (its old buffer wiped). The rewrite that follows
// compares what it reads with this text and so refuses a change made in between.
void readIniFile(const std::string& path, const std::set<std::pair<dev_t, ino_t>>& own, bool quiet,
                 std::string& text);

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_FILE_H
