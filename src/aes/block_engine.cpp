// SPDX-License-Identifier: Apache-2.0
// Block loops of the AES paths over the crypto provider: one provider call per 16-byte block.
// Whole blocks go to the provider straight from the caller's data; only the zero-filled last
// chunk is copied (and wiped). Results are written in place into storage sized once. Each
// call ends the provider's run of blocks on every exit, so the provider keeps no key past it.
#include "aes/block_engine.h"

#include <cstring>

#include "foundation/cipher_text.h"
#include "foundation/crypto_provider.h"
#include "foundation/hex_codec.h"
#include "secret_array.h"

namespace kest {
namespace {

using ProviderCall = int (*)(int, const unsigned char*, int, const unsigned char*, int,
                             const unsigned char*, int, unsigned char*, int*);

// One provider call on one block. in: 16 bytes, out: room for 16 (the provider writes 16).
// Returns the provider's status and the reported length, clamped to one block.
inline int transformBlock(ProviderCall call, int algorithm, const unsigned char* key, int keyLen,
                          const unsigned char* in, unsigned char* out, std::size_t& outLen) {
  int reported = 0;
  const int status =
      call(algorithm, key, keyLen, nullptr, 0, in, static_cast<int>(kBlockBytes), out, &reported);
  outLen = reported < 0                               ? 0
           : reported > static_cast<int>(kBlockBytes) ? kBlockBytes
                                                      : static_cast<std::size_t>(reported);
  return status;
}

// Ends the provider's run of blocks under the call's key when it goes out of scope.
struct ProviderKeyRun {
  ProviderKeyRun() = default;
  ProviderKeyRun(const ProviderKeyRun&) = delete;
  ProviderKeyRun& operator=(const ProviderKeyRun&) = delete;
  ~ProviderKeyRun() { symForgetKeys(); }
};

std::size_t chunkCount(std::size_t n) {
  return (n + kBlockBytes - 1) / kBlockBytes;
}

// Calls sink(i, cipher) with the 16 cipher bytes of every chunk i of data (the last one
// zero-filled). Returns false at the first provider failure.
template <typename Sink>
bool encryptChunks(int algorithm, const unsigned char* data, std::size_t n,
                   const unsigned char* key, int keyLen, Sink sink) {
  ProviderKeyRun run;
  const std::size_t whole = n / kBlockBytes;
  unsigned char cipher[2 * kBlockBytes + 1];
  std::size_t ignored = 0;
  for (std::size_t i = 0; i < whole; ++i) {
    std::memset(cipher, 0, kBlockBytes);
    if (transformBlock(symEncrypt, algorithm, key, keyLen, data + i * kBlockBytes, cipher,
                       ignored) != 0) {
      return false;
    }
    sink(i, cipher);
  }
  const std::size_t rest = n - whole * kBlockBytes;
  if (rest == 0) return true;
  unsigned char block[kBlockBytes + 1] = {};
  std::memcpy(block, data + whole * kBlockBytes, rest);
  std::memset(cipher, 0, kBlockBytes);
  const int status = transformBlock(symEncrypt, algorithm, key, keyLen, block, cipher, ignored);
  kest::wipe(block, sizeof block, 0);
  if (status != 0) return false;
  sink(whole, cipher);
  return true;
}

// Decrypts one 16-byte block straight to plain + written, which has room for 16 bytes, and
// counts the reported bytes.
inline bool decryptBlockInto(int algorithm, const unsigned char* block, const unsigned char* key,
                             unsigned char* plain, std::size_t& written) {
  std::size_t outLen = 0;
  const int status =
      transformBlock(symDecrypt, algorithm, key, kAesKeyLength, block, plain + written, outLen);
  if (status == 0) written += outLen;
  return status == 0;
}

// Runs `decrypt` over room for n more bytes at the end of plain, then cuts plain to what it
// wrote. Sized before the first block, so plaintext is never moved by a reallocation.
template <typename Decrypt>
bool decryptIntoString(std::string& plain, std::size_t n, Decrypt decrypt) {
  const std::size_t start = plain.size();
  plain.resize(start + n);
  std::size_t written = 0;
  auto* room = reinterpret_cast<unsigned char*>(&plain[start]);
  const bool ok = decrypt(room, written);
  kest::wipe(room + written, n - written, 0);  // anything a short report left behind the end
  plain.resize(start + written);
  return ok;
}

}  // namespace

std::size_t cipherTextLength(std::size_t n) {
  return chunkCount(n) * kBlockChars;
}

bool encryptToCipherTextBuffer(const unsigned char* data, std::size_t n, const unsigned char* key,
                               int keyLen, char* text) {
  if (!encryptChunks(kAlgCipherText, data, n, key, keyLen,
                     [text](std::size_t i, const unsigned char* cipher) {
                       renderBlock(cipher, text + i * kBlockChars);
                     })) {
    return false;
  }
  applyMarker(text);
  return true;
}

bool encryptToCipherText(const unsigned char* data, std::size_t n, const unsigned char* key,
                         int keyLen, std::string& text) {
  text.assign(cipherTextLength(n), '\0');
  if (!encryptToCipherTextBuffer(data, n, key, keyLen, text.data())) {
    text.clear();
    return false;
  }
  return true;
}

bool decryptCipherTextGroupsInto(const char* text, std::size_t groups, const unsigned char* key,
                                 unsigned char* plain, std::size_t& written) {
  written = 0;
  if (groups == 0) return true;
  ProviderKeyRun run;
  // First every group is decoded in place (cipher bytes, not secret), then each block is
  // decrypted over itself: one tight decoding loop, then one provider call per block.
  char first[kBlockChars];
  std::memcpy(first, text, kBlockChars);
  removeMarker(first);
  decodeGroup(first, plain);
  decodeGroups(text + kBlockChars, groups - 1, plain + kBlockBytes);
  for (std::size_t k = 0; k < groups; ++k) {
    unsigned char* block = plain + k * kBlockBytes;
    if (written != k * kBlockBytes) {
      // Only after a short report from the provider: the output would overlap this input.
      unsigned char copy[kBlockBytes];
      std::memcpy(copy, block, kBlockBytes);
      if (!decryptBlockInto(kAlgCipherText, copy, key, plain, written)) return false;
      continue;
    }
    if (!decryptBlockInto(kAlgCipherText, block, key, plain, written)) return false;
  }
  return true;
}

bool decryptCipherTextGroups(const char* text, std::size_t groups, const unsigned char* key,
                             std::string& plain) {
  return decryptIntoString(plain, groups * kBlockBytes,
                           [&](unsigned char* out, std::size_t& written) {
                             return decryptCipherTextGroupsInto(text, groups, key, out, written);
                           });
}

bool encryptToCipherVector(const unsigned char* data, std::size_t n, const unsigned char* key,
                           std::vector<char>& vector) {
  vector.assign(chunkCount(n) * kBlockBytes, 0);
  char* bytes = vector.data();
  if (!encryptChunks(kAlgCipherVector, data, n, key, kAesKeyLength,
                     [bytes](std::size_t i, const unsigned char* cipher) {
                       std::memcpy(bytes + i * kBlockBytes, cipher, kBlockBytes);
                     })) {
    vector.clear();
    return false;
  }
  return true;
}

bool decryptCipherVectorBlocks(const char* bytes, std::size_t blocks, const unsigned char* key,
                               std::string& plain) {
  return decryptIntoString(
      plain, blocks * kBlockBytes, [&](unsigned char* out, std::size_t& written) {
        ProviderKeyRun run;
        for (std::size_t k = 0; k < blocks; ++k) {
          const auto* block = reinterpret_cast<const unsigned char*>(bytes + k * kBlockBytes);
          if (!decryptBlockInto(kAlgCipherVector, block, key, out, written)) return false;
        }
        return true;
      });
}

void stripZeroFill(std::string& plain) {
  const std::size_t last = plain.find_last_not_of('\0');
  if (last != std::string::npos) plain.resize(last + 1);
}

}  // namespace kest
