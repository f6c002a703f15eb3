// SPDX-License-Identifier: Apache-2.0
// Key resolution for the value commands (see value_key.h).
#include "value_key.h"

#include <KestCipher.h>

#include "generations.h"
#include "secret_input.h"
#include "string_wipe_guard.h"

namespace kestcipher {

namespace {

// generateKey gives the built-in key for this passphrase, as the library's own derivation does.
constexpr char kDefaultWord[] = "default";

constexpr char kAllowHint[] = " (give --allow-default-key to use the built-in key all the same)";

// The passphrase of the key "passphrase": from the file option, or asked on the terminal.
Secret readKeyPassphrase(const KeyChoice& choice) {
  if (!choice.passphraseFile.empty()) {
    return readSecretOption(choice.passphraseFile, choice.passphraseFileOption, "passphrase");
  }
  return readSecretTerminal("Passphrase (" + choice.option + "): ", "passphrase",
                            choice.passphraseFileOption);
}

}  // namespace

ValueKey ValueKey::resolve(const KeyChoice& choice, const std::string& root, bool allowDefaultKey) {
  const std::string& name = choice.name;
  const std::string named = choice.option + " " + name;
  ValueKey k;
  if (name == "default") {
    k.derived_.emplace(kDefaultWord, named);
    return k;
  }
  if (name == "passphrase") {
    const Secret passphrase = readKeyPassphrase(choice);
    k.derived_.emplace(passphrase.view(), named);
    return k;
  }
  KeyReading reading;
  if (name == "dynamic") {
    reading = readInstallationKey(root);
  } else if (name == "previous" || name.rfind("previous:", 0) == 0) {
    reading = readKeySource(keptCryptoCfg(root, name, choice.option));
  } else if (name.rfind("config:", 0) == 0 && name.size() > 7) {
    reading = readKeySource(name.substr(7));
  } else {
    throw ToolError(named +
                    ": not a key (default, dynamic, passphrase, previous, previous:N or "
                    "config:FILE)");
  }
  if (reading.source == KeySource::kDerived) {
    // The dynamic key of the installation is the library's own (it reads KEST_ROOT as the
    // reading did); a kept or named crypto.cfg gives a passphrase to derive from.
    k.derived_.emplace(reading.passphrase.view(), named);
    if (name == "dynamic" && !k.agreesWithLibrary()) {
      k.kind_ = Kind::kDynamic;
      k.derived_.reset();
    }
    return k;
  }
  if (name != "dynamic" &&
      (reading.source == KeySource::kMissing || reading.source == KeySource::kUnreadable)) {
    throw ToolError(named + ": " + reading.detail);
  }
  if (!allowDefaultKey) {
    throw ToolError(named + " is the built-in default key: " + reading.detail + kAllowHint);
  }
  k.derived_.emplace(kDefaultWord, named);
  return k;
}

bool ValueKey::agreesWithLibrary() const {
  const std::string probe = "kestcipher dynamic key probe";
  std::vector<char> library;
  KestAESCipher::encryptEx(probe, library);
  return !library.empty() && derived_->encrypt(probe) == library;
}

std::vector<char> ValueKey::encrypt(std::string_view plaintext) const {
  if (kind_ == Kind::kDerived) return derived_->encrypt(plaintext);
  // The library's API takes a std::string: a fresh one, wiped whole after the call.
  std::string copy(plaintext);
  const kest::StringWipeGuard wipe(&copy);
  std::vector<char> v;
  KestAESCipher::encryptEx(copy, v);
  return v;
}

std::string ValueKey::decrypt(const std::vector<char>& cipherVector) const {
  if (kind_ == Kind::kDerived) return derived_->decrypt(cipherVector);
  return KestAESCipher::decryptEx(cipherVector);
}

}  // namespace kestcipher
