// Block loops of the AES paths over the crypto provider.
#include "aes/block_engine.h"

#include <cstring>

#include "foundation/cipher_text.h"
#include "foundation/crypto_provider.h"
#include "foundation/hex_codec.h"
#include "foundation/secure_memory.h"

namespace kest {
namespace {

using ProviderCall = int (*)(int, const unsigned char*, int, const unsigned char*, int,
                             const unsigned char*, int, unsigned char*, int*);

// One provider call on one block. in: 16 bytes, out: room for 33 (the provider writes 16).
// Returns the provider's status and the reported length, clamped to one block.
int transformBlock(ProviderCall call, int algorithm, const unsigned char* key, int keyLen,
                   const unsigned char* in, unsigned char* out, std::size_t& outLen) {
  int reported = 0;
  const int status =
      call(algorithm, key, keyLen, nullptr, 0, in, static_cast<int>(kBlockBytes), out, &reported);
  outLen = reported < 0                               ? 0
           : reported > static_cast<int>(kBlockBytes) ? kBlockBytes
                                                      : static_cast<std::size_t>(reported);
  return status;
}

// Encrypts chunk i of data (zero-filled to 16 bytes) into cipher.
int encryptChunk(int algorithm, const unsigned char* data, std::size_t n, std::size_t offset,
                 const unsigned char* key, int keyLen, unsigned char* cipher) {
  unsigned char block[kBlockBytes + 1] = {};
  const std::size_t take = n - offset < kBlockBytes ? n - offset : kBlockBytes;
  std::memcpy(block, data + offset, take);
  std::size_t ignored = 0;
  const int status = transformBlock(symEncrypt, algorithm, key, keyLen, block, cipher, ignored);
  secureZero(block, sizeof block);
  return status;
}

// Decrypts one 16-byte block and appends the reported bytes to plain.
bool decryptBlockInto(int algorithm, const unsigned char* block, const unsigned char* key,
                      std::string& plain) {
  unsigned char out[2 * kBlockBytes + 1] = {};
  std::size_t outLen = 0;
  const int status = transformBlock(symDecrypt, algorithm, key, kAesKeyLength, block, out, outLen);
  if (status == 0) plain.append(reinterpret_cast<const char*>(out), outLen);
  secureZero(out, sizeof out);
  return status == 0;
}

std::size_t chunkCount(std::size_t n) {
  return (n + kBlockBytes - 1) / kBlockBytes;
}

}  // namespace

bool encryptToCipherText(const unsigned char* data, std::size_t n, const unsigned char* key,
                         int keyLen, std::string& text) {
  const std::size_t chunks = chunkCount(n);
  text.assign(chunks * kBlockChars, '\0');
  unsigned char cipher[2 * kBlockBytes + 1];
  for (std::size_t i = 0; i < chunks; ++i) {
    std::memset(cipher, 0, sizeof cipher);
    if (encryptChunk(kAlgCipherText, data, n, i * kBlockBytes, key, keyLen, cipher) != 0) {
      text.clear();
      return false;
    }
    renderBlock(cipher, &text[i * kBlockChars]);
  }
  applyMarker(&text[0]);
  return true;
}

bool decryptCipherTextGroups(const char* text, std::size_t groups, const unsigned char* key,
                             std::string& plain) {
  plain.reserve(plain.size() + groups * kBlockBytes);
  unsigned char block[2 * kBlockBytes + 1];
  char first[kBlockChars];
  for (std::size_t k = 0; k < groups; ++k) {
    std::memset(block, 0, sizeof block);
    const char* group = text + k * kBlockChars;
    if (k == 0) {
      std::memcpy(first, group, kBlockChars);
      removeMarker(first);
      group = first;
    }
    decodeGroup(group, block);
    if (!decryptBlockInto(kAlgCipherText, block, key, plain)) return false;
  }
  return true;
}

bool encryptToCipherVector(const unsigned char* data, std::size_t n, const unsigned char* key,
                           std::vector<char>& vector) {
  const std::size_t chunks = chunkCount(n);
  vector.assign(chunks * kBlockBytes, 0);
  unsigned char cipher[2 * kBlockBytes + 1];
  for (std::size_t i = 0; i < chunks; ++i) {
    std::memset(cipher, 0, sizeof cipher);
    if (encryptChunk(kAlgCipherVector, data, n, i * kBlockBytes, key, kAesKeyLength, cipher) != 0) {
      vector.clear();
      return false;
    }
    std::memcpy(vector.data() + i * kBlockBytes, cipher, kBlockBytes);
  }
  return true;
}

bool decryptCipherVectorBlocks(const char* bytes, std::size_t blocks, const unsigned char* key,
                               std::string& plain) {
  plain.reserve(plain.size() + blocks * kBlockBytes);
  unsigned char block[2 * kBlockBytes + 1];
  for (std::size_t k = 0; k < blocks; ++k) {
    std::memset(block, 0, sizeof block);
    std::memcpy(block, bytes + k * kBlockBytes, kBlockBytes);
    if (!decryptBlockInto(kAlgCipherVector, block, key, plain)) return false;
  }
  return true;
}

void stripZeroFill(std::string& plain) {
  const std::size_t last = plain.find_last_not_of('\0');
  if (last != std::string::npos) plain.resize(last + 1);
}

}  // namespace kest
