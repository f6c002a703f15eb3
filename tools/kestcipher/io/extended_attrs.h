// SPDX-License-Identifier: Apache-2.0
// The extended attributes of a file the kestcipher tool replaces: its POSIX ACL
// (system.posix_acl_access) and its user.*, security.* and trusted.* attributes, carried over
// to the file that replaces it, so that a service granted access by an ACL keeps it and the
// group bits (the ACL mask) mean what they meant; and the ACL a new file or directory inherits
// from its directory's default ACL, taken off so that it has exactly what it is given.
//
// Thread-safe (touches only the descriptors given). Wipes nothing (attributes hold no secret
// of the tool).
#ifndef KESTCIPHER_EXTENDED_ATTRS_H
#define KESTCIPHER_EXTENDED_ATTRS_H

#include <string>

namespace kestcipher {

// Gives the file toFd every extended attribute the entry `name` of the directory dirFd has
// (read without following a symbolic link). A file system without extended attributes has
// none to copy. Throws ToolError naming `target` when one cannot be read or set: the
// replacement would lose it, so the caller refuses the replacement.
void copyExtendedAttrs(int dirFd, const std::string& name, int toFd, const std::string& target);

// Removes from the new file or directory fd the POSIX ACL it inherited from its directory's
// default ACL (system.posix_acl_access, and for a directory system.posix_acl_default), so that
// it carries no entry it was not given: a user the default ACL names must not read a secret
// the tool writes. None inherited, or a file system without ACLs, is not an error. Throws
// ToolError naming `target` when an inherited one cannot be removed.
void dropInheritedAcl(int fd, bool directory, const std::string& target);

}  // namespace kestcipher

#endif  // KESTCIPHER_EXTENDED_ATTRS_H
