// SPDX-License-Identifier: Apache-2.0
// Table-driven hex codec for the cipher text form. Stateless; thread-safe; wipes nothing (it
// handles cipher text only).
#include "foundation/hex_codec.h"

#include "foundation/cipher_text.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kest {
namespace {

constexpr std::int8_t computeDigitValue(int code) {
  // code is the character taken as signed 8-bit, -128..127.
  int v = (code >= 'a' && code <= 'f')   ? code - 87
          : (code >= 'A' && code <= 'F') ? code - 55
                                         : code - 48;
  v &= 0xFF;
  return static_cast<std::int8_t>(v >= 128 ? v - 256 : v);
}

constexpr std::array<std::int8_t, 256> makeDigitTable() {
  std::array<std::int8_t, 256> t{};
  for (int u = 0; u < 256; ++u) t[u] = computeDigitValue(u >= 128 ? u - 256 : u);
  return t;
}

#if !defined(__SSE2__)
constexpr char kUpperDigits[] = "0123456789ABCDEF";

constexpr std::array<std::array<char, 2>, 256> makePairTable() {
  std::array<std::array<char, 2>, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = {kUpperDigits[b >> 4], kUpperDigits[b & 15]};
  return t;
}

constexpr auto kHexPair = makePairTable();
#endif

constexpr auto kDigitValue = makeDigitTable();

}  // namespace

std::int8_t hexDigitValue(char c) {
  return kDigitValue[static_cast<unsigned char>(c)];
}

#if defined(__SSE2__)
// Upper-case digits of 16 nibbles: '0' + n, and 7 more for 10 to 15.
inline __m128i digitsOf(__m128i nibbles) {
  const __m128i letter = _mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')),
                      _mm_and_si128(letter, _mm_set1_epi8(7)));
}

void renderBlock(const unsigned char* block, char* text) {
  // Sixteen bytes at once: high and low nibbles to digits, then interleaved high-low.
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i high = digitsOf(_mm_and_si128(_mm_srli_epi16(bytes, 4), mask));
  const __m128i low = digitsOf(_mm_and_si128(bytes, mask));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text), _mm_unpacklo_epi8(high, low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(text + 16), _mm_unpackhi_epi8(high, low));
}
#else
void renderBlock(const unsigned char* block, char* text) {
  char out[kBlockChars];
  for (std::size_t i = 0; i < kBlockBytes; ++i)
    std::memcpy(out + 2 * i, kHexPair[block[i]].data(), 2);
  std::memcpy(text, out, kBlockChars);
}
#endif

void decodeHex(const char* text, std::size_t n, unsigned char* bytes) {
  const std::size_t pairs = n / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    bytes[i] = static_cast<unsigned char>(
        (16 * hexDigitValue(text[2 * i]) + hexDigitValue(text[2 * i + 1])) & 0xFF);
  }
  if (n % 2 != 0) bytes[pairs] = static_cast<unsigned char>(hexDigitValue(text[n - 1]) & 0xFF);
}

#if defined(__SSE2__)
// The 16 bytes of 32 characters (none zero) with the lenient digit values, 16 characters at a
// time: value = c - 87 for 'a'..'f', c - 55 for 'A'..'F', c - 48 otherwise (modulo 256), and
// byte = 16 * high + low (modulo 256).
inline __m128i digitValues(__m128i c) {
  const __m128i upper = _mm_sub_epi8(c, _mm_set1_epi8('A'));
  const __m128i lower = _mm_sub_epi8(c, _mm_set1_epi8('a'));
  const __m128i five = _mm_set1_epi8(5);
  const __m128i isUpper = _mm_cmpeq_epi8(_mm_min_epu8(upper, five), upper);
  const __m128i isLower = _mm_cmpeq_epi8(_mm_min_epu8(lower, five), lower);
  __m128i offset = _mm_set1_epi8(48);
  offset =
      _mm_or_si128(_mm_andnot_si128(isUpper, offset), _mm_and_si128(isUpper, _mm_set1_epi8(55)));
  offset =
      _mm_or_si128(_mm_andnot_si128(isLower, offset), _mm_and_si128(isLower, _mm_set1_epi8(87)));
  return _mm_sub_epi8(c, offset);
}

inline __m128i pairBytes(__m128i values) {
  // Each 16-bit lane holds (low: first digit, high: second digit).
  const __m128i mask = _mm_set1_epi16(0x00FF);
  const __m128i high = _mm_slli_epi16(_mm_and_si128(values, mask), 4);
  const __m128i low = _mm_srli_epi16(values, 8);
  return _mm_and_si128(_mm_add_epi16(high, low), mask);
}

inline void storeDecoded(__m128i a, __m128i b, unsigned char* block) {
  const __m128i bytes = _mm_packus_epi16(pairBytes(digitValues(a)), pairBytes(digitValues(b)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), bytes);
}

// Decodes the 32 characters a, b into block when none is zero; false (nothing written) otherwise.
inline bool decodeWholeGroup(__m128i a, __m128i b, unsigned char* block) {
  const __m128i zero = _mm_setzero_si128();
  if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(a, zero), _mm_cmpeq_epi8(b, zero))) != 0) {
    return false;
  }
  storeDecoded(a, b, block);
  return true;
}

inline __m128i firstHalf(const char* group) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
}
inline __m128i secondHalf(const char* group) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(group + 16));
}

// The normal case of a group, 16 whole pairs, in registers: the zero test and the decoding read
// the same two loads.
inline bool decodeWholeGroup(const char* group, unsigned char* block) {
  return decodeWholeGroup(firstHalf(group), secondHalf(group), block);
}

// The same with the marker taken off the first character, in the register: the group in memory
// is not changed, and no byte is stored into a copy and read back at once.
inline bool decodeWholeMarkedGroup(const char* group, unsigned char* block) {
  const __m128i a = _mm_sub_epi8(firstHalf(group), _mm_cvtsi32_si128(kMarkerShift & 0xFF));
  return decodeWholeGroup(a, secondHalf(group), block);
}
#else
// The high and low halves of a decoded byte, as 8-bit values: the byte of a pair (a, b) is
// kHigh[a] + kLow[b] modulo 256, which is 16 * value(a) + value(b) modulo 256.
constexpr std::array<std::uint8_t, 256> makeShiftedTable(int factor) {
  std::array<std::uint8_t, 256> t{};
  for (int u = 0; u < 256; ++u) t[u] = static_cast<std::uint8_t>((factor * kDigitValue[u]) & 0xFF);
  return t;
}
constexpr auto kHigh = makeShiftedTable(16);
constexpr auto kLow = makeShiftedTable(1);

inline void decodeWholePairs(const char* group, unsigned char* block) {
  const auto* in = reinterpret_cast<const unsigned char*>(group);
  unsigned char out[kBlockBytes];
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    out[i] = static_cast<unsigned char>(kHigh[in[2 * i]] + kLow[in[2 * i + 1]]);
  }
  std::memcpy(block, out, kBlockBytes);
}

// True when one of the 32 characters at group is zero (four 8-byte words, bit trick).
inline bool hasZeroCharacter(const char* group) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::uint64_t found = 0;
  for (std::size_t w = 0; w < kBlockChars / 8; ++w) {
    std::uint64_t v;
    std::memcpy(&v, group + 8 * w, 8);
    found |= (v - kOnes) & ~v & kHighBits;
  }
  return found != 0;
}

inline bool decodeWholeGroup(const char* group, unsigned char* block) {
  if (hasZeroCharacter(group)) return false;
  decodeWholePairs(group, block);
  return true;
}

// On the unmarked copy: whether the group ends early depends on the first character as it
// reads unmarked.
inline bool decodeWholeMarkedGroup(const char* group, unsigned char* block) {
  char copy[kBlockChars];
  std::memcpy(copy, group, kBlockChars);
  removeMarker(copy);
  return decodeWholeGroup(copy, block);
}
#endif

namespace {

// A group with a zero character: it ends there, and the bytes after it stay zero. Rare, and kept
// out of line, so that the normal case's frame stays small.
__attribute__((noinline)) void decodeShortGroup(const char* group, unsigned char* block) {
  const void* nul = std::memchr(group, 0, kBlockChars);
  const std::size_t n = nul == nullptr
                            ? kBlockChars
                            : static_cast<std::size_t>(static_cast<const char*>(nul) - group);
  std::memset(block, 0, kBlockBytes);
  decodeHex(group, n, block);
}

// A marked group with a zero character as it reads unmarked: decoded from an unmarked copy.
__attribute__((noinline)) void decodeShortMarkedGroup(const char* group, unsigned char* block) {
  char copy[kBlockChars];
  std::memcpy(copy, group, kBlockChars);
  removeMarker(copy);
  decodeShortGroup(copy, block);
}

}  // namespace

void decodeGroup(const char* group, unsigned char* block) {
  if (!decodeWholeGroup(group, block)) decodeShortGroup(group, block);
}

void decodeMarkedGroup(const char* group, unsigned char* block) {
  if (!decodeWholeMarkedGroup(group, block)) decodeShortMarkedGroup(group, block);
}

void decodeGroups(const char* text, std::size_t groups, unsigned char* bytes) {
  for (std::size_t k = 0; k < groups; ++k) {
    decodeGroup(text + k * kBlockChars, bytes + k * kBlockBytes);
  }
}

}  // namespace kest
