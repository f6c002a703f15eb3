// SPDX-License-Identifier: Apache-2.0
// The two persistent forms of AES cipher text: the marked hex cipher text and the raw cipher
// vector, with the acceptance tests every decrypting path applies. Stateless; thread-safe.
#ifndef KEST_FOUNDATION_CIPHER_TEXT_H
#define KEST_FOUNDATION_CIPHER_TEXT_H

#include <cstddef>
#include <string>

#include "installation_facts.h"  // kMarkerShift, kLowestMarked, isAcceptedCipherText

namespace kest {

inline void applyMarker(char* text) {
  *text = static_cast<char>(*text + kMarkerShift);
}
inline void removeMarker(char* text) {
  *text = static_cast<char>(*text - kMarkerShift);
}

}  // namespace kest

#endif  // KEST_FOUNDATION_CIPHER_TEXT_H
