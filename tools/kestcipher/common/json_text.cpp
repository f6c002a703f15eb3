// SPDX-License-Identifier: Apache-2.0
// JSON documents and string literals (see json_text.h).
#include "common/json_text.h"

#include "common/text_check.h"

namespace kestcipher {

// Builds JSON text by appending to one string. Values and keys pass through raw, where beforeValue
// writes the separator that the innermost open level calls for; closing brackets are appended
// directly, so no comma comes before them.
std::string jsonString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else if (const std::size_t n = utf8SequenceLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\udc";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  return out + "\"";
}

void JsonWriter::beforeValue() {
  if (levels_.empty()) return;
  Level& level = levels_.back();
  // A value right after its key takes no separator, as key has already written ": ".
  if (level.afterKey) {
    level.afterKey = false;
    return;
  }
  if (!level.first) out_ += ',';
  // With one element per line, the elements 1 and 2 give "[\n  1,\n  2]"; inline they give "[1,
  // 2]".
  if (level.onePerLine) {
    out_ += "\n  ";
  } else if (!level.first) {
    out_ += ' ';
  }
  level.first = false;
}

JsonWriter& JsonWriter::raw(std::string_view text) {
  beforeValue();
  out_.append(text);
  return *this;
}

JsonWriter& JsonWriter::beginObject() {
  // Written before the new level is pushed, so the separator is the enclosing level's.
  raw("{");
  levels_.push_back({});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  levels_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray(Layout layout) {
  raw("[");
  levels_.push_back({true, layout == kOnePerLine, false});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  levels_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  raw(jsonString(name));
  out_ += ": ";
  // Set only after raw: beforeValue would otherwise use up the flag on the key itself, dropping
  // the comma before it.
  levels_.back().afterKey = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  return raw(jsonString(value));
}

JsonWriter& JsonWriter::stringOrNull(std::string_view value) {
  return value.empty() ? null() : string(value);
}

JsonWriter& JsonWriter::number(long long value) {
  return raw(std::to_string(value));
}

JsonWriter& JsonWriter::boolean(bool value) {
  return raw(value ? "true" : "false");
}

JsonWriter& JsonWriter::null() {
  return raw("null");
}

}  // namespace kestcipher
