// SPDX-License-Identifier: Apache-2.0
// Fuzz target: the RSA key store's load on arbitrary rsakey.cfg and rsakey.pem bytes.
// Input: the rsakey.cfg bytes, then the separator "\n--pem--\n", then the rsakey.pem bytes; no
// separator means no rsakey.pem. crypto.cfg is fixed. Properties: the load ends with one of
// its codes (1, 2, 3, or 0), the code fits what is on disk, and a successful load hands out a
// public key that OpenSSL parses and that round-trips through the private key. A failed load is
// retried by the next call, so every input is a full load until one succeeds; the seed corpus
// therefore holds no input that loads.
// Single-threaded. Wipes nothing of its own (fuzz data and test material only).
#include <KestCipher.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"

using kest_fuzz::require;

namespace {

kest_fuzz::ScratchTree& tree() {
  static kest_fuzz::ScratchTree t;
  return t;
}

const std::string kSeparator = "\n--pem--\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kest_fuzz::ScratchTree::writeFile(
      tree().cryptoCfg(),
      std::string("[Crypto]\ncryptopassphrase = ") + kest_fuzz::kInstallationPassphrase + "\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = bytes.find(kSeparator);
  kest_fuzz::ScratchTree::writeFile(tree().rsaCfg(), bytes.substr(0, cut));
  const bool havePem = cut != std::string::npos;
  if (havePem) {
    kest_fuzz::ScratchTree::writeFile(tree().rsaPem(), bytes.substr(cut + kSeparator.size()));
  } else {
    kest_fuzz::ScratchTree::remove(tree().rsaPem());
  }

  char* der = nullptr;
  int derLen = -1;
  const int rc = KestRSACipher::getRSAPublicKey(&der, derLen);
  require(rc == 0 || rc == 1 || rc == 2 || rc == 3, "a load code");
  if (rc == 2) require(!havePem, "2 only without rsakey.pem");
  if (rc != 0) {
    require(der == nullptr && derLen == -1, "failure leaves the outputs alone");
    return 0;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der);
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, derLen);
  require(pub != nullptr && p == reinterpret_cast<const unsigned char*>(der) + derLen,
          "the public key is one SubjectPublicKeyInfo");
  EVP_PKEY_free(pub);
  KestRSACipher::freeRSAPublicKey(der);
  char* c = nullptr;
  int cLen = 0;
  require(KestRSACipher::encryptWithRSAPubKey("probe", 5, &c, cLen) == 0, "encrypt");
  char* m = nullptr;
  int mLen = 0;
  require(KestRSACipher::decryptWithRSAPrivateKey(c, cLen, &m, mLen) == 0, "decrypt");
  require(std::string(m, static_cast<std::size_t>(mLen)) == "probe", "RSA round trip");
  KestRSACipher::freeRSACipherText(c);
  KestRSACipher::freeRSAPlainText(m);
  return 0;
}
