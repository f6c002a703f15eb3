// SPDX-License-Identifier: Apache-2.0
// A new RSA key pair for an installation (the encrypted PKCS #8 PEM and the DER public key),
// and the size and fingerprint of a public key, for what init, rekey and check print.
//
// Single-threaded use. Wipes: the PEM is held in Secret; OpenSSL's buffer is secure memory.
#ifndef KESTCIPHER_RSA_KEY_H
#define KESTCIPHER_RSA_KEY_H

#include <string>
#include <vector>

#include "common/secret.h"

namespace kestcipher {

// A new RSA key: the encrypted PKCS #8 PEM (AES-256-CBC, PBKDF2) and the DER public key.
struct NewRsaKey {
  Secret pem;  // encrypted, but treated with care all the same
  std::vector<unsigned char> spkiDer;
};
NewRsaKey generateRsaKey(int bits, const std::string& password);

// The SPKI DER's key size in bits and its SHA-256 fingerprint ("SHA256:xx:xx:..."); bits is 0
// when the DER does not parse.
struct KeyFacts {
  int bits = 0;
  std::string fingerprint;
};
KeyFacts describePublicKey(const std::vector<unsigned char>& spkiDer);

}  // namespace kestcipher

#endif  // KESTCIPHER_RSA_KEY_H
