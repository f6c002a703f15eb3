// Table-driven hex codec for the cipher text form.
#include "foundation/hex_codec.h"

#include <array>
#include <cstring>

namespace kest {
namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";

constexpr std::int8_t computeDigitValue(int code) {
  // code is the character taken as signed 8-bit, -128..127.
  int v = (code >= 'a' && code <= 'f')   ? code - 87
          : (code >= 'A' && code <= 'F') ? code - 55
                                         : code - 48;
  v &= 0xFF;
  return static_cast<std::int8_t>(v >= 128 ? v - 256 : v);
}

constexpr std::array<std::int8_t, 256> makeDigitTable() {
  std::array<std::int8_t, 256> t{};
  for (int u = 0; u < 256; ++u) t[u] = computeDigitValue(u >= 128 ? u - 256 : u);
  return t;
}

constexpr std::array<std::array<char, 2>, 256> makePairTable() {
  std::array<std::array<char, 2>, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = {kUpperDigits[b >> 4], kUpperDigits[b & 15]};
  return t;
}

constexpr auto kDigitValue = makeDigitTable();
constexpr auto kHexPair = makePairTable();

inline int digit(char c) {
  return kDigitValue[static_cast<unsigned char>(c)];
}

}  // namespace

std::int8_t hexDigitValue(char c) {
  return kDigitValue[static_cast<unsigned char>(c)];
}

void renderBlock(const unsigned char* block, char* text) {
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    text[2 * i] = kHexPair[block[i]][0];
    text[2 * i + 1] = kHexPair[block[i]][1];
  }
}

void decodeHex(const char* text, std::size_t n, unsigned char* bytes) {
  const std::size_t pairs = n / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    bytes[i] =
        static_cast<unsigned char>((16 * digit(text[2 * i]) + digit(text[2 * i + 1])) & 0xFF);
  }
  if (n % 2 != 0) bytes[pairs] = static_cast<unsigned char>(digit(text[n - 1]) & 0xFF);
}

void decodeGroup(const char* group, unsigned char* block) {
  const void* nul = std::memchr(group, 0, kBlockChars);
  const std::size_t n =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - group) : kBlockChars;
  if (n < kBlockChars) std::memset(block, 0, kBlockBytes);
  decodeHex(group, n, block);
}

}  // namespace kest
