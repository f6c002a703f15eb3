// SPDX-License-Identifier: Apache-2.0
// Users, groups and access for the kestcipher tool (see identity.h).
#include "installation/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/tool_error.h"
#include "io/safe_files.h"

namespace kestcipher {

// Looks up users and groups in the passwd and group databases, decides from mode bits and ACL
// entries what a user may do with an entry, and words the shell commands that would change that
// access. identityOf and findUser build an Identity whose group list inGroup searches; mayAccess
// relies on it, and mayRead, mayPass, mayUse and maskFix put their questions to mayAccess.
// parentChanges climbs from an installation root and has changersOf judge the directories above
// it. The commands are only returned as text, and lookups use local buffers, so no state is shared
// between calls.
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
    // A negative result means the array was too small; n then holds the count needed, so the
    // second call gets a list of that size.
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
      groups.resize(static_cast<std::size_t>(n));
      (void)::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n);
    }
    // Drops the unused tail. With 3 groups, 61 zero entries would otherwise remain and make the
    // user look like a member of gid 0.
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    id.groups = groups;
  }
  // Keeps the primary group in the list even when there is no passwd entry and the list is still
  // empty.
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
    // pw_name points into buf, so it is copied into the returned string before buf goes away.
    return pw.pw_name;
  }
  // A failed lookup ends here like an unknown uid: the number stands in for the name.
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
  // The owner's bits settle it, even when the group or others would get more: an owner with mode
  // 0077 is refused. The ACL mask does not apply to them.
  if (e.st.st_uid == id.uid) return grants((e.st.st_mode >> 6) & 07);
  for (const EntryAccess::Named& n : e.named) {
    // A matching named user entry is final too, so no group entry is consulted after it.
    if (n.user && n.id == id.uid) return grants(n.perms & e.mask);
  }
  bool member = false;
  // Group entries are tried until one grants the whole request; bits are not added up across
  // entries. Read from one group and write from another do not make read and write.
  if (inGroup(id, e.st.st_gid)) {
    member = true;
    if (grants(e.groupPerms & e.mask)) return true;
  }
  for (const EntryAccess::Named& n : e.named) {
    if (n.user || !inGroup(id, n.id)) continue;
    member = true;
    if (grants(n.perms & e.mask)) return true;
  }
  // Membership in a group that did not grant the request shuts out the bits of others: with mode
  // 0604 and no ACL, a member of the owning group cannot read what strangers can.
  return !member && grants(e.st.st_mode & 07);
}

bool mayRead(const Identity& id, const EntryAccess& e) {
  // Listing names needs read and reaching the entries needs search, so a directory is asked for
  // both bits at once.
  return mayAccess(id, e, S_ISDIR(e.st.st_mode) ? R_OK | X_OK : R_OK);
}

bool mayPass(const Identity& id, const EntryAccess& e) {
  return mayAccess(id, e, X_OK);
}

bool mayUse(const Identity& id, const EntryAccess& e) {
  return S_ISDIR(e.st.st_mode) ? mayPass(id, e) : mayAccess(id, e, R_OK);
}

namespace {

std::string permsText(mode_t perms) {
  std::string t;
  t += (perms & 4) != 0 ? 'r' : '-';
  t += (perms & 2) != 0 ? 'w' : '-';
  t += (perms & 1) != 0 ? 'x' : '-';
  return t;
}

}  // namespace

std::string maskFix(const Identity& id, const EntryAccess& e, int want, const std::string& path) {
  if (!e.hasMask || mayAccess(id, e, want)) return "";
  // Judges a copy with the mask fully open. If that is still refused, the mask is not what stands
  // in the way and widening it would not help.
  EntryAccess unmasked = e;
  unmasked.mask = 07;
  if (!mayAccess(id, unmasked, want)) return "";
  // Adds the wanted bits to the present mask and keeps the rest: mask 4 with X_OK wanted gives 4 |
  // 1 = 5, written r-x.
  return "setfacl -m m::" + permsText(e.mask | static_cast<mode_t>(want & 07)) + " " + path;
}

std::vector<Changer> changersOf(const std::string& path, const EntryAccess& e,
                                const std::vector<uid_t>& trusted, gid_t trustedGroup,
                                const std::string& chownTo, const uid_t* stickyChild) {
  const struct stat& st = e.st;
  auto isTrusted = [&](uid_t uid) {
    return uid == 0 || std::find(trusted.begin(), trusted.end(), uid) != trusted.end();
  };
  // With the sticky bit, a writer may only remove or rename entries it owns.
  const bool stickyHolds = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
                           stickyChild != nullptr && isTrusted(*stickyChild);
  std::vector<Changer> out;
  std::vector<std::string> acl;
  for (const EntryAccess::Named& n : e.named) {
    // An entry counts only if its write bit survives the mask: perms 6 under mask 4 leave 4, which
    // cannot write.
    if ((n.perms & e.mask & 02) == 0) continue;
    if (n.user && !isTrusted(n.id)) acl.push_back("user " + userName(n.id));
    if (!n.user && n.id != trustedGroup && !stickyHolds) acl.push_back("group " + groupName(n.id));
  }
  if (!acl.empty()) {
    std::string who;
    for (const std::string& a : acl) who += (who.empty() ? "" : ", ") + a;
    // Removed first: with an ACL, chmod's group bits are the mask's.
    out.push_back({who + ", through its ACL", "setfacl -b " + path});
  }
  if ((st.st_mode & 02) != 0 && !stickyHolds) out.push_back({"others", "chmod o-w " + path});
  if ((e.groupPerms & (acl.empty() ? e.mask : 07) & 02) != 0 && st.st_gid != trustedGroup &&
      !stickyHolds) {
    out.push_back({"the group " + groupName(st.st_gid), "chmod g-w " + path});
  }
  // No permission bit is tested here, since an owner can give itself write access with chmod.
  if (!isTrusted(st.st_uid)) {
    out.push_back({"its owner, " + describeIdentity(identityOf(st.st_uid, st.st_gid)),
                   "chown " + chownTo + " " + path});
  }
  return out;
}

std::vector<std::string> aclGrants(const EntryAccess& e, int want, const Identity& service) {
  std::vector<std::string> who;
  const auto need = static_cast<mode_t>(want & 07);
  for (const EntryAccess::Named& n : e.named) {
    // All wanted bits must survive the mask: perms 6 under mask 4 satisfy a want of 4 but not of
    // 6.
    if ((n.perms & e.mask & need) != need) continue;
    if (n.user && n.id != service.uid) who.push_back("user " + userName(n.id));
    if (!n.user && n.id != service.gid) who.push_back("group " + groupName(n.id));
  }
  return who;
}

FileAttrs ServiceOwner::fileAttrs() const {
  // Without a named group the files still get the user's primary group, but the mode gives that
  // group nothing.
  return FileAttrs{user.uid, withGroup ? group : user.gid,
                   static_cast<mode_t>(withGroup ? 0640 : 0600)};
}

FileAttrs ServiceOwner::dirAttrs() const {
  return FileAttrs{user.uid, withGroup ? group : user.gid,
                   static_cast<mode_t>(withGroup ? 0750 : 0700)};
}

namespace {

// A decimal number as chown takes one for a uid or gid, or nullopt.
std::optional<unsigned> numericId(const std::string& text) {
  // Ten digits are enough for the largest 32-bit id, 4294967295. Signs, spaces and empty text are
  // refused before stoul sees them.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long n = std::stoul(text);
  if (n >= 0xffffffffUL) return std::nullopt;  // (uid_t)-1 means "unchanged" to chown
  return static_cast<unsigned>(n);
}

}  // namespace

std::optional<Identity> findUser(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // Digits are read as a uid first, so an account whose name is a valid number is not looked up by
  // that name.
  const std::optional<unsigned> number = numericId(name);
  if (number) {
    if (::getpwuid_r(*number, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      // For an unknown uid such as 1234 this gives uid 1234, gid 1234, the single group 1234 and
      // no name; parseOwner relies on the empty name.
      return identityOf(*number, *number);
    }
  } else if (name.empty() || ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
             found == nullptr) {
    return std::nullopt;
  }
  return identityOf(found->pw_uid, found->pw_gid);
}

std::optional<gid_t> findGroup(const std::string& name) {
  // A number is returned as it is, without asking whether such a group exists.
  if (const std::optional<unsigned> number = numericId(name)) return *number;
  std::vector<char> buf(16384);
  group gr{};
  group* g = nullptr;
  if (name.empty() || ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &g) != 0 ||
      g == nullptr) {
    return std::nullopt;
  }
  return g->gr_gid;
}

ServiceOwner parseOwner(const std::string& ownerArg) {
  ServiceOwner o;
  const auto colon = ownerArg.find(':');
  // Without a colon, find gives npos and substr takes the whole text. With one, only the first
  // splits, so "svc:" has an empty group name and is refused below.
  const std::string userName = ownerArg.substr(0, colon);
  const std::optional<Identity> user = findUser(userName);
  if (!user) {
    throw ToolError("--owner " + ownerArg + ": no such user (a user name or a numeric uid)");
  }
  o.user = *user;
  if (colon != std::string::npos) {
    const std::optional<gid_t> group = findGroup(ownerArg.substr(colon + 1));
    if (!group) {
      throw ToolError("--owner " + ownerArg + ": no such group (a group name or a numeric gid)");
    }
    o.withGroup = true;
    o.group = *group;
  } else if (o.user.name.empty()) {
    // The gid findUser gave this uid is only its own number repeated, so it is not accepted as a
    // group: "1234" is refused while "1234:50" passes.
    throw ToolError("--owner " + ownerArg + ": uid " + userName +
                    " has no passwd entry, so no group of its own: give one (" + userName +
                    ":GROUP)");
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

std::vector<ParentChange> parentChanges(const std::string& root, const std::vector<uid_t>& trusted,
                                        gid_t trustedGroup, const uid_t* newRootOwner) {
  std::vector<ParentChange> out;
  std::vector<std::string> steps;
  try {
    steps = pathSteps(root);
  } catch (const ToolError&) {
    return out;
  }
  std::optional<EntryAccess> below;
  // From ROOT up: each parent is judged with the owner of the entry below it (its sticky bit).
  for (std::size_t i = steps.size(); i-- > 0;) {
    const bool isRoot = i + 1 == steps.size();
    std::optional<EntryAccess> here;
    try {
      here = accessOf(isRoot ? DirFd::openRoot(steps[i]) : DirFd::open(steps[i]));
    } catch (const ToolError&) {
      // Not a directory, or one that cannot be opened: what is wrong is said elsewhere.
    }
    // Ending here when ROOT is missing and no owner is given keeps the dereference of newRootOwner
    // below valid.
    if (isRoot && !here && newRootOwner == nullptr) break;
    if (!isRoot) {
      if (!here) break;
      // below is empty only for the directory right above a missing ROOT, because the walk stops
      // at any parent it cannot open.
      const uid_t child = below ? below->st.st_uid : *newRootOwner;
      std::vector<Changer> changers =
          changersOf(steps[i], *here, trusted, trustedGroup, "root", &child);
      if (!changers.empty()) out.push_back({steps[i], *here, std::move(changers)});
    }
    // The next directory up is judged with this one's owner as its sticky child.
    below = here;
  }
  // The walk went upwards; callers get the directories from the top down.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace kestcipher
