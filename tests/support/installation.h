// SPDX-License-Identifier: Apache-2.0
// A real installation tree in a temporary directory, removed when the fixture goes.
#ifndef KEST_TESTS_INSTALLATION_H
#define KEST_TESTS_INSTALLATION_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"

namespace kest_test {

// Builds a tree that holds the two configuration directories but no files; the write helpers add
// the ones a case needs. activate() sets KEST_ROOT for the whole process, and the destructor
// deletes the tree without resetting it, so clearRoot() is a separate step.
class TempInstallation {
 public:
  // A new tree below `base` (the system's temporary directory when empty).
  explicit TempInstallation(const std::string& base = "") {
    const std::filesystem::path dir =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    // mkdtemp fills in the X's in place, so the template must be a writable string.
    std::string tmpl = (dir / "kest-install-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/etc/conf");
    std::filesystem::create_directories(root_ + "/etc/ssl/rsakey");
  }
  ~TempInstallation() {
    // Failures go into ec, since an exception leaving a destructor would end the program.
    std::error_code ec;
    // A test may have closed the top directory, and remove_all must be able to list it.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would hold the same root_, and whichever went first would delete the other's tree.
  TempInstallation(const TempInstallation&) = delete;
  TempInstallation& operator=(const TempInstallation&) = delete;

  const std::string& root() const { return root_; }
  std::string cryptoCfg() const { return root_ + "/etc/conf/crypto.cfg"; }
  std::string rsaCfg() const { return root_ + "/etc/ssl/rsakey/rsakey.cfg"; }
  std::string rsaPem() const { return root_ + "/etc/ssl/rsakey/rsakey.pem"; }

  static void writeFile(const std::string& path, const std::string& content) {
    // Unqualified, the name would find this member and recurse without end.
    kest_test::writeFile(path, content);
  }
  void writeCryptoCfg(const std::string& content) const { writeFile(cryptoCfg(), content); }
  void writeRsaCfg(const std::string& content) const { writeFile(rsaCfg(), content); }
  void writeRsaPem(const std::string& content) const { writeFile(rsaPem(), content); }

  // Points KEST_ROOT at this tree.
  void activate() const { setenv("KEST_ROOT", root_.c_str(), 1); }

 private:
  std::string root_;
};

inline void clearRoot() {
  unsetenv("KEST_ROOT");
}

}  // namespace kest_test

#endif  // KEST_TESTS_INSTALLATION_H
