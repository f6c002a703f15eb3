// SPDX-License-Identifier: Apache-2.0
// What the memory and core tests look for of an RSA private key: 16-byte windows, every 8
// bytes, of the private exponent and primes, big-endian and in the little-endian order of
// OpenSSL's limbs, so that a copy in either layout is found.
#ifndef KEST_TESTS_RSA_PRIVATE_WINDOWS_H
#define KEST_TESTS_RSA_PRIVATE_WINDOWS_H

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstddef>
#include <vector>

namespace kest_test {

inline std::vector<std::vector<unsigned char>> privateWindows(EVP_PKEY* key) {
  std::vector<std::vector<unsigned char>> out;
  for (const char* name :
       {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2}) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) continue;
    std::vector<unsigned char> be(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, be.data());
    BN_clear_free(bn);
    std::vector<unsigned char> le(be.rbegin(), be.rend());
    for (const std::vector<unsigned char>* order : {&be, &le}) {
      for (std::size_t at = 0; at + 16 <= order->size(); at += 8) {
        out.emplace_back(order->begin() + static_cast<std::ptrdiff_t>(at),
                         order->begin() + static_cast<std::ptrdiff_t>(at + 16));
      }
    }
  }
  return out;
}

}  // namespace kest_test

#endif  // KEST_TESTS_RSA_PRIVATE_WINDOWS_H
