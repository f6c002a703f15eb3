// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the INI reader and the dynamic-key load on arbitrary crypto.cfg bytes.
// Each input becomes the installation's crypto.cfg; setCryptoBoolean(false) makes the next
// dynamic-key call load it. Properties:
//   - the dynamic key is the one the file's passphrase selects: the default key for no usable
//     passphrase or "default", else the key the passphrase overloads derive from it (the
//     passphrase read through the reader by the documented rule: encrypted value first);
//   - encryptEx / decryptEx round-trip on both forms, and KestAESCipher_i::decryptEx agrees.
// Single-threaded. Wipes nothing of its own (fuzz data only).
#include <KestCipher.h>
#include <KestIniReader.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using kest_fuzz::require;

namespace {

kest_fuzz::ScratchTree& tree() {
  static kest_fuzz::ScratchTree t;
  return t;
}

const std::string kProbe = "probe of the dynamic key";

// The passphrase crypto.cfg configures, or "" when it configures none.
std::string configuredPassphrase(const std::string& path) {
  KestIniReader reader(path);
  if (reader.initialize(false) != 0) return std::string();
  const std::string encrypted = reader.getParamValue("[Crypto]", "cryptopassphrase_encrypted");
  const std::string passphrase = encrypted.empty()
                                     ? reader.getParamValue("[Crypto]", "cryptopassphrase")
                                     : KestAESCipher::decrypt(encrypted);
  return passphrase == "default" ? std::string() : passphrase;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kest_fuzz::ScratchTree::writeFile(tree().cryptoCfg(), bytes);
  KestAESCipher::setCryptoBoolean(false);

  const std::string text = KestAESCipher::encryptEx(kProbe);
  const std::string passphrase = configuredPassphrase(tree().cryptoCfg());
  const std::string expected = passphrase.empty() ? KestAESCipher::encrypt(kProbe)
                                                  : KestAESCipher::encryptEx(kProbe, passphrase, 0);
  require(!text.empty() && text == expected, "dynamic key is the configured one");
  require(KestAESCipher::decryptEx(text) == kProbe, "text round trip");
  std::vector<char> vec;
  KestAESCipher::encryptEx(kProbe, vec);
  require(KestAESCipher::decryptEx(vec) == kProbe, "vector round trip");
  std::string viaC = "untouched";
  require(KestAESCipher_i::decryptEx(text, viaC) == 0 && viaC == kProbe, "decryptEx agrees");

  // The reader itself: a second reader on the same bytes answers the same.
  KestIniReader a(tree().cryptoCfg());
  KestIniReader b(tree().cryptoCfg());
  const int ra = a.initialize(false);
  require(ra == b.initialize(false), "initialize is repeatable");
  if (ra == 0) {
    require(a.getParamValue("[Crypto]", "cryptopassphrase") ==
                b.getParamValue("[Crypto]", "cryptopassphrase"),
            "getParamValue is repeatable");
  } else {
    require(a.getParamValue("[Crypto]", "cryptopassphrase").empty(), "no values after failure");
  }
  return 0;
}
