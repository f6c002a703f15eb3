// Key resolution for the value commands (see value_key.h).
#include "value_key.h"

#include <KestCipher.h>

#include "generations.h"
#include "secret_input.h"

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

}  // namespace

ValueKey ValueKey::resolve(const KeyChoice& choice, const std::string& root, bool allowDefaultKey) {
  const std::string& name = choice.name;
  const std::string named = choice.option + " " + name;
  ValueKey k;
  if (name == "default") {
    k.kind_ = Kind::kDefault;
    return k;
  }
  if (name == "passphrase") {
    k.kind_ = Kind::kPassphrase;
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
    k.kind_ = name == "dynamic" ? Kind::kDynamic : Kind::kPassphrase;
    if (k.kind_ == Kind::kPassphrase) k.derived_.emplace(reading.passphrase.view(), named);
    return k;
  }
  if (name != "dynamic" &&
      (reading.source == KeySource::kMissing || reading.source == KeySource::kUnreadable)) {
    throw ToolError(named + ": " + reading.detail);
  }
  if (!allowDefaultKey) {
    throw ToolError(named + " is the built-in default key: " + reading.detail + kAllowHint);
  }
  k.kind_ = Kind::kDefault;
  return k;
}

std::vector<char> ValueKey::encrypt(const std::string& plaintext) const {
  std::vector<char> v;
  switch (kind_) {
    case Kind::kDefault: KestAESCipher::encrypt(plaintext, v); break;
    case Kind::kDynamic: KestAESCipher::encryptEx(plaintext, v); break;
    case Kind::kPassphrase: v = derived_->encrypt(plaintext); break;
  }
  return v;
}

std::string ValueKey::decrypt(const std::vector<char>& cipherVector) const {
  switch (kind_) {
    case Kind::kDefault: return KestAESCipher::decrypt(cipherVector);
    case Kind::kDynamic: return KestAESCipher::decryptEx(cipherVector);
    case Kind::kPassphrase: return derived_->decrypt(cipherVector);
  }
  return {};
}

}  // namespace kestcipher
