// SPDX-License-Identifier: Apache-2.0
// Fuzz target: decryptWithRSAPrivateKey and encryptAESWithPubKey on arbitrary wrapped input,
// with the committed test key (fuzz/keys/fuzz_rsa.pem) loaded once at start. Properties:
//   - decryption ends with 0, 5 or 7, and 7 exactly for empty input;
//   - when the input unwraps, encryptAESWithPubKey under it equals encryptAES under the
//     unwrapped bytes ("" unless they are 16, 24 or 32 bytes long);
//   - input of 1 to 200 bytes encrypts with the public key and decrypts back to itself, and as a
//     wrapped AES key gives the text of encryptAES.
// Single-threaded. Wipes nothing of its own (fuzz data and test material only).
#include <KestCipher.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"

using kest_fuzz::require;

namespace {

kest_fuzz::ScratchTree& tree() {
  static kest_fuzz::ScratchTree t;
  return t;
}

const char kData[] = "data under the unwrapped key, two blocks";
const int kDataLen = static_cast<int>(sizeof kData - 1);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kest_fuzz::ScratchTree::writeFile(
      tree().cryptoCfg(),
      std::string("[Crypto]\ncryptopassphrase = ") + kest_fuzz::kInstallationPassphrase + "\n");
  kest_fuzz::ScratchTree::writeFile(
      tree().rsaCfg(), "[rsakey]\nprivateKeyPassword = " +
                           KestAESCipher::encryptEx(kest_fuzz::kTestKeyPassword) + "\n");
  kest_fuzz::ScratchTree::writeFile(tree().rsaPem(),
                                    kest_fuzz::readFile(KEST_FUZZ_KEY_DIR "/fuzz_rsa.pem"));
  char* der = nullptr;
  int derLen = 0;
  require(KestRSACipher::getRSAPublicKey(&der, derLen) == 0, "the test key loads");
  KestRSACipher::freeRSAPublicKey(der);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const char* in = reinterpret_cast<const char*>(data);
  const int n = static_cast<int>(size);

  char* plain = nullptr;
  int plainLen = -1;
  const int rc = KestRSACipher::decryptWithRSAPrivateKey(in, n, &plain, plainLen);
  require(rc == 0 || rc == 5 || rc == 7, "a decryption code");
  require((rc == 7) == (n == 0), "7 exactly for empty input");
  const std::string text = KestRSACipher::encryptAESWithPubKey(kData, kDataLen, in, n);
  if (rc == 0) {
    require(text == KestRSACipher::encryptAES(kData, kDataLen, plain, plainLen),
            "wrapped key acts as the unwrapped one");
    KestRSACipher::freeRSAPlainText(plain);
  } else {
    require(plain == nullptr && plainLen == -1 && text.empty(), "failure yields nothing");
  }

  if (n >= 1 && n <= 200) {
    char* wrapped = nullptr;
    int wrappedLen = 0;
    require(KestRSACipher::encryptWithRSAPubKey(in, n, &wrapped, wrappedLen) == 0, "encrypt");
    char* back = nullptr;
    int backLen = 0;
    require(KestRSACipher::decryptWithRSAPrivateKey(wrapped, wrappedLen, &back, backLen) == 0,
            "decrypt own wrapping");
    require(std::string(back, static_cast<std::size_t>(backLen)) == std::string(in, size),
            "RSA round trip");
    require(KestRSACipher::encryptAESWithPubKey(kData, kDataLen, wrapped, wrappedLen) ==
                KestRSACipher::encryptAES(kData, kDataLen, in, n),
            "wrapped round trip");
    KestRSACipher::freeRSACipherText(wrapped);
    KestRSACipher::freeRSAPlainText(back);
  }
  return 0;
}
