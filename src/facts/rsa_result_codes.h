// SPDX-License-Identifier: Apache-2.0
// The result codes of KestRSACipher's int methods and of the RSA key store's load, with their
// meanings: the one table that the key store returns from and the kestcipher tool prints from,
// and that the public header's comments and README's table are checked against.
//
// Header-only and constexpr (the tool uses it without linking the library's internals).
// Stateless; thread-safe. Holds no secret.
#ifndef KEST_RSA_RSA_RESULT_CODES_H
#define KEST_RSA_RSA_RESULT_CODES_H

#include <cstddef>

namespace kest {

enum RsaResult : int {
  kRsaOk = 0,
  kRsaConfigUnusable = 1,
  kRsaKeyFileUnopenable = 2,
  kRsaPrivateKeyUnusable = 3,
  kRsaPublicKeyUnusable = 4,
  kRsaDecryptFailed = 5,
  kRsaEncryptFailed = 6,
  kRsaInvalidArgument = 7,
  kRsaInputTooLong = 8,
  kRsaAllocationFailed = 9,
  kRsaNoRoot = 10,
};

struct RsaCode {
  int code;
  // Plain text, one sentence without a final full stop.
  const char* meaning;
};

// Indexed by code.
inline constexpr RsaCode kRsaCodes[] = {
    {kRsaOk, "success"},
    {kRsaConfigUnusable, "rsakey.cfg cannot be read, or privateKeyPassword is empty or missing"},
    {kRsaKeyFileUnopenable, "rsakey.pem cannot be opened"},
    {kRsaPrivateKeyUnusable,
     "the private key cannot be decrypted (PEM, PKCS #8 or key extraction failed; a wrong "
     "password ends here)"},
    {kRsaPublicKeyUnusable, "the public key cannot be prepared"},
    {kRsaDecryptFailed, "RSA decryption failed"},
    {kRsaEncryptFailed, "RSA encryption failed"},
    {kRsaInvalidArgument, "null input, input length 0 or less, or null output pointer"},
    {kRsaInputTooLong, "input longer than 200 bytes"},
    {kRsaAllocationFailed, "the caller's array cannot be allocated"},
    {kRsaNoRoot,
     "KEST_ROOT is empty or unset; for getRSAPublicKey after a successful load, a null output "
     "pointer"},
};

inline constexpr std::size_t kRsaCodeCount = sizeof kRsaCodes / sizeof kRsaCodes[0];

// The meaning of code, or null for a code outside the table.
constexpr const char* rsaResultMeaning(int code) {
  return code >= 0 && static_cast<std::size_t>(code) < kRsaCodeCount ? kRsaCodes[code].meaning
                                                                     : nullptr;
}

namespace rsa_codes_detail {
constexpr bool indexedByCode() {
  for (std::size_t i = 0; i < kRsaCodeCount; ++i) {
    if (kRsaCodes[i].code != static_cast<int>(i)) return false;
  }
  return true;
}
}  // namespace rsa_codes_detail
static_assert(rsa_codes_detail::indexedByCode(), "kRsaCodes must be indexed by code");
static_assert(kRsaCodeCount == kRsaNoRoot + 1, "one row per code");

}  // namespace kest

#endif  // KEST_RSA_RSA_RESULT_CODES_H
