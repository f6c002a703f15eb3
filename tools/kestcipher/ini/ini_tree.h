// SPDX-License-Identifier: Apache-2.0
// Finding and reading the INI files below the paths an operator names, without following a
// symbolic link met on the way: every directory and file below a path is opened relative to
// its parent's descriptor with O_NOFOLLOW, so a link planted in the tree cannot lead the walk
// (or a read) outside it. A path named directly is opened as named (a link there is the
// operator's choice). Nothing is skipped silently: each entry that is not read is reported
// with the reason.
//
// Single-threaded use. Wipes: the bytes of each file once the visitor has seen them (they may
// hold secrets in the clear).
#ifndef KESTCIPHER_INI_TREE_H
#define KESTCIPHER_INI_TREE_H

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/named_path.h"

namespace kestcipher {

enum class WalkProblem {
  kUnreadable,   // cannot be opened, listed or read, or too large
  kNotFollowed,  // a symbolic link met while walking
  kNotRegular,   // a FIFO, socket or device
};

struct TreeVisitor {
  // A regular file read whole: its path as reported, its bytes, and its fstat.
  std::function<void(const std::string& path, const std::string& text, const struct stat& st)> file;
  // An entry that was not read, with one line saying why.
  std::function<void(const std::string& path, WalkProblem kind, const std::string& reason)> problem;
};

// Visits, in byte order of names, every regular file below (or at) each path whose base name
// matches one of globs (fnmatch; all files when globs is empty; a file named directly as a
// path is always read). Files larger than maxBytes are reported unreadable.
void walkIniTree(const std::vector<std::string>& paths, const std::vector<std::string>& globs,
                 const TreeVisitor& visitor, std::size_t maxBytes = kToolIniFileLimit);

// The device and inode of each of the installation's own files under root that exists
// (crypto.cfg and its kept generations, rsakey.cfg, rsakey.pem, and the RSA key's kept
// generations rsakey.cfg.previous.N and rsakey.pem.previous.N): rekey keeps their values, and
// crypto.cfg holds its passphrase under the default key by design, so audit and recrypt --ini
// leave them.
std::set<std::pair<dev_t, ino_t>> installationFileIds(const std::string& root);

}  // namespace kestcipher

#endif  // KESTCIPHER_INI_TREE_H
