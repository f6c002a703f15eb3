// SPDX-License-Identifier: Apache-2.0
// Who is who for an installation: a user's ids and groups, what they may do with a file or
// directory (its mode bits and its access ACL, judged as the kernel judges them), the owner that
// --owner names, and how a user is named in messages.
//
// Single-threaded use (getpwuid_r and friends are reentrant; the results are values). Wipes
// nothing.
#ifndef KESTCIPHER_IDENTITY_H
#define KESTCIPHER_IDENTITY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "io/entry_access.h"
#include "io/safe_files.h"

namespace kestcipher {

// A user the load check runs as: ids and supplementary groups.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string name;  // "" when the uid has no passwd entry
};
// The identity of uid (its passwd primary group and groups); gid is used when uid has no
// passwd entry.
Identity identityOf(uid_t uid, gid_t gid);
// True when id may do every access of want (R_OK, W_OK and X_OK bits) to the entry, decided as
// the kernel decides it: root may read, write and search anything; the owner gets the owner's
// bits, a named user its entry (masked), a member of the owning group or of a named group the
// first of those that grants want (masked), denied when id is in one of them but none grants
// it, and everyone else the bits of others.
bool mayAccess(const Identity& id, const EntryAccess& e, int want);
// True when id may read a file, or list and enter a directory.
bool mayRead(const Identity& id, const EntryAccess& e);
// True when id may pass through a directory (search it).
bool mayPass(const Identity& id, const EntryAccess& e);
// The users and groups of the entry's ACL, other than service and its primary group, whose
// entries grant every access of want (masked), as "user NAME" or "group NAME".
std::vector<std::string> aclGrants(const EntryAccess& e, int want, const Identity& service);
// True when gid is id's primary group or one it belongs to.
bool inGroup(const Identity& id, gid_t gid);

// --owner USER[:GROUP]: the user, and the group when one is given. Throws ToolError naming
// --owner for an unknown user or group.
struct ServiceOwner {
  Identity user;
  bool withGroup = false;
  gid_t group = 0;
  FileAttrs fileAttrs() const;  // 0640 with a group, 0600 without
  FileAttrs dirAttrs() const;   // 0750 with a group, 0700 without
};
ServiceOwner parseOwner(const std::string& ownerArg);

// "user NAME (uid N)" or "uid N", for messages.
std::string describeIdentity(const Identity& id);
// "USER:GROUP" of uid and gid as chown takes it: names, or numbers where there are none.
std::string ownerGroupText(uid_t uid, gid_t gid);

}  // namespace kestcipher

#endif  // KESTCIPHER_IDENTITY_H
