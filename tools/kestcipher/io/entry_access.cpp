// SPDX-License-Identifier: Apache-2.0
// An entry's status and access ACL (see entry_access.h).
#include "io/entry_access.h"

#include <acl/libacl.h>
#include <sys/acl.h>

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

void readAcl(const std::string& path, EntryAccess& e) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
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

}  // namespace

std::optional<EntryAccess> readAccess(const std::string& path) {
  EntryAccess e;
  if (::stat(path.c_str(), &e.st) != 0) return std::nullopt;
  e.groupPerms = (e.st.st_mode >> 3) & 07;
  readAcl(path, e);
  return e;
}

}  // namespace kestcipher
