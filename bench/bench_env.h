// SPDX-License-Identifier: Apache-2.0
// Shared set-up of the benchmark binary: the temporary installation it runs against, the RSA
// key pair in it, the inputs, and the hand-written references' hex codec.
//
// The environment is built once in main() before any benchmark runs and is read-only after,
// so every benchmark thread may use it. The references' secrets are test data, not wiped.
#ifndef KEST_BENCH_ENV_H
#define KEST_BENCH_ENV_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kest_bench {

// The short secret of the main use: a 24-byte password.
inline const std::string kSecret = "db-password-0123456789ab";
static_assert(sizeof("db-password-0123456789ab") == 25, "24-byte secret");

// A fixed caller key for the C-buffer methods and the bulk references.
inline const unsigned char kKey128[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// The passphrase of crypto.cfg and of the passphrase overloads.
inline const std::string kPassphrase = "installation passphrase";
inline const std::string kSalt = "vRODNalbex";
constexpr int kPbkdfIterations = 2048;

struct Environment {
  unsigned rsaBits = 2048;
  std::string root;                          // KEST_ROOT of the temporary installation
  EVP_PKEY* rsaKey = nullptr;                // the installation's key pair, for the references
  std::string pemPassword;                   // the password of rsakey.pem
  X509_SIG* encryptedKey = nullptr;          // rsakey.pem parsed once, as the library does
  std::vector<unsigned char> wrappedAesKey;  // a 16-byte AES key under the public key
  std::vector<unsigned char> rsaCipherText;  // kSecret under the public key
};

// The environment built by main(); valid while benchmarks run.
const Environment& env();

// Upper-case hex of n bytes into text (2n characters), by a 256-entry table.
void hexEncode(const unsigned char* bytes, std::size_t n, char* text);
// n/2 bytes from n hex digits (either case), by a 256-entry table.
void hexDecode(const char* text, std::size_t n, unsigned char* bytes);

// Input of n bytes with no zero byte, so that it comes back whole.
std::string bulkInput(std::size_t n);

}  // namespace kest_bench

#endif  // KEST_BENCH_ENV_H
