// SPDX-License-Identifier: Apache-2.0
// Example host of KestRSACipher, with both sides of the exchange: a client takes the
// installation's public key, wraps a fresh AES-256 key in it (RSA-OAEP, SHA-1) and sends it;
// the server encrypts a value under the wrapped key with encryptAESWithPubKey, which the
// client can check against encryptAES with its key. The installation is KEST_ROOT.
// Reads the value from the first line of standard input. Single-threaded; wipes the AES key
// and the RSA-decrypted copy.
#include <KestCipher.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Client side: RSA-OAEP (SHA-1, MGF1-SHA-1) of data under a DER SubjectPublicKeyInfo.
std::vector<unsigned char> wrap(const std::vector<unsigned char>& spki, const unsigned char* data,
                                std::size_t n) {
  const unsigned char* p = spki.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), &EVP_PKEY_free);
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  std::vector<unsigned char> out(static_cast<std::size_t>(EVP_PKEY_get_size(key.get())));
  std::size_t outLen = out.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, data, n) != 1) {
    return {};
  }
  out.resize(outLen);
  return out;
}

}  // namespace

int main() {
  std::string value;
  if (!std::getline(std::cin, value) || value.empty()) {
    std::cerr << "usage: echo value | example_rsa_cipher   (with KEST_ROOT set)\n";
    return 2;
  }
  char* der = nullptr;
  int derLen = 0;
  const int rc = KestRSACipher::getRSAPublicKey(&der, derLen);
  if (rc != 0) {
    std::cerr << "getRSAPublicKey: code " << rc << " (see `kestcipher check`)\n";
    return 1;
  }
  const std::vector<unsigned char> spki(der, der + derLen);
  KestRSACipher::freeRSAPublicKey(der);
  std::cout << "public key    : " << spki.size() << " bytes of DER\n";

  unsigned char aesKey[32];
  if (RAND_bytes(aesKey, sizeof aesKey) != 1) return 1;
  const std::vector<unsigned char> wrapped = wrap(spki, aesKey, sizeof aesKey);
  std::cout << "wrapped key   : " << wrapped.size() << " bytes (AES-256 key under RSA-OAEP)\n";

  const std::string server = KestRSACipher::encryptAESWithPubKey(
      value.data(), static_cast<int>(value.size()), reinterpret_cast<const char*>(wrapped.data()),
      static_cast<int>(wrapped.size()));
  const std::string client = KestRSACipher::encryptAES(value.data(), static_cast<int>(value.size()),
                                                       reinterpret_cast<const char*>(aesKey),
                                                       static_cast<int>(sizeof aesKey));
  OPENSSL_cleanse(aesKey, sizeof aesKey);
  const bool same = !server.empty() && server == client;
  std::cout << "AES, wrapped  : " << server.substr(0, 32) << "..."
            << (same ? "  equals the client's own encryption" : "  DIFFERS from the client's")
            << '\n';

  char* c = nullptr;
  char* back = nullptr;
  int cLen = 0, backLen = 0;
  int code =
      KestRSACipher::encryptWithRSAPubKey(value.data(), static_cast<int>(value.size()), &c, cLen);
  if (code == 0) code = KestRSACipher::decryptWithRSAPrivateKey(c, cLen, &back, backLen);
  const bool roundTrip = code == 0 && std::string(back, static_cast<std::size_t>(backLen)) == value;
  if (back != nullptr) OPENSSL_cleanse(back, static_cast<std::size_t>(backLen));
  KestRSACipher::freeRSACipherText(c);
  KestRSACipher::freeRSAPlainText(back);
  std::cout << "RSA-OAEP      : " << (roundTrip ? "encrypts and decrypts back" : "FAILS") << '\n';
  return same && roundTrip ? 0 : 1;
}
