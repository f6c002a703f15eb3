// SPDX-License-Identifier: Apache-2.0
// The tool's test of whether bytes are text: valid UTF-8 with no control byte other than tab.
// A cipher text decrypted under the wrong key gives bytes that almost never pass, so decrypt,
// recrypt and check use it to tell a wrong key from a right one (the cipher text format has no
// authentication).
//
// Pure function, thread-safe. Wipes nothing (it only reads the bytes).
#ifndef KESTCIPHER_TEXT_CHECK_H
#define KESTCIPHER_TEXT_CHECK_H

#include <string_view>

namespace kestcipher {

// True when s is well-formed UTF-8 (no overlong form, surrogate or code point above U+10FFFF)
// and holds no byte below 0x20 other than tab, and no DEL (0x7f). The empty string is text.
bool looksLikeText(std::string_view s);

}  // namespace kestcipher

#endif  // KESTCIPHER_TEXT_CHECK_H
