// SPDX-License-Identifier: Apache-2.0
// A count and its noun for the tool's summaries: "1 file", "2 files", "0 values".
//
// Pure function, thread-safe. Wipes nothing (it holds no secret).
#ifndef KESTCIPHER_COUNTED_H
#define KESTCIPHER_COUNTED_H

#include <cstddef>
#include <string>

namespace kestcipher {

// n followed by one (when n is 1) or many.
inline std::string counted(std::size_t n, const std::string& one, const std::string& many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace kestcipher

#endif  // KESTCIPHER_COUNTED_H
