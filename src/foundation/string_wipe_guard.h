// StringWipeGuard: overwrites every character of a std::string with 0xCC when the guard goes
// out of scope (return, failure return or a passing exception), before the string is
// destroyed. Declare the guard after the string so that it runs first. handOver() is for the
// one string a function returns as its result: that string then belongs to the caller and is
// moved out, not copied, so no second copy of the plaintext is made. Not thread-safe: one
// guard per string, used by the thread that owns the string.
#ifndef KEST_FOUNDATION_STRING_WIPE_GUARD_H
#define KEST_FOUNDATION_STRING_WIPE_GUARD_H

#include <string>

#include "foundation/secure_memory.h"

namespace kest {

constexpr unsigned char kWipeByte = 0xCC;

inline void wipeString(std::string& s) {
  if (!s.empty()) secureFill(&s[0], kWipeByte, s.size());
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

#endif  // KEST_FOUNDATION_STRING_WIPE_GUARD_H
