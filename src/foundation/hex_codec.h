// SPDX-License-Identifier: Apache-2.0
// Hex rendering and lenient decoding of cipher text blocks, by table. Stateless; thread-safe.
#ifndef KEST_FOUNDATION_HEX_CODEC_H
#define KEST_FOUNDATION_HEX_CODEC_H

#include <cstddef>
#include <cstdint>

namespace kest {

constexpr std::size_t kBlockBytes = 16;
constexpr std::size_t kBlockChars = 32;

// Digit value of c taken as a signed 8-bit code: 'a'..'f' -> 10..15, 'A'..'F' -> 10..15,
// anything else c - '0', truncated to 8 bits ('G' -> 23, ' ' -> -16). Never refuses.
std::int8_t hexDigitValue(char c);

// Writes the 16 bytes at block as 32 upper-case hex digits to text[0..31]; no terminator.
void renderBlock(const unsigned char* block, char* text);

// Decodes n characters into (n + 1) / 2 bytes: pairs as 16 * high + low (mod 256), an odd
// last character as a whole byte of its own value.
void decodeHex(const char* text, std::size_t n, unsigned char* bytes);

// Decodes one 32-character group into 16 bytes the way a zero-terminated copy of it would
// decode: a zero character ends the group and the remaining bytes stay zero.
void decodeGroup(const char* group, unsigned char* block);

// decodeGroup of a group whose first character carries the cipher text's marker (its code
// raised by 32), as the group decodes with the marker removed; the group is not changed.
void decodeMarkedGroup(const char* group, unsigned char* block);

// decodeGroup over `groups` consecutive groups at text into 16 * groups bytes.
void decodeGroups(const char* text, std::size_t groups, unsigned char* bytes);

}  // namespace kest

#endif  // KEST_FOUNDATION_HEX_CODEC_H
