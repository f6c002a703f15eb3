// SPDX-License-Identifier: Apache-2.0
// Users, groups and read access for the kestcipher tool (see identity.h).
#include "installation/identity.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>

#include "common/tool_error.h"
#include "io/safe_files.h"

namespace kestcipher {

// Turns passwd and group database entries into value types and answers permission questions from
// them. identityOf gathers a uid's groups, which inGroup searches so that mayRead and mayPass can
// pick the permission class; parseOwner builds its user through identityOf too. The lookups put
// their strings in a local buffer, so names are copied into std::string before that buffer is
// reused or freed.
Identity identityOf(uid_t uid, gid_t gid) {
  Identity id;
  id.uid = uid;
  id.gid = gid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    id.gid = pw.pw_gid;
    id.name = pw.pw_name;
    int n = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    // getgrouplist returns -1 when the array is too small and sets n to the count needed, so a
    // user in 70 groups gets a second call with room for 70.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      (void)::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n);
    }
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    id.groups = groups;
  }
  // Without a passwd entry the list is still empty here; this makes groups hold id.gid on either
  // path.
  if (std::find(id.groups.begin(), id.groups.end(), id.gid) == id.groups.end()) {
    id.groups.push_back(id.gid);
  }
  return id;
}

bool inGroup(const Identity& id, gid_t gid) {
  return id.gid == gid || std::find(id.groups.begin(), id.groups.end(), gid) != id.groups.end();
}

// The first matching class decides alone, owner before group before others: with mode 0040 a
// non-root owner is refused even when in the file's group. A directory needs both read and search
// (05).
bool mayRead(const Identity& id, const struct stat& st) {
  if (id.uid == 0) return true;
  const mode_t need = S_ISDIR(st.st_mode) ? 05 : 04;
  if (st.st_uid == id.uid) return ((st.st_mode >> 6) & need) == need;
  if (inGroup(id, st.st_gid)) return ((st.st_mode >> 3) & need) == need;
  return (st.st_mode & need) == need;
}

bool mayPass(const Identity& id, const struct stat& st) {
  if (id.uid == 0) return true;
  if (st.st_uid == id.uid) return (st.st_mode & S_IXUSR) != 0;
  if (inGroup(id, st.st_gid)) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

FileAttrs ServiceOwner::fileAttrs() const {
  return FileAttrs{user.uid, withGroup ? group : user.gid,
                   static_cast<mode_t>(withGroup ? 0640 : 0600)};
}

FileAttrs ServiceOwner::dirAttrs() const {
  return FileAttrs{user.uid, withGroup ? group : user.gid,
                   static_cast<mode_t>(withGroup ? 0750 : 0700)};
}

ServiceOwner parseOwner(const std::string& ownerArg) {
  ServiceOwner o;
  // With no colon, substr takes the whole argument as the user. "app:" has a colon but an empty
  // group, which is refused below, not read as no group.
  const auto colon = ownerArg.find(':');
  const std::string userName = ownerArg.substr(0, colon);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (userName.empty() ||
      ::getpwnam_r(userName.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
      found == nullptr) {
    throw ToolError("--owner " + ownerArg + ": no such user");
  }
  o.user = identityOf(pw.pw_uid, pw.pw_gid);
  if (colon != std::string::npos) {
    const std::string groupName = ownerArg.substr(colon + 1);
    group gr{};
    group* g = nullptr;
    if (groupName.empty() ||
        ::getgrnam_r(groupName.c_str(), &gr, buf.data(), buf.size(), &g) != 0 || g == nullptr) {
      throw ToolError("--owner " + ownerArg + ": no such group");
    }
    o.withGroup = true;
    o.group = gr.gr_gid;
  }
  return o;
}

std::string ownerGroupText(uid_t uid, gid_t gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // The number stands unless the lookup finds a name.
  std::string user = std::to_string(uid);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    user = pw.pw_name;
  }
  group gr{};
  group* g = nullptr;
  std::string groupName = std::to_string(gid);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) == 0 && g != nullptr) {
    groupName = gr.gr_name;
  }
  return user + ":" + groupName;
}

std::string describeIdentity(const Identity& id) {
  const std::string uid = "uid " + std::to_string(id.uid);
  return id.name.empty() ? uid : "user " + id.name + " (" + uid + ")";
}

}  // namespace kestcipher
