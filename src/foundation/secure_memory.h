// Wiping helpers: stores the compiler may not drop, and RAII holders for key bytes.
// Stateless; thread-safe.
#ifndef KEST_FOUNDATION_SECURE_MEMORY_H
#define KEST_FOUNDATION_SECURE_MEMORY_H

#include <cstddef>
#include <cstring>

namespace kest {

// Sets n bytes at p to `value` through a volatile pointer, so the stores survive optimisation.
inline void secureFill(void* p, unsigned char value, std::size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = value;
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

// Owner of a key array allocated with new[]: wipes `size` bytes, then delete[].
template <typename T>
class WipedArray {
 public:
  WipedArray(T* p, std::size_t size) : p_(p), size_(size) {}
  ~WipedArray() {
    if (p_ != nullptr) {
      secureZero(const_cast<void*>(static_cast<const void*>(p_)), size_);
      delete[] p_;
    }
  }
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  T* get() const { return p_; }

 private:
  T* p_;
  std::size_t size_;
};

}  // namespace kest

#endif  // KEST_FOUNDATION_SECURE_MEMORY_H
