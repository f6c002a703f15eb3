// SPDX-License-Identifier: Apache-2.0
// recrypt --ini: re-encrypts, in place, the cipher-text values of components' INI files that
// decrypt to text under one key (--from) so that they are under another (--to), changing no
// other byte of any file: comments, order, white space, line endings, values under other keys
// and unrelated lines stay as they are. Each changed file is written to a new file beside it
// (owner, group and mode of the old one), flushed, and renamed over it, then its directory is
// flushed; a file in which any value fails is left as it was and reported. Temporary files that
// a rewrite cut short left beside a file it processes are removed (not with --dry-run).
//
// A value that also decrypts to text under --to is left alone: it may already be there, and
// re-encrypting it would destroy it. Every new cipher text is decrypted under --to and compared
// with the plaintext before the file is written.
//
// Single-threaded. Wipes: each plaintext (Secret) and each file's bytes after use; the stack
// once all its values are done, before anything is written (kest::scrubStack).
#ifndef KESTCIPHER_INI_RECRYPT_H
#define KESTCIPHER_INI_RECRYPT_H

#include <sys/types.h>
#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "keys/key_resolution.h"

namespace kestcipher {

struct RecryptIniOptions {
  std::vector<std::string> files;  // --ini
  bool dryRun = false;             // --dry-run: list what would change, write nothing
  // Taken from the recrypt command's own options.
  std::string root;              // the chosen root (--root, else KEST_ROOT), or ""
  KeyChoice from;                // --from
  KeyChoice to;                  // --to
  bool allowDefaultKey = false;  // --allow-default-key
  bool quiet = false;            // -q: only the files that failed
};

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

// Adds --ini FILE... and --dry-run (which needs --ini) to the recrypt command.
void addRecryptIniOptions(CLI::App* recrypt, RecryptIniOptions& o);

// Rewrites o.files. Prints one line per value re-encrypted (or that would be, with --dry-run),
// one per installation file skipped (they are rekey's), one per file left unchanged because of
// a failure, and a summary; with o.quiet only the failures. Returns kExitOk when no file
// failed, kExitFailure otherwise; throws ToolError when a key cannot be resolved (nothing is
// written then).
int runRecryptIni(const RecryptIniOptions& o);

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_RECRYPT_H
