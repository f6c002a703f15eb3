// SPDX-License-Identifier: Apache-2.0
// Hex encoding (see hex.h).
#include "hex.h"

namespace kestcipher {

namespace {

// Converts bytes to hex and back, two digits to a byte; digitValue returns -1 for a character that
// is no hex digit, which makes fromHex stop and fail.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string toHex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  return s;
}

bool fromHex(std::string_view hex, std::vector<char>& out) {
  out.clear();
  if (hex.size() % 2 != 0) return false;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digitValue(hex[i]);
    const int lo = digitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74, the byte 0x4a.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace kestcipher
