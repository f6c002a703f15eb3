// SPDX-License-Identifier: Apache-2.0
// Example host of KestAESCipher: a value through the default key, the installation's dynamic
// key (KEST_ROOT) and a passphrase-derived key, as text and as a vector.
// Reads the value from the first line of standard input and a passphrase from the second.
// Single-threaded (the library itself is thread-safe); an example, so it wipes nothing.
#include <KestCipher.h>

#include <iostream>
#include <string>

static void show(const char* key, const std::string& value, const std::string& stored,
                 const std::string& back) {
  std::cout << key << ": " << stored.substr(0, 32) << (stored.size() > 32 ? "..." : "")
            << (back == value ? "  decrypts back" : "  DOES NOT decrypt back") << '\n';
}

int main() {
  std::string value, passphrase;
  if (!std::getline(std::cin, value) || !std::getline(std::cin, passphrase) || value.empty()) {
    std::cerr << "usage: printf 'value\\npassphrase\\n' | example_aes_cipher\n";
    return 2;
  }
  const std::string byDefault = KestAESCipher::encrypt(value);
  show("default key   ", value, byDefault, KestAESCipher::decrypt(byDefault));

  const std::string byDynamic = KestAESCipher::encryptEx(value);
  show("dynamic key   ", value, byDynamic, KestAESCipher::decryptEx(byDynamic));

  const std::string byPassphrase = KestAESCipher::encryptEx(value, passphrase, 0);
  show("passphrase key", value, byPassphrase,
       KestAESCipher::decryptEx(byPassphrase, passphrase, 0));

  std::vector<char> vector;
  KestAESCipher::encrypt(value, vector);  // raw blocks: the same bytes as the text form
  std::cout << "cipher vector : " << vector.size() << " bytes, "
            << (KestAESCipher::convertVct2String(vector) == byDefault ? "same as" : "DIFFERS from")
            << " the default-key text\n";
  return 0;
}
