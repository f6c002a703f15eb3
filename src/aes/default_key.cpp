// SPDX-License-Identifier: Apache-2.0
// Storage of the default key. Each word sits in its own 64-byte aligned slot and is read
// through a volatile access, so the compiler neither places the words side by side nor folds
// them into one 16-byte constant.
#include "aes/default_key.h"

#include <cstdint>
#include <cstring>

#include "default_key_words.h"

namespace kest {
namespace {

constexpr std::uint32_t storageOrder(std::uint32_t littleEndianValue) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap32(littleEndianValue);
#else
  return littleEndianValue;
#endif
}

alignas(64) volatile const std::uint32_t g_word0 = storageOrder(KEST_DEFAULT_KEY_WORD0);
alignas(64) volatile const std::uint32_t g_word1 = storageOrder(KEST_DEFAULT_KEY_WORD1);
alignas(64) volatile const std::uint32_t g_word2 = storageOrder(KEST_DEFAULT_KEY_WORD2);
alignas(64) volatile const std::uint32_t g_word3 = storageOrder(KEST_DEFAULT_KEY_WORD3);

void putWord(unsigned char* at, std::uint32_t word) {
  std::memcpy(at, &word, sizeof word);
}

}  // namespace

void buildDefaultKey(unsigned char* key) {
  std::memset(key, 0, 16);
  putWord(key, g_word0);
  putWord(key + 4, g_word1);
  putWord(key + 8, g_word2);
  putWord(key + 12, g_word3);
}

}  // namespace kest
