// Key resolution for the value commands (see value_key.h).
#include "value_key.h"

#include <KestCipher.h>

#include "generations.h"
#include "secret_input.h"

namespace kestcipher {

namespace {

constexpr char kAllowHint[] = " (give --allow-default-key to use the built-in key all the same)";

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
    k.passphrase_ = choice.passphraseFile.empty()
                        ? readSecretTerminal("Passphrase (" + choice.option + "): ", "passphrase",
                                             choice.passphraseFileOption)
                        : readSecretFile(choice.passphraseFile, "passphrase");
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
    if (k.kind_ == Kind::kPassphrase) k.passphrase_ = std::move(reading.passphrase);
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
    case Kind::kPassphrase: KestAESCipher::encryptEx(plaintext, v, passphrase_.str(), 0); break;
  }
  return v;
}

std::string ValueKey::decrypt(const std::vector<char>& cipherVector) const {
  switch (kind_) {
    case Kind::kDefault: return KestAESCipher::decrypt(cipherVector);
    case Kind::kDynamic: return KestAESCipher::decryptEx(cipherVector);
    case Kind::kPassphrase: return KestAESCipher::decryptEx(cipherVector, passphrase_.str(), 0);
  }
  return {};
}

}  // namespace kestcipher
