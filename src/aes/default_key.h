// SPDX-License-Identifier: Apache-2.0
// The default AES-128 key, fixed at build time (KEST_DEFAULT_KEY). It is held as four 32-bit
// words stored apart in static data, never as one 16-byte block, and joined into the caller's
// buffer on each use. Constant; thread-safe.
#ifndef KEST_AES_DEFAULT_KEY_H
#define KEST_AES_DEFAULT_KEY_H

namespace kest {

// Writes the 16 default key bytes to key: word 0 gives bytes 0-3, word 1 bytes 4-7, and so on.
void buildDefaultKey(unsigned char* key);

}  // namespace kest

#endif  // KEST_AES_DEFAULT_KEY_H
