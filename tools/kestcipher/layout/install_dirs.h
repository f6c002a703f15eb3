// SPDX-License-Identifier: Apache-2.0
// The installation's own directories (root, etc, conf, ssl, rsakey) opened from a descriptor
// of the root without following links (the root's own last component included), made when
// asked with given owner and mode. A directory that exists keeps its owner and mode: the tool
// never hands over a directory it did not make.
//
// Single-threaded use. Wipes nothing.
#ifndef KESTCIPHER_INSTALL_DIRS_H
#define KESTCIPHER_INSTALL_DIRS_H

#include <string>

#include "io/safe_files.h"

namespace kestcipher {

// The installation's own directories, opened from a descriptor of the root with
// O_NOFOLLOW|O_DIRECTORY; a missing one is an invalid DirFd. A symbolic link or non-directory
// in their place is refused (ToolError naming it).
struct InstallDirs {
  DirFd root, etc, conf, ssl, rsa;
};
// Opens them. With create, missing directories are made with dirAttrs; existing ones are left
// as they are. Throws (naming it) for a link or non-directory at the root or below it.
InstallDirs openInstallDirs(const std::string& root, bool create = false,
                            const FileAttrs* dirAttrs = nullptr);

}  // namespace kestcipher

#endif  // KESTCIPHER_INSTALL_DIRS_H
