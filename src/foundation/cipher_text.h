// SPDX-License-Identifier: Apache-2.0
// The two persistent forms of AES cipher text: the marked hex cipher text and the raw cipher
// vector, with the acceptance tests every decrypting path applies. Stateless; thread-safe.
#ifndef KEST_FOUNDATION_CIPHER_TEXT_H
#define KEST_FOUNDATION_CIPHER_TEXT_H

#include <cstddef>
#include <string>

namespace kest {

// Added to the code of character 0 once all blocks are rendered.
constexpr int kMarkerShift = 32;
// The lowest marked first character: '0' + 32.
constexpr signed char kLowestMarked = 'P';

inline void applyMarker(char* text) {
  *text = static_cast<char>(*text + kMarkerShift);
}
inline void removeMarker(char* text) {
  *text = static_cast<char>(*text - kMarkerShift);
}

// True when a cipher text of `length` characters starting with `first` may be decoded: it is
// not empty, its first character (as signed 8-bit) is 'P' or above, and length % 32 == 0.
inline bool isAcceptedCipherText(char first, std::size_t length) {
  return length != 0 && static_cast<signed char>(first) >= kLowestMarked && length % 32 == 0;
}

}  // namespace kest

#endif  // KEST_FOUNDATION_CIPHER_TEXT_H
