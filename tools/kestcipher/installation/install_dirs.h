// SPDX-License-Identifier: Apache-2.0
// The installation's own directories (root, etc, conf, ssl, rsakey) opened from a descriptor
// of the root without following links, made when asked with given owner and mode.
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
// Opens them. With create, missing directories are made with dirAttrs (and, with
// setExisting, existing ones below the root are given dirAttrs too).
InstallDirs openInstallDirs(const std::string& root, bool create = false,
                            const FileAttrs* dirAttrs = nullptr, bool setExisting = false);

}  // namespace kestcipher

#endif  // KESTCIPHER_INSTALL_DIRS_H
