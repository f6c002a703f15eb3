// SPDX-License-Identifier: Apache-2.0
// Who is who for an installation: a user's ids and groups, whether they may read a file, the
// owner that --owner names, and how a user is named in messages.
//
// Single-threaded use (getpwuid_r and friends are reentrant; the results are values). Wipes
// nothing.
#ifndef KESTCIPHER_IDENTITY_H
#define KESTCIPHER_IDENTITY_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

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
// True when id may read a file (or, for a directory, list and enter it) with the given stat.
bool mayRead(const Identity& id, const struct stat& st);
// True when id may pass through a directory (search it) with the given stat.
bool mayPass(const Identity& id, const struct stat& st);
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
