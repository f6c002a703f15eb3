// SPDX-License-Identifier: Apache-2.0
// Fuzz target: FormatStr2Byte on arbitrary zero-terminated text, against the decoding rules
// written out here (lenient digits, an odd last digit as a whole byte), with an output array
// of exactly (n + 1) / 2 bytes so that AddressSanitizer sees any write beyond it; and
// Format16Byte2Str followed by FormatStr2Byte gives the 16 bytes back without writing text[32].
// Single-threaded. Wipes nothing (fuzz data only).
#include <KestCipher.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"

using kest_fuzz::require;

namespace {

unsigned digitValue(char ch) {
  const signed char c = static_cast<signed char>(ch);
  int v;
  if (c >= 'a' && c <= 'f') {
    v = c - 87;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 55;
  } else {
    v = c - 48;
  }
  return static_cast<unsigned>(v) & 0xFFu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const char* text = input.c_str();
  const std::size_t n = std::strlen(text);
  const std::size_t outSize = (n + 1) / 2;
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[outSize == 0 ? 1 : outSize]);
  std::memset(bytes.get(), 0xA5, outSize == 0 ? 1 : outSize);
  KestAESCipher_i::FormatStr2Byte(text, bytes.get());
  for (std::size_t i = 0; i < n / 2; ++i) {
    const unsigned expected = (16u * digitValue(text[2 * i]) + digitValue(text[2 * i + 1])) & 0xFFu;
    require(bytes[i] == expected, "pair decodes by the digit rules");
  }
  if (n % 2 == 1) require(bytes[n / 2] == digitValue(text[n - 1]), "odd last digit");
  if (n == 0) require(bytes[0] == 0xA5, "empty text writes nothing");

  if (size >= 16) {
    char rendered[33];
    rendered[32] = '#';
    KestAESCipher_i::Format16Byte2Str(data, rendered);
    require(rendered[32] == '#', "no terminator written");
    for (int i = 0; i < 32; ++i) {
      const char c = rendered[i];
      require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "upper-case hex digits");
    }
    rendered[32] = '\0';
    unsigned char back[16];
    KestAESCipher_i::FormatStr2Byte(rendered, back);
    require(std::memcmp(back, data, 16) == 0, "render then decode gives the block");
  }
  return 0;
}
