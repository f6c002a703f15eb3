// SPDX-License-Identifier: Apache-2.0
// Secret: one secret the tool hands to the library's std::string API (a passphrase, a password,
// a configuration file's text), wiped whole whenever it is given up. Its bytes always live on
// the heap, never in the string object's small buffer, so a move hands the buffer over and the
// moved-from Secret holds nothing; reassignment and destruction wipe the whole capacity with
// kest::wipeString. Streams of secrets (lines read, results written) are held in
// kest::SecretData instead, which needs no std::string.
//
// Not thread-safe: one owner per Secret. Wipes: its whole buffer on destruction, assignment and
// wipe(); the std::string it is made from.
#ifndef KESTCIPHER_SECRET_H
#define KESTCIPHER_SECRET_H

#include <algorithm>
#include <string>
#include <string_view>

#include "secret_data.h"
#include "string_wipe_guard.h"

namespace kestcipher {

class Secret {
 public:
  Secret() = default;
  // Copies value into a heap buffer of its own and wipes value's whole buffer.
  explicit Secret(std::string value) {
    assign(value);
    kest::wipeString(value);
  }
  explicit Secret(const kest::SecretData& bytes) { assign(bytes.view()); }
  ~Secret() { wipe(); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // Both buffers are on the heap (or empty), so swapping pointers copies no secret byte.
  Secret(Secret&& other) noexcept { value_.swap(other.value_); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      value_.swap(other.value_);
    }
    return *this;
  }

  // Replaces the value (the old one is wiped first).
  void assign(std::string_view value) {
    std::string fresh;
    fresh.reserve(std::max(value.size(), kHeapCapacity));
    fresh.append(value.data(), value.size());
    wipe();
    value_.swap(fresh);
  }
  // Wipes the whole buffer and empties the value.
  void wipe() {
    kest::wipeString(value_);
    value_.clear();
  }
  const std::string& str() const { return value_; }
  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  // Larger than any small-string buffer, so reserve() always allocates.
  static constexpr std::size_t kHeapCapacity = 32;
  std::string value_;
};

// Wipes a std::string's whole buffer at the end of the scope (kest::StringWipeGuard on a
// reference). Declare it after the string.
class WipeOnExit : public kest::StringWipeGuard {
 public:
  explicit WipeOnExit(std::string& s) : kest::StringWipeGuard(&s) {}
};

}  // namespace kestcipher

#endif  // KESTCIPHER_SECRET_H
