// SPDX-License-Identifier: Apache-2.0
// Escaping names for a terminal (see printable.h). UTF-8 is decoded only as far as telling a
// whole, shortest-form sequence from anything else; a C1 control is a whole sequence too and is
// escaped byte by byte.
#include "common/printable.h"

#include <cstdio>

namespace kestcipher {

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0.
std::size_t sequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const std::size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(1) > 0x9F) return 0;  // a surrogate
  if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
  return n;
}

void escape(std::string& out, unsigned char c) {
  char buf[5];
  (void)std::snprintf(buf, sizeof buf, "\\x%02X", c);
  out += buf;
}

std::string escaped(std::string_view s, bool backslash) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || (backslash && c == '\\')) {
        escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = sequenceLength(s, i);
    const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F;
    if (n == 0 || c1) {
      escape(out, c);
      if (c1) escape(out, static_cast<unsigned char>(s[i + 1]));
      i += c1 ? 2 : 1;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

std::string printableName(std::string_view name) {
  return escaped(name, true);
}

std::string printableLine(std::string_view line) {
  return escaped(line, false);
}

}  // namespace kestcipher
