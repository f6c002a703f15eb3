// SPDX-License-Identifier: Apache-2.0
// Copying extended attributes and ACLs to a replacement (see extended_attrs.h).
#include "io/extended_attrs.h"

#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "common/tool_error.h"

namespace kestcipher {

namespace {

// The entry as a path the *xattr calls take: through the directory's descriptor in /proc, so
// that no file is opened (a 0200 file has attributes too) and the directory is the one held.
std::string entryPath(int dirFd, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

// The attributes' names, or false with errno set. ENOTSUP (none on this file system) gives an
// empty list.
bool attributeNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    const ssize_t got = ::llistxattr(path.c_str(), list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) return false;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got);) {
      const std::string n(&list[i]);
      if (!n.empty()) names.push_back(n);
      i += n.size() + 1;
    }
    return true;
  }
}

// "TARGET: WHAT NAME: REASON (refused: ...)" for the errno of the failed call.
std::string refusal(const std::string& target, const char* what, const std::string& name) {
  std::string m = target;
  m += ": ";
  m += what;
  m += name;
  m += ": ";
  m += lastError();
  m += " (refused: the new file would lose it)";
  return m;
}

}  // namespace

void copyExtendedAttrs(int dirFd, const std::string& name, int toFd, const std::string& target) {
  const std::string path = entryPath(dirFd, name);
  std::vector<std::string> names;
  if (!attributeNames(path, names)) {
    throw ToolError(target + ": cannot read its extended attributes: " + lastError() +
                    " (refused: the new file would lose them)");
  }
  for (const std::string& n : names) {
    std::vector<char> value;
    ssize_t got = -1;
    do {
      const ssize_t size = ::lgetxattr(path.c_str(), n.c_str(), nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<std::size_t>(size) + 1);
      got = ::lgetxattr(path.c_str(), n.c_str(), value.data(), value.size());
    } while (got < 0 && errno == ERANGE);
    if (got < 0) {
      if (errno == ENODATA) continue;  // removed meanwhile
      throw ToolError(refusal(target, "cannot read its extended attribute ", n));
    }
    if (::fsetxattr(toFd, n.c_str(), value.data(), static_cast<std::size_t>(got), 0) != 0) {
      throw ToolError(refusal(target, "cannot give the new file its extended attribute ", n));
    }
  }
}

void dropInheritedAcl(int fd, bool directory, const std::string& target) {
  const char* names[] = {"system.posix_acl_access", "system.posix_acl_default"};
  // Only a directory has a default ACL.
  for (std::size_t i = 0; i < (directory ? 2U : 1U); ++i) {
    const char* name = names[i];
    if (::fremovexattr(fd, name) == 0) continue;
    if (errno == ENODATA || errno == ENOTSUP) continue;
    throw ToolError(target + ": cannot remove the ACL it inherited from its directory (" + name +
                    "): " + lastError() + " (refused: it would let in whom that ACL names)");
  }
}

}  // namespace kestcipher
