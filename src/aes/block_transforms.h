// SPDX-License-Identifier: Apache-2.0
// The four block transforms of KestAESCipher on a BlockKey: the members encryptInternal,
// decryptInternal, encryptVectorInternal and decryptVectorInternal are these with a key the call
// schedules itself; the default-key and dynamic-key methods call them with the key's kept
// schedule (or a copy of it). Stateless; thread-safe; take no lock.
// Wipes: the working plaintext of both decrypting transforms (StringWipeGuard) on every failure
// exit and when an exception passes; on success that string itself is returned, so the
// plaintext exists once. A provider failure gives an empty result on all four.
#ifndef KEST_AES_BLOCK_TRANSFORMS_H
#define KEST_AES_BLOCK_TRANSFORMS_H

#include <string>
#include <vector>

#include "aes/block_engine.h"

namespace kest {

// Cipher text of plaintext; "" for an empty plaintext or a provider failure.
std::string encryptText(const std::string& plaintext, const BlockKey& key);
// Plaintext of marked cipher text, zero fill removed; "" for refused text or a provider failure.
std::string decryptText(const std::string& cipherText, const BlockKey& key);
// Clears vector, then fills it with the cipher vector of plaintext (empty on a provider failure).
void encryptVector(const std::string& plaintext, std::vector<char>& vector, const BlockKey& key);
// Plaintext of a cipher vector; "" for a size that is not a multiple of 16 or a provider failure.
std::string decryptVector(const std::vector<char>& vector, const BlockKey& key);

}  // namespace kest

#endif  // KEST_AES_BLOCK_TRANSFORMS_H
