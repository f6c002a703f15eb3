// SPDX-License-Identifier: Apache-2.0
// The per-block loops shared by every AES path: one provider call per 16-byte block, zero fill
// of the last chunk, rendering to and decoding from the cipher text form.
//
// Stateless; any number of calls may run at once. The key is read throughout a call and passed
// to the provider with every block, together with a key schedule for the call's direction: the
// one the caller hands in (the kept schedule of a long-lived key, or a copy of it), or else one
// the call builds on its own stack and wipes (one kest::wipe) on every exit, success, failure or
// a passing exception. When the provider cannot build a schedule (no AES instructions, a key
// length it refuses) the blocks go through symEncrypt / symDecrypt and the call ends with the
// provider's run of blocks (symForgetKeys). Either way no copy of a key the caller did not hand
// in as kept stays behind once the call returns.
// Wipes: the copy of the zero-filled last chunk after its encryption; the call's own schedule.
// Decrypted blocks go straight from the provider into the plaintext accumulator. Plaintext
// accumulators are sized to their final length before the first block, so no reallocation leaves a
// copy of plaintext in freed memory; callers guard them (StringWipeGuard, or their own owner of a
// raw buffer).
#ifndef KEST_AES_BLOCK_ENGINE_H
#define KEST_AES_BLOCK_ENGINE_H

#include <KestCryptoProvider.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kest {

// The key of one call: its bytes and length, and, when the caller has one, its schedule for the
// call's direction (it must have been built from this key). schedule null: the call schedules
// the key itself.
struct BlockKey {
  const unsigned char* key;
  int keyLen;
  const KestProvAesSchedule* schedule;
};

// The length of the cipher text of n bytes: 32 characters per started block.
std::size_t cipherTextLength(std::size_t n);

// Encrypts n > 0 bytes into marked cipher text written to text[0..cipherTextLength(n) - 1]
// (no terminator). Returns false when the provider fails on a block; text is then partial.
bool encryptToCipherTextBuffer(const unsigned char* data, std::size_t n, const BlockKey& key,
                               char* text);

// Decrypts the first `groups` groups of a marked cipher text into plain, which has room for
// groups * 16 bytes; written is the number of bytes stored. Returns false when the provider
// fails on a block; plain then holds the blocks before it, for the caller to wipe.
bool decryptCipherTextGroupsInto(const char* text, std::size_t groups, const BlockKey& key,
                                 unsigned char* plain, std::size_t& written);

// Encrypts n > 0 bytes into marked cipher text (algorithm 0x20012). Returns false, with text
// empty, when the provider fails on a block. The second form schedules the key itself.
bool encryptToCipherText(const unsigned char* data, std::size_t n, const BlockKey& key,
                         std::string& text);
bool encryptToCipherText(const unsigned char* data, std::size_t n, const unsigned char* key,
                         int keyLen, std::string& text);

// Encrypts n > 0 bytes into a cipher vector (algorithm 0x12). Returns false, with the vector
// empty, when the provider fails on a block.
bool encryptToCipherVector(const unsigned char* data, std::size_t n, const BlockKey& key,
                           std::vector<char>& vector);

// Decrypts `blocks` 16-byte blocks of a cipher vector into plain, which has room for
// blocks * 16 bytes, as decryptCipherTextGroupsInto does.
bool decryptCipherVectorBlocksInto(const char* bytes, std::size_t blocks, const BlockKey& key,
                                   unsigned char* plain, std::size_t& written);

// Removes the zero fill: cuts plain after its last non-zero byte; a plaintext of zero bytes
// only is left as it is.
void stripZeroFill(std::string& plain);

}  // namespace kest

#endif  // KEST_AES_BLOCK_ENGINE_H
