// SPDX-License-Identifier: Apache-2.0
// The tests' file helpers: a whole file read or written, a mode or owner, a directory's entries
// or a snapshot of a tree, a new temporary directory and its removal. Each reports a failure by
// what it returns (an empty string, -1), never by throwing, except makeTempDir, whose callers
// cannot go on without the directory.
#ifndef KEST_TESTS_FILES_H
#define KEST_TESTS_FILES_H

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kest_test {

// The bytes of the file at path ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces (or creates) the file at path with content.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The permission bits of path itself (a link is not followed), or -1 when it is not there.
inline int modeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The names in dir, sorted, so that a temporary file left behind shows.
inline std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The owner, group and permission bits of path itself (a link is not followed); mode -1 when
// it is not there.
struct Attrs {
  uid_t uid = 0;
  gid_t gid = 0;
  int mode = -1;
  bool operator==(const Attrs& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

inline Attrs attrsOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777)};
}

// Every entry below dir: its kind, attributes and content, and dir's owner and mode (what
// "nothing written" compares).
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const Attrs a = attrsOf(e.path());
    std::string v =
        std::to_string(a.uid) + ":" + std::to_string(a.gid) + ":" + std::to_string(a.mode) + ":";
    if (e.is_symlink()) {
      v += "link " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      v += slurp(e.path());
    }
    s[e.path().string()] = v;
  }
  const Attrs top = attrsOf(dir);
  s[dir] = std::to_string(top.uid) + ":" + std::to_string(top.mode);
  return s;
}

// A new directory PREFIX-XXXXXX under the system's temporary directory ($TMPDIR, else /tmp). A
// failure (a full /tmp) throws, naming the cause.
inline std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  return tmpl;
}

// Removes dir and everything below it, first giving its owner back every directory a test
// closed (chmod 0), so that nothing is left behind.
inline void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(dir, ec);
}

}  // namespace kest_test

#endif  // KEST_TESTS_FILES_H
