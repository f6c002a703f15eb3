// SPDX-License-Identifier: Apache-2.0
// Key names resolved to keys (see key_resolution.h).
#include "keys/key_resolution.h"

#include <algorithm>

#include "common/tool_error.h"
#include "io/secret_input.h"
#include "keys/key_name.h"
#include "keys/key_source.h"
#include "layout/generations.h"
#include "layout/install_dirs.h"
#include "layout/layout.h"

namespace kestcipher {

namespace {

// Maps a parsed key name to one Key, or collects the keys to try on an installation's stored
// values. Names that lead to a crypto.cfg pass through a KeyReading, whose source decides between
// deriving a key, refusing, and using the built-in one. resolveKey may give the built-in key in
// place of a derived one when the caller allows it, whereas installationKeys insists on a derived
// dynamic key and skips kept generations that give none.
constexpr char kAllowHint[] = " (give --allow-default-key to use the built-in key all the same)";

// The passphrase of the key "passphrase": from the file option, or asked on the terminal
// (twice for a key to encrypt under).
Secret readKeyPassphrase(const KeyChoice& choice) {
  const SecretInput& in = choice.passphrase;
  if (in.fd >= 0) return readSecretFd(in.fd, in.fdOption, "passphrase");
  if (!in.file.empty()) return readSecretOption(in.file, in.fileOption, "passphrase");
  const std::string prompt = "Passphrase (" + choice.option + "): ";
  // A mistyped passphrase to encrypt under would leave values no one can decrypt.
  if (choice.encryptsUnder) return readNewSecretTerminal(prompt, "passphrase", in.fileOption);
  return readSecretTerminal(prompt, "passphrase", in.fileOption);
}

// The reading of the kept crypto.cfg a generation's name selects: the latest, or generation N,
// read from etc/conf's descriptor (a link there is refused, naming it).
KeyReading keptReading(const std::string& root, const KeyName& k, const std::string& named) {
  if (root.empty()) throw ToolError(named + ": no installation root (give --root or KEST_ROOT)");
  const std::string conf = Layout(root).confDir();
  DirFd dir;
  std::vector<KeptGeneration> kept;
  try {
    dir = openInstallDirs(root).conf;
    kept = keptGenerations(dir);
  } catch (const ToolError& e) {
    throw ToolError(named + ": " + e.what());
  }
  const KeptGeneration* chosen = nullptr;
  if (k.generation < 0) {
    if (kept.empty()) {
      throw ToolError(named + ": " + conf +
                      " holds no kept crypto.cfg (no rekey has replaced one)");
    }
    chosen = &kept.back();
  }
  for (const KeptGeneration& g : kept) {
    if (chosen == nullptr && g.number == k.generation) chosen = &g;
  }
  if (chosen == nullptr) {
    throw ToolError(named + ": no kept generation " + std::to_string(k.generation) + " in " + conf);
  }
  return readKeyFile(dir, chosen->name);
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
    case KeyName::Kind::kPrevious: reading = keptReading(root, *k, named); break;
    case KeyName::Kind::kConfig: reading = readNamedKeyFile(k->configPath); break;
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
  const DirFd conf = openInstallDirs(root).conf;
  const std::vector<KeptGeneration> kept = keptGenerations(conf);
  for (auto g = kept.rbegin(); g != kept.rend(); ++g) {
    // A link among them is refused (LinkRefused), naming it: never read as a key.
    const KeyReading r = readKeyFile(conf, g->name);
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
