// SPDX-License-Identifier: Apache-2.0
// A small host for the no-trace test: uses every method of the three classes against the
// installation KEST_ROOT names, between two marker calls (access() of two paths that do not
// exist) that let the tracer tell the library's work from process start-up and exit. It prints
// nothing; the exit status says whether every result was right. With the argument
// --no-installation it expects KEST_ROOT unset or empty: the AES methods then work under the
// default key and every RSA method that needs the key pair gives 10.
#include <KestCipher.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

int g_wrong = 0;

void check(bool ok) {
  if (!ok) ++g_wrong;
}

void useRsaMethods(const char* k, const std::string& plain, int len) {
  char* der = nullptr;
  int derLen = 0;
  check(KestRSACipher::getRSAPublicKey(&der, derLen) == 0);
  KestRSACipher::freeRSAPublicKey(der);
  char* cipher = nullptr;
  int cipherLen = 0;
  check(KestRSACipher::encryptWithRSAPubKey(k, 16, &cipher, cipherLen) == 0);
  char* unwrapped = nullptr;
  int unwrappedLen = 0;
  check(KestRSACipher::decryptWithRSAPrivateKey(cipher, cipherLen, &unwrapped, unwrappedLen) == 0);
  check(KestRSACipher::encryptAESWithPubKey(plain.data(), len, cipher, cipherLen) ==
        KestRSACipher::encryptAES(plain.data(), len, k, 16));
  KestRSACipher::freeRSACipherText(cipher);
  KestRSACipher::freeRSAPlainText(unwrapped);
}

void useRsaMethodsWithoutInstallation(const char* k, const std::string& plain, int len) {
  char* der = nullptr;
  int derLen = 0;
  check(KestRSACipher::getRSAPublicKey(&der, derLen) == 10 && der == nullptr);
  char* out = nullptr;
  int outLen = 0;
  check(KestRSACipher::encryptWithRSAPubKey(k, 16, &out, outLen) == 10 && out == nullptr);
  const std::string junk(256, 'j');
  check(KestRSACipher::decryptWithRSAPrivateKey(junk.data(), 256, &out, outLen) == 10);
  check(KestRSACipher::encryptAESWithPubKey(plain.data(), len, junk.data(), 256).empty());
  check(KestRSACipher::encryptAES(plain.data(), len, k, 16).size() ==
        32 * ((plain.size() + 15) / 16));
}

void useEveryMethod(bool installed) {
  const std::string plain = "secret handled by the host";
  KestAESCipher object;
  check(KestAESCipher::decrypt(KestAESCipher::encrypt(plain)) == plain);
  check(KestAESCipher::decryptEx(KestAESCipher::encryptEx(plain)) == plain);
  check(KestAESCipher::decryptEx(KestAESCipher::encryptEx(plain, "pass", 0), "pass", 0) == plain);
  std::vector<char> v;
  KestAESCipher::encrypt(plain, v);
  check(KestAESCipher::decrypt(v) == plain);
  KestAESCipher::encryptEx(plain, v);
  check(KestAESCipher::decryptEx(v) == plain);
  KestAESCipher::encryptEx(plain, v, "pass", 0);
  check(KestAESCipher::decryptEx(v, "pass", 0) == plain);
  std::vector<char> w;
  check(KestAESCipher::convertString2Vct(KestAESCipher::convertVct2String(v), w) == 1 && w == v);
  unsigned char* key = nullptr;
  int keyLen = 0;
  check(KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>("pass"), 4, key,
                                   keyLen) == 0);
  KestAESCipher::setCryptoBoolean(false);  // the next call reads crypto.cfg again
  std::string out;
  check(KestAESCipher_i::decryptEx(KestAESCipher::encryptEx(plain), out) == 0 && out == plain);

  char* text = nullptr;
  int len = static_cast<int>(plain.size());
  const char* k = reinterpret_cast<const char*>(key);
  check(KestAESCipher_i::encryptWithKey_128(k, plain.data(), &text, len) == 0);
  char* back = nullptr;
  check(KestAESCipher_i::decryptWithKey_128(k, text, &back, len) == 0 && plain == back);
  KestAESCipher_i::freeText(text);
  KestAESCipher_i::freeText(back);
  unsigned char block[16] = {1, 2, 3};
  char hex[33] = {};
  KestAESCipher_i::Format16Byte2Str(block, hex);
  unsigned char decoded[16];
  KestAESCipher_i::FormatStr2Byte(hex, decoded);
  check(decoded[2] == 3);

  // Without an installation the dynamic key is the default key.
  if (!installed) check(KestAESCipher::encryptEx(plain) == KestAESCipher::encrypt(plain));
  if (installed) {
    useRsaMethods(k, plain, len);
  } else {
    useRsaMethodsWithoutInstallation(k, plain, len);
  }
  delete[] key;
}

}  // namespace

int main(int argc, char** argv) {
  const bool installed = !(argc == 2 && std::string(argv[1]) == "--no-installation");
  (void)access("/kest-trace-marker/begin", F_OK);
  useEveryMethod(installed);
  (void)access("/kest-trace-marker/end", F_OK);
  return g_wrong == 0 ? 0 : 1;
}
