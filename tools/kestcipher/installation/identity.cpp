// SPDX-License-Identifier: Apache-2.0
// Users, groups and access for the kestcipher tool (see identity.h).
#include "installation/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "common/tool_error.h"
#include "io/safe_files.h"

namespace kestcipher {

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
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      (void)::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n);
    }
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    id.groups = groups;
  }
  if (std::find(id.groups.begin(), id.groups.end(), id.gid) == id.groups.end()) {
    id.groups.push_back(id.gid);
  }
  return id;
}

bool inGroup(const Identity& id, gid_t gid) {
  return id.gid == gid || std::find(id.groups.begin(), id.groups.end(), gid) != id.groups.end();
}

namespace {

std::string userName(unsigned uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return pw.pw_name;
  }
  return std::to_string(uid);
}

std::string groupName(unsigned gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return gr.gr_name;
  }
  return std::to_string(gid);
}

}  // namespace

bool mayAccess(const Identity& id, const EntryAccess& e, int want) {
  if (id.uid == 0) return true;
  const auto need = static_cast<mode_t>(want & 07);
  const auto grants = [&](mode_t perms) { return (perms & need) == need; };
  if (e.st.st_uid == id.uid) return grants((e.st.st_mode >> 6) & 07);
  for (const EntryAccess::Named& n : e.named) {
    if (n.user && n.id == id.uid) return grants(n.perms & e.mask);
  }
  bool member = false;
  if (inGroup(id, e.st.st_gid)) {
    member = true;
    if (grants(e.groupPerms & e.mask)) return true;
  }
  for (const EntryAccess::Named& n : e.named) {
    if (n.user || !inGroup(id, n.id)) continue;
    member = true;
    if (grants(n.perms & e.mask)) return true;
  }
  return !member && grants(e.st.st_mode & 07);
}

bool mayRead(const Identity& id, const EntryAccess& e) {
  return mayAccess(id, e, S_ISDIR(e.st.st_mode) ? R_OK | X_OK : R_OK);
}

bool mayPass(const Identity& id, const EntryAccess& e) {
  return mayAccess(id, e, X_OK);
}

std::vector<std::string> aclGrants(const EntryAccess& e, int want, const Identity& service) {
  std::vector<std::string> who;
  const auto need = static_cast<mode_t>(want & 07);
  for (const EntryAccess::Named& n : e.named) {
    if ((n.perms & e.mask & need) != need) continue;
    if (n.user && n.id != service.uid) who.push_back("user " + userName(n.id));
    if (!n.user && n.id != service.gid) who.push_back("group " + groupName(n.id));
  }
  return who;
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
