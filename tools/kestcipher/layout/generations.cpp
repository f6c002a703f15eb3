// SPDX-License-Identifier: Apache-2.0
// Kept crypto.cfg generations (see generations.h).
#include "layout/generations.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/scoped_fd.h"
#include "common/tool_error.h"
#include "io/fd_io.h"
#include "io/safe_files.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

constexpr char kPrefix[] = "crypto.cfg.previous";

std::string confDir(const std::string& root) {
  return Layout(root).confDir();
}

// The number an entry name stands for as a kept generation of prefix ("crypto.cfg.previous"),
// 0 for the unnumbered one, or -1 when it is not one.
int numberAfter(const std::string& name, const std::string& prefix) {
  if (name == prefix) return 0;
  if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
      name[prefix.size()] != '.') {
    return -1;
  }
  const std::string digits = name.substr(prefix.size() + 1);
  if (digits.size() > 6 || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoi(digits);
}

int generationOf(const std::string& name) {
  return numberAfter(name, kPrefix);
}

}  // namespace

std::vector<KeptGeneration> keptGenerations(const std::string& root) {
  std::vector<KeptGeneration> kept;
  if (root.empty()) return kept;
  const ScopedFd dir(::open(confDir(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  int err = 0;
  if (dir.get() < 0 || !listEntries(dir.get(), names, err)) return kept;
  for (const std::string& name : names) {
    const int n = generationOf(name);
    if (n >= 0) kept.push_back({n, confDir(root) + "/" + name});
  }
  std::sort(kept.begin(), kept.end(),
            [](const KeptGeneration& a, const KeptGeneration& b) { return a.number < b.number; });
  return kept;
}

std::string keptName(const std::string& name, int n) {
  return name + ".previous." + std::to_string(n);
}

int nextKeptNumber(const DirFd& conf, const DirFd& rsa) {
  int highest = 0;
  const std::pair<const DirFd*, const char*> kinds[] = {
      {&conf, Layout::kCryptoName}, {&rsa, Layout::kRsaPemName}, {&rsa, Layout::kRsaCfgName}};
  for (const auto& [dir, file] : kinds) {
    if (!dir->valid()) continue;
    std::vector<std::string> names;
    int err = 0;
    if (!listEntries(dir->get(), names, err)) {
      throw ToolError(dir->path() + ": cannot list: " + errorText(err));
    }
    const std::string prefix = std::string(file) + ".previous";
    for (const std::string& name : names) {
      const int n = numberAfter(name, prefix);
      if (n < 0) continue;
      // A kept file is read and written by the tool: a link or a FIFO in its place is refused
      // before anything changes, not met halfway through a replacement.
      (void)dir->hasRegularFile(name);
      highest = std::max(highest, n);
    }
  }
  return highest + 1;
}

}  // namespace kestcipher
