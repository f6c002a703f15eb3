// SPDX-License-Identifier: Apache-2.0
// Lower-case hex and back: the "vector-hex" form of a cipher vector, and hex secrets.
// Pure functions, thread-safe. Wipes nothing: a caller hex-encoding a secret wipes the result.
#ifndef KESTCIPHER_HEX_H
#define KESTCIPHER_HEX_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestcipher {

// 2n lower-case hex digits for the n bytes at data.
std::string toHex(const unsigned char* data, std::size_t n);
// Decodes hex digits of either case into out (cleared first). Returns false on an odd length or
// a character that is not a hex digit; out then holds the bytes decoded before it.
bool fromHex(std::string_view hex, std::vector<char>& out);

}  // namespace kestcipher

#endif  // KESTCIPHER_HEX_H
