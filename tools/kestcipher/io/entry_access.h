// SPDX-License-Identifier: Apache-2.0
// What decides who may read, write or search an entry of an installation: its status and its
// access ACL (named users and groups, the mask), read with libacl. installation/identity.h
// judges a user's access from it as the kernel does.
//
// Thread-safe (reentrant calls; results are values). Wipes nothing: it reads no content.
#ifndef KESTCIPHER_ENTRY_ACCESS_H
#define KESTCIPHER_ENTRY_ACCESS_H

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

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
// path's status (a link followed, as the library follows it) and access ACL; nullopt when it
// cannot be stat'ed. A file system without ACLs gives the mode bits alone.
std::optional<EntryAccess> readAccess(const std::string& path);

}  // namespace kestcipher

#endif  // KESTCIPHER_ENTRY_ACCESS_H
