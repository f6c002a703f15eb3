// SPDX-License-Identifier: Apache-2.0
// RSA key material made with OpenSSL at test time, and installation trees that hold it.
#ifndef KEST_TESTS_RSA_FIXTURE_H
#define KEST_TESTS_RSA_FIXTURE_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/installation.h"
#include "support/test_rsa_key.h"

namespace kest_test {

struct RsaMaterial {
  EVP_PKEY* key = nullptr;  // kept for the life of the test binary
  std::string password;     // the PEM's password
  std::string pem;          // encrypted PKCS #8, AES-256-CBC
  std::vector<unsigned char> spkiDer;
};

// The key as PKCS #8 PEM: "ENCRYPTED PRIVATE KEY" under cipher (PBKDF2 with HMAC-SHA-256,
// 2048 iterations, as OpenSSL's default) or "PRIVATE KEY" when cipher is null. The salt and IV
// are fixed, so equal arguments always give the same text. "" for a null key.
inline std::string pemOf(EVP_PKEY* key, const EVP_CIPHER* cipher, const std::string& password) {
  if (key == nullptr) return std::string();
  BIO* bio = BIO_new(BIO_s_mem());
  if (cipher == nullptr) {
    PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    unsigned char salt[16];
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) {
      salt[i] = static_cast<unsigned char>(0x51 + i);
      iv[i] = static_cast<unsigned char>(0xA7 ^ i);
    }
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    X509_ALGOR* pbe = PKCS5_pbe2_set_iv(cipher, 2048, salt, sizeof salt, iv, NID_hmacWithSHA256);
    X509_SIG* sig = PKCS8_set0_pbe(password.data(), static_cast<int>(password.size()), info, pbe);
    if (sig == nullptr) {
      X509_ALGOR_free(pbe);
    } else {
      PEM_write_bio_PKCS8(bio, sig);
    }
    X509_SIG_free(sig);
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// Material over key, which it takes over.
inline RsaMaterial rsaMaterialOf(EVP_PKEY* key, const std::string& password) {
  RsaMaterial m;
  m.key = key;
  m.password = password;
  m.pem = pemOf(m.key, EVP_aes_256_cbc(), password);
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(m.key, &der);
  m.spkiDer.assign(der, der + len);
  OPENSSL_free(der);
  return m;
}

// Material over a new key of `bits` bits (for benchmarks of other key sizes).
inline RsaMaterial makeRsaMaterial(unsigned bits, const std::string& password) {
  return rsaMaterialOf(EVP_RSA_gen(bits), password);
}

// The shared 2048-bit key of a test binary: the fixed key of test_rsa_key.h, so that no run
// depends on which key chance made.
inline const RsaMaterial& rsa2048() {
  static const RsaMaterial m = [] {
    BIO* bio = BIO_new_mem_buf(kTestRsa2048Pem, -1);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return rsaMaterialOf(key, "pem password 7f3a9c1e5b2d");
  }();
  return m;
}

inline std::vector<unsigned char> oaep(EVP_PKEY* key, bool encrypt,
                                       const std::vector<unsigned char>& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::vector<unsigned char> out(4096);
  size_t n = out.size();
  const bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1 &&
                  (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size())) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(n);
  return out;
}

inline const char kInstallationPassphrase[] = "installation passphrase";

// crypto.cfg with the passphrase, rsakey.cfg with the PEM password as cipher text under the
// dynamic key it gives (computed with OpenSSL), and the PEM.
inline void writeRsaInstallation(const TempInstallation& tree, const RsaMaterial& m) {
  tree.writeCryptoCfg(std::string("[Crypto]\ncryptopassphrase = ") + kInstallationPassphrase +
                      "\n");
  tree.writeRsaCfg(
      "[rsakey]\nprivateKeyPassword = " +
      expectedCipherText(opensslLibraryKdf(kInstallationPassphrase).data(), 16, m.password) + "\n");
  tree.writeRsaPem(m.pem);
}

}  // namespace kest_test

#endif  // KEST_TESTS_RSA_FIXTURE_H
