// SPDX-License-Identifier: Apache-2.0
// Fixed-size and new[]-allocated secrets: SecretArray<N> holds N bytes inline (a key on the
// stack) and WipedArray<T> owns an array from new[] (a key or plaintext crossing the C
// interface). Both wipe every byte with kest::wipe when they are destroyed.
//
// Not thread-safe: one owner per secret, used by the thread that owns it. Wipes: all N bytes of
// a SecretArray (with Fill); the first `size` bytes of a WipedArray's array (with its fill)
// before delete[].
#ifndef KEST_SECRET_SECRET_ARRAY_H
#define KEST_SECRET_SECRET_ARRAY_H

#include <cstddef>

#include "secret_wipe.h"

namespace kest {

// N bytes, zero at construction, set to Fill when the array goes out of scope. Not copyable
// or movable: a secret has one place.
template <std::size_t N, unsigned char Fill = 0>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;
  SecretArray() { std::memset(bytes_, 0, N); }
  ~SecretArray() { wipe(bytes_, N, Fill); }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }
  static constexpr std::size_t size() { return N; }

 private:
  unsigned char bytes_[N];
};

// A 16-byte AES-128 key.
using KeyBuffer = SecretArray<16>;

// Owner of an array allocated with new[] that holds a secret: on release, sets its first `size`
// bytes to `fill` (zero unless given), then delete[]. release() hands the array on unwiped, for
// a result that now belongs to the caller.
template <typename T>
class WipedArray {
 public:
  WipedArray(T* p, std::size_t size, unsigned char fill = 0) : p_(p), size_(size), fill_(fill) {}
  ~WipedArray() {
    if (p_ != nullptr) {
      wipe(const_cast<void*>(static_cast<const void*>(p_)), size_, fill_);
      delete[] p_;
    }
  }
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  T* get() const { return p_; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_;
  std::size_t size_;
  unsigned char fill_;
};

}  // namespace kest

#endif  // KEST_SECRET_SECRET_ARRAY_H
