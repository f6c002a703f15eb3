// SPDX-License-Identifier: Apache-2.0
// The tool's machine-readable output (check --json, audit --json): JsonWriter writes a JSON
// document member by member, and jsonString writes one string literal. In string literals
// quotes, backslashes and control bytes escaped, well-formed UTF-8 kept as it is, and each byte
// that is not part of well-formed UTF-8 (a file name may hold one) written as the escape
// \udc80 to \udcff of the lone surrogate U+DC00 + byte, as Python's "surrogateescape" reads
// and writes it: the output is ASCII or UTF-8 that every JSON parser reads, and a consumer can
// recover a name's exact bytes (json.loads(s).encode('utf-8', 'surrogateescape')).
//
// jsonString is thread-safe (pure); a JsonWriter is used by one thread. Wipes nothing: neither is
// ever given a secret.
#ifndef KESTCIPHER_JSON_TEXT_H
#define KESTCIPHER_JSON_TEXT_H

#include <string>
#include <string_view>
#include <vector>

namespace kestcipher {

// The version of the layout of the tool's JSON documents, their "schema_version" member: it
// changes when a member is removed or changes meaning, not when one is added.
constexpr int kJsonSchemaVersion = 1;

// s as a JSON string literal, quotes included.
std::string jsonString(std::string_view s);

// A JSON document written in order: members of an object as key(...) then a value, elements of
// an array as values. Members and elements are separated by ", "; an array opened with
// kOnePerLine puts each element on a line of its own, indented by two spaces. Misuse (a value
// without its key in an object, an unbalanced end) is a programming error the tests catch: the
// writer does not check it.
class JsonWriter {
 public:
  enum Layout { kInline, kOnePerLine };

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray(Layout layout = kInline);
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view value);
  // A string, or null when value is empty.
  JsonWriter& stringOrNull(std::string_view value);
  JsonWriter& number(long long value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // The document so far; a finished document followed by a newline when asked.
  const std::string& text() const { return out_; }
  std::string line() const { return out_ + "\n"; }

 private:
  struct Level {
    bool first = true;
    bool onePerLine = false;
    bool afterKey = false;
  };
  void beforeValue();
  JsonWriter& raw(std::string_view text);

  std::string out_;
  std::vector<Level> levels_;
};

}  // namespace kestcipher

#endif  // KESTCIPHER_JSON_TEXT_H
