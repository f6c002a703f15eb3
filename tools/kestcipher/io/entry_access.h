// SPDX-License-Identifier: Apache-2.0
// What decides who may read, write or search an entry of an installation: its status and its
// access ACL (named users and groups, the mask), read with libacl through a descriptor of the
// entry itself, never by its name: a directory the descriptor walk opened, or an entry of one
// opened O_PATH|O_NOFOLLOW (a symbolic link is examined as itself, never followed).
// installation/identity.h judges a user's access from it as the kernel does.
//
// Thread-safe (reentrant calls; results are values). Wipes nothing: it reads no content.
#ifndef KESTCIPHER_ENTRY_ACCESS_H
#define KESTCIPHER_ENTRY_ACCESS_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "io/safe_files.h"

namespace kestcipher {

// An entry's status and its access ACL: what decides who may read, write or search it.
struct EntryAccess {
  struct stat st {};
  // The ACL's entries beyond the mode bits: named users and groups with their own permissions
  // (read 4, write 2, execute 1), limited by mask. Empty with a plain mode.
  struct Named {
    bool user = false;  // a named user, else a named group
    unsigned id = 0;
    mode_t perms = 0;
  };
  std::vector<Named> named;
  bool hasMask = false;
  mode_t mask = 07;
  mode_t groupPerms = 0;  // the owning group's permissions (with an ACL the mode shows the mask)
};
// The directory d itself: its fstat and access ACL. nullopt for an invalid DirFd or when its
// descriptor cannot be examined. A file system without ACLs gives the mode bits alone.
std::optional<EntryAccess> accessOf(const DirFd& d);
// The entry name of dir, without following a link: its status as lstat gives it and, unless it
// is a symbolic link (which has no ACL), its access ACL, both read through one O_PATH
// descriptor of the entry, so that they are of the same inode. nullopt when dir is invalid or
// name does not exist; throws ToolError (naming it) when it cannot be examined.
std::optional<EntryAccess> accessAt(const DirFd& dir, const std::string& name);

}  // namespace kestcipher

#endif  // KESTCIPHER_ENTRY_ACCESS_H
