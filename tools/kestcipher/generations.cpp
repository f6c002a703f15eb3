// SPDX-License-Identifier: Apache-2.0
// Kept crypto.cfg generations (see generations.h).
#include "generations.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "support.h"

namespace kestcipher {

namespace {

// Finds the kept crypto.cfg files by the names in the configuration directory and maps each name
// to its number. keptGenerations sorts by that number, and the other two functions rely on the
// order when they take the last entry as the latest. Nothing is cached: each call reads the
// directory again.
constexpr char kPrefix[] = "crypto.cfg.previous";

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::string confDir(const std::string& root) {
  return root + "/etc/conf";
}

// The generation number an entry name stands for, or -1 when it is not a kept generation.
int generationOf(const std::string& name) {
  const std::string prefix = kPrefix;
  if (name == prefix) return 0;
  // A name that ends right after the dot is refused here, so digits below has at least one
  // character when digits[0] is read.
  if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
      name[prefix.size()] != '.') {
    return -1;
  }
  const std::string digits = name.substr(prefix.size() + 1);
  // Six digits keep std::stoi within int. Refusing a leading zero gives each number one spelling,
  // and keeps a ".0" file from clashing with the unnumbered generation 0.
  if (digits.size() > 6 || digits[0] == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoi(digits);
}

// Unlike generationOf, this accepts leading zeros: "previous:007" selects generation 7, and
// "previous:0" the file without a number.
int parseNumber(const std::string& text) {
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoi(text);
}

}  // namespace

std::vector<KeptGeneration> keptGenerations(const std::string& root) {
  std::vector<KeptGeneration> kept;
  if (root.empty()) return kept;
  std::unique_ptr<DIR, DirCloser> dir(opendir(confDir(root).c_str()));
  if (!dir) return kept;
  while (const dirent* e = readdir(dir.get())) {
    const int n = generationOf(e->d_name);
    if (n >= 0) kept.push_back({n, confDir(root) + "/" + e->d_name});
  }
  // readdir promises no order, and comparing numbers puts 10 after 9, where comparing names would
  // not.
  std::sort(kept.begin(), kept.end(),
            [](const KeptGeneration& a, const KeptGeneration& b) { return a.number < b.number; });
  return kept;
}

std::string keptCryptoCfg(const std::string& root, const std::string& keyName,
                          const std::string& option) {
  if (root.empty()) {
    throw ToolError(option + " " + keyName + ": no installation root (give --root or KEST_ROOT)");
  }
  const std::vector<KeptGeneration> kept = keptGenerations(root);
  if (keyName == "previous") {
    if (kept.empty()) {
      throw ToolError(option + " previous: " + confDir(root) +
                      " holds no kept crypto.cfg (no rekey has replaced one)");
    }
    return kept.back().path;
  }
  const std::string prefix = "previous:";
  // A bare "previous:" leaves an empty number, which parseNumber turns into -1, so it is refused
  // as malformed.
  const int n = keyName.compare(0, prefix.size(), prefix) == 0
                    ? parseNumber(keyName.substr(prefix.size()))
                    : -1;
  if (n < 0) throw ToolError(option + " " + keyName + ": not previous or previous:N");
  for (const KeptGeneration& g : kept) {
    if (g.number == n) return g.path;
  }
  throw ToolError(option + " " + keyName + ": no kept generation " + std::to_string(n) + " in " +
                  confDir(root));
}

std::string nextGenerationPath(const std::string& root) {
  const std::vector<KeptGeneration> kept = keptGenerations(root);
  // Gaps are not filled: with 1 and 3 kept the next is 4. With only the unnumbered file kept it is
  // 1.
  const int next = kept.empty() ? 1 : std::max(1, kept.back().number + 1);
  return confDir(root) + "/" + kPrefix + "." + std::to_string(next);
}

}  // namespace kestcipher
