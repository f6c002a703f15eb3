// SPDX-License-Identifier: Apache-2.0
// Example host of KestAESCipher_i: a value through a caller's 16-byte key over C buffers, and a
// dynamic-key cipher text (KEST_ROOT) decrypted into a string.
// Reads the value from the first line of standard input. Single-threaded; wipes the key and
// the decrypted copy.
#include <KestCipher.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <iostream>
#include <string>

int main() {
  std::string value;
  if (!std::getline(std::cin, value) || value.empty()) {
    std::cerr << "usage: echo value | example_aes_cipher_i\n";
    return 2;
  }
  char key[16];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key), sizeof key) != 1) return 1;

  char* text = nullptr;
  int len = static_cast<int>(value.size());
  int rc = KestAESCipher_i::encryptWithKey_128(key, value.c_str(), &text, len);
  if (rc != 0) {
    std::cerr << "encryptWithKey_128: code " << rc << '\n';
    return 1;
  }
  const std::string cipherText(text, static_cast<std::size_t>(len));
  KestAESCipher_i::freeText(text);

  char* plain = nullptr;
  len = static_cast<int>(cipherText.size());
  rc = KestAESCipher_i::decryptWithKey_128(key, cipherText.c_str(), &plain, len);
  OPENSSL_cleanse(key, sizeof key);
  const bool same = rc == 0 && value == std::string(plain, static_cast<std::size_t>(len));
  if (plain != nullptr) OPENSSL_cleanse(plain, static_cast<std::size_t>(len));
  KestAESCipher_i::freeText(plain);
  std::cout << "caller's key  : " << cipherText.substr(0, 32) << "..."
            << (same ? "  decrypts back" : "  DOES NOT decrypt back") << '\n';

  std::string back;
  rc = KestAESCipher_i::decryptEx(KestAESCipher::encryptEx(value), back);
  std::cout << "dynamic key   : decryptEx code " << rc
            << (back == value ? ", decrypts back" : ", DOES NOT decrypt back") << '\n';
  return same && back == value ? 0 : 1;
}
