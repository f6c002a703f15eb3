// SPDX-License-Identifier: Apache-2.0
// Reference computations done with OpenSSL directly, to check the library against code we
// did not write.
#ifndef KEST_TESTS_OPENSSL_REFERENCE_H
#define KEST_TESTS_OPENSSL_REFERENCE_H

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace kest_test {

inline std::string toHex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// AES-ECB (key length selects 128/192/256) of data zero-filled to whole blocks, no padding.
inline std::vector<unsigned char> opensslEcbEncrypt(const unsigned char* key, int keyLen,
                                                    const std::string& data) {
  std::string padded = data;
  padded.resize((data.size() + 15) / 16 * 16, '\0');
  const EVP_CIPHER* cipher = keyLen == 16   ? EVP_aes_128_ecb()
                             : keyLen == 24 ? EVP_aes_192_ecb()
                                            : EVP_aes_256_ecb();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(padded.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(padded.data()),
                    static_cast<int>(padded.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// The cipher text the library must produce: upper-case hex with character 0 raised by 32.
inline std::string expectedCipherText(const unsigned char* key, int keyLen,
                                      const std::string& data) {
  const auto bytes = opensslEcbEncrypt(key, keyLen, data);
  std::string text = toHex(bytes.data(), bytes.size());
  text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// PBKDF2-HMAC-SHA256 with the library's salt and iteration count, 16 bytes.
inline std::vector<unsigned char> opensslLibraryKdf(const std::string& passphrase) {
  std::vector<unsigned char> key(16);
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                    reinterpret_cast<const unsigned char*>("vRODNalbex"), 10, 2048, EVP_sha256(),
                    16, key.data());
  return key;
}

// The default key as configured at build time.
inline std::vector<unsigned char> configuredDefaultKey() {
  return fromHex(KEST_TEST_DEFAULT_KEY);
}

}  // namespace kest_test

#endif  // KEST_TESTS_OPENSSL_REFERENCE_H
