// SPDX-License-Identifier: Apache-2.0
// pbkdfDeriveKey: PBKDF2 (PKCS #5 v2.0) with HMAC-SHA-256. Stateless; thread-safe; passes the
// fork gate (provider_fork.h).
#include <openssl/evp.h>

#include "KestCryptoProvider.h"
#include "provider_fork.h"
#include "provider_hooks.h"

extern "C" int pbkdfDeriveKey(int scheme, int prf, const unsigned char* password, int passwordLen,
                              const unsigned char* salt, int saltLen, int iterations, int keyLen,
                              unsigned char* out) {
  if (KEST_PROV_INJECTED_FAULT(KEST_OP_PBKDF)) return 1;
  // Held until return, so a fork in another thread waits for the whole derivation, however many
  // iterations it runs.
  const kest_prov::OpenSslCall call;
  if (scheme != KEST_PROV_PBKDF_SCHEME_PBKDF2 || prf != KEST_PROV_PBKDF_PRF_HMAC_SHA256) return 1;
  // A negative length must stop here: OpenSSL takes a password length of -1 as a request to call
  // strlen, and this password need not be zero-terminated.
  if (passwordLen < 0 || saltLen < 0 || iterations < 1 || keyLen < 1 || out == nullptr) return 1;
  if ((password == nullptr && passwordLen > 0) || (salt == nullptr && saltLen > 0)) return 1;
  // Stands in for a null password or salt of length 0; its byte is never read.
  static const unsigned char kEmpty[1] = {0};
  // Cost grows per started 32-byte block: keyLen 48 runs all iterations twice.
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password ? password : kEmpty), passwordLen,
                           salt ? salt : kEmpty, saltLen, iterations, EVP_sha256(), keyLen,
                           out) == 1
             ? 0
             : 1;
}
