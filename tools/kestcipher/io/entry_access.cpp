// SPDX-License-Identifier: Apache-2.0
// An entry's status and access ACL, through its descriptor (see entry_access.h).
#include "io/entry_access.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/scoped_fd.h"

namespace kestcipher {

namespace {

// Frees what libacl handed out.
struct AclFree {
  void* p;
  ~AclFree() {
    if (p != nullptr) (void)acl_free(p);
  }
};

mode_t permsOf(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (acl_get_permset(entry, &set) != 0) return 0;
  return static_cast<mode_t>((acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) |
                             (acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
                             (acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0));
}

// The access ACL of the inode fd stands for. A descriptor that was opened for reading gives it
// directly; one held as a path (O_PATH, which the xattr calls refuse) gives it through its
// /proc/self/fd link, which names that inode and no path of the tree.
acl_t aclOf(int fd) {
  acl_t acl = acl_get_fd(fd);
  if (acl != nullptr || errno != EBADF) return acl;
  char proc[32];
  (void)std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return acl_get_file(proc, ACL_TYPE_ACCESS);
}

void readAcl(int fd, EntryAccess& e) {
  acl_t acl = aclOf(fd);
  if (acl == nullptr) return;  // no ACL support: the mode bits are all there is
  const AclFree freeAcl{acl};
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_MASK) {
      e.hasMask = true;
      e.mask = permsOf(entry);
    } else if (tag == ACL_GROUP_OBJ) {
      e.groupPerms = permsOf(entry);
    } else if (tag == ACL_USER || tag == ACL_GROUP) {
      void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) continue;
      const AclFree freeQualifier{qualifier};
      e.named.push_back(
          {tag == ACL_USER, *static_cast<const unsigned*>(qualifier), permsOf(entry)});
    }
  }
}

std::optional<EntryAccess> examine(int fd) {
  EntryAccess e;
  if (::fstat(fd, &e.st) != 0) return std::nullopt;
  e.groupPerms = (e.st.st_mode >> 3) & 07;
  if (!S_ISLNK(e.st.st_mode)) readAcl(fd, e);
  return e;
}

}  // namespace

std::optional<EntryAccess> accessOf(const DirFd& d) {
  if (!d.valid()) return std::nullopt;
  return examine(d.get());
}

std::optional<EntryAccess> accessAt(const DirFd& dir, const std::string& name) {
  if (!dir.valid()) return std::nullopt;
  const ScopedFd fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ToolError(dir.pathOf(name) + ": cannot be examined: " + lastError());
  }
  auto e = examine(fd.get());
  if (!e) throw ToolError(dir.pathOf(name) + ": cannot be examined: " + lastError());
  return e;
}

}  // namespace kestcipher
