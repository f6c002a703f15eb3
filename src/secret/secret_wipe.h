// SPDX-License-Identifier: Apache-2.0
// The one wiping primitive of the project: kest::wipe overwrites memory with stores the compiler
// may not drop, even when the memory is released right after. Every secret holder of the
// library, the platform stand-ins and the tool wipes through it.
//
// Stateless; thread-safe (each call touches only the memory it is given).
#ifndef KEST_SECRET_SECRET_WIPE_H
#define KEST_SECRET_SECRET_WIPE_H

#include <cstddef>
#include <cstring>

namespace kest {

// The byte that wiped plaintext and passphrases read as afterwards.
constexpr unsigned char kWipeByte = 0xCC;

// Sets n bytes at p to fill. p may be null when n is 0. The empty asm statement takes p as an
// input and clobbers memory, so the compiler must assume the bytes are read afterwards and keeps
// the stores; memset keeps them fast.
inline void wipe(void* p, std::size_t n, unsigned char fill = kWipeByte) {
  if (n == 0) return;
  std::memset(p, fill, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace kest

#endif  // KEST_SECRET_SECRET_WIPE_H
