// SPDX-License-Identifier: Apache-2.0
// Key names resolved to keys (see key_resolution.h).
#include "keys/key_resolution.h"

#include <fcntl.h>

#include <cerrno>

#include "common/scoped_fd.h"

#include <algorithm>

#include "common/tool_error.h"
#include "io/secret_input.h"
#include "keys/key_name.h"
#include "keys/key_source.h"
#include "layout/generations.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

constexpr char kAllowHint[] = " (give --allow-default-key to use the built-in key all the same)";

// The passphrase of the key "passphrase": from the file option, or asked on the terminal.
Secret readKeyPassphrase(const KeyChoice& choice) {
  if (!choice.passphraseFile.empty()) {
    return readSecretOption(choice.passphraseFile, choice.passphraseFileOption, "passphrase");
  }
  return readSecretTerminal("Passphrase (" + choice.option + "): ", "passphrase",
                            choice.passphraseFileOption);
}

// The crypto.cfg a kept generation's name selects: the latest, or generation N.
std::string keptCryptoCfg(const std::string& root, const KeyName& k, const std::string& named) {
  if (root.empty()) throw ToolError(named + ": no installation root (give --root or KEST_ROOT)");
  const std::vector<KeptGeneration> kept = keptGenerations(root);
  const std::string conf = Layout(root).confDir();
  if (kept.empty()) {
    // keptGenerations sees nothing in a directory it cannot read: say so rather than "none".
    const ScopedFd dir(::open(conf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 && errno != ENOENT) throw ToolError(named + ": " + conf + ": " + lastError());
  }
  if (k.generation < 0) {
    if (kept.empty()) {
      throw ToolError(named + ": " + conf +
                      " holds no kept crypto.cfg (no rekey has replaced one)");
    }
    return kept.back().path;
  }
  for (const KeptGeneration& g : kept) {
    if (g.number == k.generation) return g.path;
  }
  throw ToolError(named + ": no kept generation " + std::to_string(k.generation) + " in " + conf);
}

}  // namespace

Key resolveKey(const KeyChoice& choice, const std::string& root, bool allowDefaultKey) {
  const std::optional<KeyName> k = parseKeyName(choice.name);
  if (!k) throw ToolError(notAKeyName(choice.option));
  const std::string named = choice.option + " " + choice.name;
  KeyReading reading;
  switch (k->kind) {
    case KeyName::Kind::kDefault: return Key::builtIn(choice.name);
    case KeyName::Kind::kPassphrase:
      return Key::derived(choice.name, readKeyPassphrase(choice), choice.keepPassphrase);
    case KeyName::Kind::kDynamic: reading = readInstallationKey(root); break;
    case KeyName::Kind::kPrevious: reading = readKeySource(keptCryptoCfg(root, *k, named)); break;
    case KeyName::Kind::kConfig: reading = readKeySource(k->configPath); break;
  }
  if (reading.source == KeySource::kDerived) {
    return Key::derived(choice.name, reading.passphrase, choice.keepPassphrase);
  }
  if (k->kind != KeyName::Kind::kDynamic &&
      (reading.source == KeySource::kMissing || reading.source == KeySource::kUnreadable)) {
    throw ToolError(named + ": " + reading.detail);
  }
  if (!allowDefaultKey) {
    throw ToolError(named + " is the built-in default key: " + reading.detail + kAllowHint);
  }
  return Key::builtIn(choice.name);
}

std::vector<Key> installationKeys(const std::string& root, const std::string& what,
                                  std::vector<std::pair<std::string, std::string>>* unread) {
  if (root.empty()) {
    throw ToolError(what + ": no installation root (give --root or set KEST_ROOT)");
  }
  const KeyReading dynamic = readInstallationKey(root);
  if (dynamic.source != KeySource::kDerived) {
    throw ToolError(what + ": the dynamic key of " + root +
                    " is the default key: " + dynamic.detail);
  }
  std::vector<Key> keys;
  keys.push_back(Key::derived("dynamic", dynamic.passphrase));
  const std::vector<KeptGeneration> kept = keptGenerations(root);
  for (auto g = kept.rbegin(); g != kept.rend(); ++g) {
    const KeyReading r = readKeySource(g->path);
    if (r.source != KeySource::kDerived) {
      // The passphrase "default" means the default key, which is tried anyway; anything else
      // means a key that cannot be tried.
      if (r.source != KeySource::kDefaultWord && unread != nullptr) {
        const std::string prefix = g->path + ": ";
        const bool named = r.detail.compare(0, prefix.size(), prefix) == 0;
        unread->push_back({g->path, named ? r.detail.substr(prefix.size()) : r.detail});
      }
      continue;
    }
    Key k = Key::derived("previous:" + std::to_string(g->number), r.passphrase);
    if (std::none_of(keys.begin(), keys.end(), [&](const Key& o) { return o.sameAs(k); })) {
      keys.push_back(std::move(k));
    }
  }
  keys.push_back(Key::builtIn("default"));
  return keys;
}

}  // namespace kestcipher
