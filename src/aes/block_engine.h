// The per-block loops shared by every AES path: one provider call per 16-byte block, zero fill
// of the last chunk, rendering to and decoding from the cipher text form.
//
// Stateless; any number of calls may run at once. The key is read throughout a call.
// Wipes: the block buffer after each encryption call, the output buffer after each decrypted
// block is appended, and every local buffer that held plaintext before it goes out of scope.
// Plaintext accumulators are reserved at their final size before the first block, so no
// reallocation leaves a copy of plaintext in freed memory; callers guard them with
// StringWipeGuard.
#ifndef KEST_AES_BLOCK_ENGINE_H
#define KEST_AES_BLOCK_ENGINE_H

#include <cstddef>
#include <string>
#include <vector>

namespace kest {

// Encrypts n > 0 bytes into marked cipher text (algorithm 0x20012). Returns false, with text
// empty, when the provider fails on a block.
bool encryptToCipherText(const unsigned char* data, std::size_t n, const unsigned char* key,
                         int keyLen, std::string& text);

// Decrypts the first `groups` 32-character groups of a marked cipher text (whose acceptance
// tests the caller has applied) into plain, appending every decrypted byte. Returns false when
// the provider fails on a block; plain then holds the blocks before it, for the caller's guard.
bool decryptCipherTextGroups(const char* text, std::size_t groups, const unsigned char* key,
                             std::string& plain);

// Encrypts n > 0 bytes into a cipher vector (algorithm 0x12). Returns false, with the vector
// empty, when the provider fails on a block.
bool encryptToCipherVector(const unsigned char* data, std::size_t n, const unsigned char* key,
                           std::vector<char>& vector);

// Decrypts `blocks` 16-byte blocks of a cipher vector into plain (as for cipher text).
bool decryptCipherVectorBlocks(const char* bytes, std::size_t blocks, const unsigned char* key,
                               std::string& plain);

// Removes the zero fill: cuts plain after its last non-zero byte; a plaintext of zero bytes
// only is left as it is.
void stripZeroFill(std::string& plain);

}  // namespace kest

#endif  // KEST_AES_BLOCK_ENGINE_H
