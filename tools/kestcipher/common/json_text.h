// SPDX-License-Identifier: Apache-2.0
// JSON string literals for the tool's machine-readable output (check --json, audit --json):
// quotes, backslashes and control bytes escaped, well-formed UTF-8 kept as it is, and each byte
// that is not part of well-formed UTF-8 (a file name may hold one) written as the escape
// \udc80 to \udcff of the lone surrogate U+DC00 + byte, as Python's "surrogateescape" reads
// and writes it: the output is ASCII or UTF-8 that every JSON parser reads, and a consumer can
// recover a name's exact bytes (json.loads(s).encode('utf-8', 'surrogateescape')).
//
// Thread-safe (pure). Wipes nothing: it is never given a secret.
#ifndef KESTCIPHER_JSON_TEXT_H
#define KESTCIPHER_JSON_TEXT_H

#include <string>
#include <string_view>

namespace kestcipher {

// The version of the layout of the tool's JSON documents, their "schema_version" member: it
// changes when a member is removed or changes meaning, not when one is added.
constexpr int kJsonSchemaVersion = 1;

// s as a JSON string literal, quotes included.
std::string jsonString(std::string_view s);

}  // namespace kestcipher

#endif  // KESTCIPHER_JSON_TEXT_H
