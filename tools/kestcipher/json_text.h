// SPDX-License-Identifier: Apache-2.0
// JSON string literals for the tool's machine-readable output (check --json): quotes,
// backslashes and control bytes escaped, and a byte that is not part of well-formed UTF-8 (a
// path may hold one) written as U+FFFD, so the output always parses.
//
// Thread-safe (pure). Wipes nothing: it is never given a secret.
#ifndef KESTCIPHER_JSON_TEXT_H
#define KESTCIPHER_JSON_TEXT_H

#include <string>
#include <string_view>

namespace kestcipher {

// s as a JSON string literal, quotes included.
std::string jsonString(std::string_view s);

}  // namespace kestcipher

#endif  // KESTCIPHER_JSON_TEXT_H
