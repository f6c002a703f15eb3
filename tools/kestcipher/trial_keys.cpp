// SPDX-License-Identifier: Apache-2.0
// Trial decryption of stored values under the installation's keys (see trial_keys.h).
#include "trial_keys.h"

#include <KestCipher.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "generations.h"
#include "text_check.h"

namespace kestcipher {

namespace {

// An array KestAESCipher_i handed out, released on every path; `wipeLen` bytes are wiped first
// (the plaintext up to its first zero byte, all the interface says the array holds).
struct LibraryText {
  char* p = nullptr;
  std::size_t wipeLen = 0;
  ~LibraryText() {
    if (p == nullptr) return;
    OPENSSL_cleanse(p, wipeLen);
    KestAESCipher_i::freeText(p);
  }
};

// Keeps a decryption in plaintext when it is text; the library's string is wiped either way.
void keepIfText(std::string candidate, Secret& plaintext) {
  const WipeOnExit wipe(candidate);
  if (plaintextIsText(candidate)) plaintext.assign(candidate);
}

// The dynamic key, refused when the installation falls back to the default key.
void requireDerivedDynamicKey(const std::string& root, const std::string& what) {
  if (root.empty()) {
    throw ToolError(what + ": no installation root (give --root or set KEST_ROOT)");
  }
  const KeyReading r = readInstallationKey(root);
  if (r.source != KeySource::kDerived) {
    throw ToolError(what + ": the dynamic key of " + root + " is the default key: " + r.detail);
  }
}

}  // namespace

bool plaintextIsText(std::string_view s) {
  return !s.empty() && looksLikeText(s);
}

bool isMarkedCipherText(std::string_view v) {
  if (v.empty() || v.size() % 32 != 0) return false;
  const char m = v[0];
  if (!((m >= 'P' && m <= 'Y') || (m >= 'a' && m <= 'f'))) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TrialKey TrialKey::dynamicKey() {
  return TrialKey(Kind::kDynamic, "dynamic");
}

TrialKey TrialKey::defaultKey() {
  return TrialKey(Kind::kDefault, "default");
}

TrialKey TrialKey::derivedKey(std::string name, const Secret& passphrase) {
  TrialKey k(Kind::kDerived, std::move(name));
  k.passphrase_.assign(passphrase.str());
  unsigned char* key = nullptr;
  int keyLength = 0;
  const int rc =
      KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(passphrase.str().data()),
                                 static_cast<int>(passphrase.str().size()), key, keyLength);
  if (key != nullptr) {
    if (rc == 0 && keyLength == 16) std::memcpy(k.key_.data(), key, 16);
    OPENSSL_cleanse(key, 16);
    delete[] key;
  }
  if (rc != 0 || keyLength != 16) throw ToolError(k.name_ + ": the key derivation failed");
  return k;
}

TrialKey::TrialKey(TrialKey&& other) noexcept
    : kind_(other.kind_),
      name_(std::move(other.name_)),
      passphrase_(std::move(other.passphrase_)),
      key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

TrialKey::~TrialKey() {
  OPENSSL_cleanse(key_.data(), key_.size());
}

bool TrialKey::decryptToText(const std::string& c, Secret& plaintext) const {
  plaintext.wipe();
  switch (kind_) {
    case Kind::kDynamic: keepIfText(KestAESCipher::decryptEx(c), plaintext); break;
    case Kind::kDefault: keepIfText(KestAESCipher::decrypt(c), plaintext); break;
    case Kind::kDerived: {
      // A quick trial with the derived key: its plaintext up to the first zero byte. A text
      // that re-encrypts to exactly c is the whole plaintext (the rest is zero fill); anything
      // else that starts as text is settled by the library's own passphrase decryption.
      LibraryText out;
      int len = static_cast<int>(c.size());
      const char* key = reinterpret_cast<const char*>(key_.data());
      if (KestAESCipher_i::decryptWithKey_128(key, c.c_str(), &out.p, len) != 0) {
        // Refused (a value beyond the interface's 1 MiB) or failed: the string API decides.
        keepIfText(KestAESCipher::decryptEx(c, passphrase_.str(), 0), plaintext);
        break;
      }
      out.wipeLen = static_cast<std::size_t>(len) + 1;
      std::string prefix(out.p, static_cast<std::size_t>(len));
      WipeOnExit wipePrefix(prefix);
      if (!plaintextIsText(prefix)) break;
      if (encrypt(prefix) == c) {
        plaintext.assign(prefix);
        break;
      }
      keepIfText(KestAESCipher::decryptEx(c, passphrase_.str(), 0), plaintext);
      break;
    }
  }
  return !plaintext.empty();
}

std::string TrialKey::encrypt(const std::string& p) const {
  switch (kind_) {
    case Kind::kDynamic: return KestAESCipher::encryptEx(p);
    case Kind::kDefault: return KestAESCipher::encrypt(p);
    case Kind::kDerived: {
      if (p.empty()) return "";
      LibraryText out;
      int len = static_cast<int>(p.size());
      if (KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(key_.data()), p.data(),
                                              &out.p, len) != 0) {
        return KestAESCipher::encryptEx(p, passphrase_.str(), 0);  // beyond 1 MiB, or failed
      }
      return std::string(out.p, static_cast<std::size_t>(len));
    }
  }
  return "";
}

bool TrialKey::sameAs(const TrialKey& other) const {
  const std::string probe = "kestcipher key probe";
  return encrypt(probe) == other.encrypt(probe);
}

std::vector<TrialKey> auditKeys(const std::string& root,
                                std::vector<std::pair<std::string, std::string>>* unread) {
  requireDerivedDynamicKey(root, "audit");
  useRoot(root);
  std::vector<TrialKey> keys;
  keys.push_back(TrialKey::dynamicKey());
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
    TrialKey k = TrialKey::derivedKey("previous:" + std::to_string(g->number), r.passphrase);
    if (std::none_of(keys.begin(), keys.end(), [&](const TrialKey& o) { return o.sameAs(k); })) {
      keys.push_back(std::move(k));
    }
  }
  keys.push_back(TrialKey::defaultKey());
  return keys;
}

TrialKey namedKey(const std::string& name, const std::string& option, const std::string& root,
                  const std::string& passFile, const std::string& passFileOption) {
  if (name == "default") return TrialKey::defaultKey();
  if (name == "dynamic") {
    requireDerivedDynamicKey(root, option + " dynamic");
    useRoot(root);
    return TrialKey::dynamicKey();
  }
  if (name == "passphrase") {
    const Secret p =
        passFile.empty()
            ? readSecretTerminal("Passphrase (" + option + "): ", "passphrase", passFileOption)
            : readSecretFile(passFile, "passphrase");
    return TrialKey::derivedKey("passphrase", p);
  }
  std::string path;
  if (name == "previous" || name.rfind("previous:", 0) == 0) {
    path = keptCryptoCfg(root, name, option);
  } else if (name.rfind("config:", 0) == 0) {
    path = name.substr(7);
  } else {
    throw ToolError(option + " " + name +
                    ": not a key (default, dynamic, passphrase, previous, previous:N or "
                    "config:FILE)");
  }
  const KeyReading r = readKeySource(path);
  if (r.source != KeySource::kDerived) {
    throw ToolError(option + " " + name + ": gives no passphrase-derived key: " + r.detail);
  }
  return TrialKey::derivedKey(name, r.passphrase);
}

}  // namespace kestcipher
