// SPDX-License-Identifier: Apache-2.0
// RSA key generation and public-key facts over OpenSSL (see rsa_key.h).
#include "installation/rsa_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include <installation_facts.h>

#include "common/hex.h"
#include "common/tool_error.h"

namespace kestcipher {

namespace {

constexpr std::size_t kPemLimit = kest::kKeyFileLimit;  // the library reads no more

// PkeyPtr and BioPtr call these on scope exit, so the throws below release the key and the buffer
// without cleanup code.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

}  // namespace

NewRsaKey generateRsaKey(int bits, const std::string& password) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) throw ToolError("--bits " + std::to_string(bits) + ": RSA key generation failed");
  BioPtr bio(BIO_new(BIO_s_secmem()));
  // The password goes in with an explicit length, so an embedded NUL byte does not cut it short.
  // The const_cast only meets OpenSSL's non-const parameter.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(
                  bio.get(), key.get(), EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                  static_cast<int>(password.size()), nullptr, nullptr) != 1) {
    throw ToolError("--bits " + std::to_string(bits) + ": cannot write the encrypted key");
  }
  // data points into memory bio owns and has no terminating NUL, so the PEM is copied out by
  // length while bio is still alive.
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  NewRsaKey out;
  out.pem.assign(std::string(data, static_cast<std::size_t>(n)));
  // A PEM of exactly kPemLimit bytes passes; one byte more is refused.
  if (out.pem.str().size() > kPemLimit) {
    throw ToolError("--bits " + std::to_string(bits) + ": the encrypted key is longer than the " +
                    std::to_string(kPemLimit) + " bytes the library reads");
  }
  // Given a null der, i2d_PUBKEY allocates the buffer itself, so OPENSSL_free must release it.
  unsigned char* der = nullptr;
  const int derLen = i2d_PUBKEY(key.get(), &der);
  if (derLen <= 0) throw ToolError("cannot encode the new public key");
  out.spkiDer.assign(der, der + derLen);
  OPENSSL_free(der);
  return out;
}

KeyFacts describePublicKey(const std::vector<unsigned char>& spkiDer) {
  KeyFacts facts;
  // d2i_PUBKEY advances the pointer it is given, hence the separate p.
  const unsigned char* p = spkiDer.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spkiDer.size())));
  if (!key) return facts;
  facts.bits = EVP_PKEY_get_bits(key.get());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The hash covers the bytes as passed in, not a re-encoding of the parsed key. If hashing fails,
  // bits stays set and fingerprint stays empty.
  if (EVP_Digest(spkiDer.data(), spkiDer.size(), digest, &len, EVP_sha256(), nullptr) == 1) {
    facts.fingerprint = "SHA256";
    // SHA-256 sets len to 32, so 32 colon-led byte pairs follow the prefix: 6 + 32 * 3 = 102
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
      facts.fingerprint += ':';
      facts.fingerprint += toHex(&digest[i], 1);
    }
  }
  return facts;
}

}  // namespace kestcipher
