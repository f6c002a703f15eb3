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

#include <optional>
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
// True when id may use the entry as the library does: read a file, pass through a directory
// (a directory it may enter but not list is enough: the library opens every file by name).
bool mayUse(const Identity& id, const EntryAccess& e);
// When id is refused want (R_OK, W_OK, X_OK bits) only because the ACL's mask takes away the
// named user or group entry that would grant it, the command that widens the mask just enough
// (setfacl -m m::PERMS path); else "".
std::string maskFix(const Identity& id, const EntryAccess& e, int want, const std::string& path);

// Who besides the users trusted (root and the uids in trusted) may change an entry: write it
// (for a directory, replace its entries) or, as its owner, change its mode. trustedGroup is the
// group whose write access is the trusted users' own. For a directory with the sticky bit,
// write access by others or a group reaches only entries they own: stickyChild, the owner of
// the entry below it that matters, is then what decides. who is "others", "the group G",
// "user U, through its ACL" or "its owner, user U (uid N)"; fix the command that takes that
// access away (chownTo, "USER:GROUP", is the owner a foreign owner is replaced with).
struct Changer {
  std::string who;
  std::string fix;
};
std::vector<Changer> changersOf(const std::string& path, const EntryAccess& e,
                                const std::vector<uid_t>& trusted, gid_t trustedGroup,
                                const std::string& chownTo, const uid_t* stickyChild = nullptr);

// A directory above ROOT that someone besides root and the trusted users may change: whoever may
// rename ROOT's entry (or an entry above it) may replace the whole installation.
struct ParentChange {
  std::string path;
  EntryAccess access;
  std::vector<Changer> changers;  // never empty
};
// The directories above root, nearest the filesystem's root first, that someone besides root,
// the uids in trusted and trustedGroup's write access may change (changersOf, each judged with
// the owner of the entry below it for a sticky bit). ROOT itself is not judged; a ROOT that does
// not exist yet counts as newRootOwner's, or, when that is null, ends the walk (nothing is judged
// then). The walk stops at the first directory that cannot be opened. Never throws: a path that
// cannot be split gives nothing.
std::vector<ParentChange> parentChanges(const std::string& root, const std::vector<uid_t>& trusted,
                                        gid_t trustedGroup, const uid_t* newRootOwner);

// True when gid is id's primary group or one it belongs to.
bool inGroup(const Identity& id, gid_t gid);

// A user named by name or by a numeric uid (as chown takes it), or nullopt for an unknown name.
// A numeric uid without a passwd entry is that uid, its gid the same number and no name.
std::optional<Identity> findUser(const std::string& name);
// A group named by name or by a numeric gid, or nullopt for an unknown name.
std::optional<gid_t> findGroup(const std::string& name);

// --owner USER[:GROUP]: the user, and the group when one is given, each by name or number.
// Throws ToolError naming --owner for an unknown user or group, and for a uid without a passwd
// entry given without a group.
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
