// SPDX-License-Identifier: Apache-2.0
// The facts of an installation that the library reads by and the kestcipher tool writes by:
// the root variable, the pieces of the three files' paths, the INI sections and keys, the
// reserved passphrase "default", how much of rsakey.pem is read, the largest INI file read, and
// the cipher-text form.
// One copy, so that the tool cannot write what the library would read otherwise.
//
// Header-only and constexpr (the tool uses it without linking the library's internals).
// Stateless; thread-safe. Holds no secret.
#ifndef KEST_FACTS_INSTALLATION_FACTS_H
#define KEST_FACTS_INSTALLATION_FACTS_H

#include <cstddef>
#include <string_view>

namespace kest {

// The environment variable that names the installation root.
inline constexpr char kRootVariable[] = "KEST_ROOT";

// The pieces of the paths below the root, in the order they are joined:
// root/etc/conf/crypto.cfg, root/etc/ssl/rsakey/rsakey.cfg, root/etc/ssl/rsakey/rsakey.pem.
inline constexpr char kEtcDirName[] = "etc";
inline constexpr char kConfDirName[] = "conf";
inline constexpr char kSslDirName[] = "ssl";
inline constexpr char kRsaKeyDirName[] = "rsakey";
inline constexpr char kCryptoFileName[] = "crypto.cfg";
inline constexpr char kRsaConfigFileName[] = "rsakey.cfg";
inline constexpr char kRsaKeyFileName[] = "rsakey.pem";

// INI sections (as a header names them, and as the reader is asked for them) and keys.
inline constexpr char kCryptoSectionName[] = "Crypto";
inline constexpr char kCryptoSection[] = "[Crypto]";
inline constexpr char kEncryptedPassphraseKey[] = "cryptopassphrase_encrypted";
inline constexpr char kPlainPassphraseKey[] = "cryptopassphrase";
inline constexpr char kRsaSectionName[] = "rsakey";
inline constexpr char kRsaSection[] = "[rsakey]";
inline constexpr char kPrivateKeyPasswordKey[] = "privateKeyPassword";

// The passphrase that selects the default key (compared exactly, case-sensitive).
inline constexpr char kDefaultPassphrase[] = "default";

// How many bytes of rsakey.pem the RSA load reads; a longer file is cut there.
inline constexpr std::size_t kKeyFileLimit = 4096;

// The largest INI file (crypto.cfg, rsakey.cfg) that is read, in bytes: a larger one is
// refused as an unreadable file is. Far above any real installation's, which hold a few hundred
// bytes, and above any INI file written by hand (a passphrase of a megabyte still fits); it
// keeps a planted sparse or endless file from costing the reader its size in memory.
inline constexpr std::size_t kIniFileLimit = std::size_t{16} << 20;  // 16 MiB

// Cipher text: 32 upper-case hex digits per 16-byte block, the code of character 0 raised by
// kMarkerShift once all blocks are written, so the lowest marked first character is 'P'.
inline constexpr int kMarkerShift = 32;
inline constexpr signed char kLowestMarked = 'P';
inline constexpr std::size_t kCipherTextBlockChars = 32;

// True when a cipher text of `length` characters starting with `first` may be decoded: it is
// not empty, its first character (as signed 8-bit) is 'P' or above, and length % 32 == 0. Every
// decrypting path of the library applies this test and no other.
constexpr bool isAcceptedCipherText(char first, std::size_t length) {
  return length != 0 && static_cast<signed char>(first) >= kLowestMarked &&
         length % kCipherTextBlockChars == 0;
}

// True when value has exactly the form the library writes: a non-zero multiple of 32
// characters, the first a marked hex digit ('P' to 'Y' or 'a' to 'f'), every other one of '0'
// to '9' and 'A' to 'F'. Stricter than isAcceptedCipherText, which leaves the other characters
// unchecked: a value of this form was written by an encryption, not typed.
constexpr bool isWrittenCipherText(std::string_view value) {
  if (value.empty() || value.size() % kCipherTextBlockChars != 0) return false;
  const char m = value[0];
  if (!((m >= '0' + kMarkerShift && m <= '9' + kMarkerShift) ||
        (m >= 'A' + kMarkerShift && m <= 'F' + kMarkerShift))) {
    return false;
  }
  for (std::size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace kest

#endif  // KEST_FACTS_INSTALLATION_FACTS_H
