// SPDX-License-Identifier: Apache-2.0
// SecretData: a growable byte buffer for secrets whose memory is wiped whenever it is given up.
// Its allocator wipes every block before releasing it, so growth, destruction and assignment
// leave no copy behind; clear() and shrinking wipe the bytes they drop; a move hands the block
// over whole, so the moved-from buffer holds nothing. There is no small-buffer optimisation:
// the bytes are never inside the object.
//
// Not thread-safe: one owner per buffer. Wipes: every block it releases (whole capacity, with
// kWipeByte), the bytes clear() and resize() drop.
#ifndef KEST_SECRET_SECRET_DATA_H
#define KEST_SECRET_SECRET_DATA_H

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "secret_wipe.h"

namespace kest {

// An allocator that wipes each block before it is released.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: converting, like std::allocator
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const WipingAllocator<U>& /*other*/) const noexcept {
    return false;
  }
};

class SecretData {
 public:
  SecretData() = default;
  SecretData(const char* p, std::size_t n) : bytes_(p, p + n) {}
  explicit SecretData(std::string_view s) : SecretData(s.data(), s.size()) {}
  ~SecretData() { clear(); }
  SecretData(const SecretData&) = delete;
  SecretData& operator=(const SecretData&) = delete;
  SecretData(SecretData&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretData& operator=(SecretData&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_.swap(other.bytes_);
    }
    return *this;
  }

  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  bool empty() const { return bytes_.empty(); }
  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  char& operator[](std::size_t i) { return bytes_[i]; }
  char operator[](std::size_t i) const { return bytes_[i]; }
  char& back() { return bytes_.back(); }

  void reserve(std::size_t n) { bytes_.reserve(n); }
  void push_back(char c) { bytes_.push_back(c); }
  void append(const char* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void assign(const char* p, std::size_t n) {
    clear();
    append(p, n);
  }
  // Drops the bytes past n (wiping them) or appends zero bytes up to n.
  void resize(std::size_t n) {
    if (n < bytes_.size()) wipe(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
  }
  // Wipes the whole capacity and empties the buffer; the capacity is kept for reuse.
  void clear() {
    if (bytes_.capacity() != 0) {
      bytes_.resize(bytes_.capacity());
      wipe(bytes_.data(), bytes_.size());
    }
    bytes_.clear();
  }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace kest

#endif  // KEST_SECRET_SECRET_DATA_H
