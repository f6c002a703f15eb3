// SPDX-License-Identifier: Apache-2.0
// Wiping a std::string that holds a secret: wipeString overwrites the string's whole buffer
// (its capacity, not only its size, so the tail of a longer earlier value goes too) with
// kWipeByte; StringWipeGuard does so when it goes out of scope (return, failure return or a
// passing exception), before the string is destroyed. Declare the guard after the string so
// that it runs first. handOver() is for the one string a function returns as its result: that
// string then belongs to the caller and is moved out, not copied, so no second copy of the
// plaintext is made.
//
// A string short enough for the small-string buffer lives inside the string object; wiping the
// capacity covers that buffer too. A moved-from string keeps nothing only when its bytes were on
// the heap: wipe a string before moving from it, or hold the secret in SecretData.
//
// Not thread-safe: one guard per string, used by the thread that owns the string.
#ifndef KEST_SECRET_STRING_WIPE_GUARD_H
#define KEST_SECRET_STRING_WIPE_GUARD_H

#include <string>

#include "secret_wipe.h"

namespace kest {

// Sets every byte of s's buffer to kWipeByte. s keeps its size and reads as that many
// kWipeByte characters afterwards.
inline void wipeString(std::string& s) {
  const std::string::size_type size = s.size();
  s.resize(s.capacity());  // never reallocates: the buffer already has this room
  if (!s.empty()) wipe(s.data(), s.size());
  s.resize(size);
}

class StringWipeGuard {
 public:
  explicit StringWipeGuard(std::string* s) : s_(s) {}
  ~StringWipeGuard() {
    if (s_ != nullptr) wipeString(*s_);
  }
  // The guarded string becomes the caller's result: nothing is wiped.
  void handOver() { s_ = nullptr; }
  StringWipeGuard(const StringWipeGuard&) = delete;
  StringWipeGuard& operator=(const StringWipeGuard&) = delete;

 private:
  std::string* s_;
};

}  // namespace kest

#endif  // KEST_SECRET_STRING_WIPE_GUARD_H
