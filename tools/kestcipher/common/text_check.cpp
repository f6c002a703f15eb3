// SPDX-License-Identifier: Apache-2.0
// The text test (see text_check.h). Well-formedness follows the table of well-formed UTF-8 byte
// sequences: the second byte's range depends on the lead byte, which rules out overlong forms,
// surrogates and code points past U+10FFFF.
#include "common/text_check.h"

#include <cstdint>
#include <cstring>

namespace kestcipher {

std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;  // continuation bytes
  // The range of the first continuation byte.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() - i <= n) return 0;
  const auto first = static_cast<unsigned char>(s[i + 1]);
  if (first < lo || first > hi) return 0;
  for (std::size_t k = 2; k <= n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  }
  return n + 1;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when each of the 8 bytes of w is printable ASCII (0x20 to 0x7e): none is below 0x20 and
// none above 0x7e (the two tests on all bytes at once, exact as a whole).
bool printableAscii(std::uint64_t w) {
  const std::uint64_t below = (w - kOnes * 0x20) & ~w;
  const std::uint64_t above = (w + kOnes) | w;
  return ((below | above) & kHighBits) == 0;
}

}  // namespace

bool looksLikeText(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint64_t w = 0;
    if (s.size() - i >= sizeof w) {
      std::memcpy(&w, s.data() + i, sizeof w);
      if (printableAscii(w)) {
        i += sizeof w;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7f) || c == '\t') {  // printable ASCII and tab, most of any text
      ++i;
      continue;
    }
    if (c < 0x80) return false;  // the other control bytes
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace kestcipher
