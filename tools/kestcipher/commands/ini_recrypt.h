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

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "cli/cli_options.h"
#include "ini/ini_file.h"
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
