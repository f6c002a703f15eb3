// Wiping helpers: stores the compiler may not drop, and RAII holders for key bytes.
// Stateless; thread-safe.
#ifndef KEST_FOUNDATION_SECURE_MEMORY_H
#define KEST_FOUNDATION_SECURE_MEMORY_H

#include <cstddef>
#include <cstring>

namespace kest {

// Sets n bytes at p to `value`. The empty asm statement may read the memory, so the compiler
// keeps the stores even when p is about to be released; memset keeps them fast.
inline void secureFill(void* p, unsigned char value, std::size_t n) {
  std::memset(p, value, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

inline void secureZero(void* p, std::size_t n) {
  secureFill(p, 0, n);
}

// A 16-byte AES-128 key on the stack, zero at construction and wiped when it goes out of scope.
class KeyBuffer {
 public:
  static constexpr std::size_t kSize = 16;
  KeyBuffer() { std::memset(bytes_, 0, kSize); }
  ~KeyBuffer() { secureZero(bytes_, kSize); }
  KeyBuffer(const KeyBuffer&) = delete;
  KeyBuffer& operator=(const KeyBuffer&) = delete;
  unsigned char* data() { return bytes_; }
  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[kSize];
};

// Owner of an array allocated with new[] that holds a secret: on release, sets its first
// `size` bytes to `fill` (zero unless given), then delete[]. release() hands the array on
// unwiped, for a result that now belongs to the caller.
template <typename T>
class WipedArray {
 public:
  WipedArray(T* p, std::size_t size, unsigned char fill = 0) : p_(p), size_(size), fill_(fill) {}
  ~WipedArray() {
    if (p_ != nullptr) {
      secureFill(const_cast<void*>(static_cast<const void*>(p_)), fill_, size_);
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

#endif  // KEST_FOUNDATION_SECURE_MEMORY_H
