// SPDX-License-Identifier: Apache-2.0
// StackProbe: runs a function on a thread whose stack the probe owns, then parks that thread
// without a further call, so that the dead stack below its frame holds exactly what the
// function and its callees left there. Tests look there for a secret that a stack buffer of
// the library should have overwritten, and for the fill byte that overwrote it.
//
// Thread-safety: one probe per test; the scans run on the test's thread while the worker
// spins on an atomic flag (no call, so no frame of its own reaches the scanned range). Not
// meaningful under ThreadSanitizer, whose runtime is called at every function exit and so
// reuses the dead stack.
#ifndef KEST_TESTS_STACK_PROBE_H
#define KEST_TESTS_STACK_PROBE_H

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace kest_test {

#if defined(__GNUC__)
#define KEST_TEST_NO_SANITIZE __attribute__((no_sanitize("address", "thread")))
#else
#define KEST_TEST_NO_SANITIZE
#endif

class StackProbe {
 public:
  static constexpr std::size_t kStackSize = 1 << 20;

  // Runs fn on the probe's thread and returns once fn has returned.
  explicit StackProbe(std::function<void()> fn) : fn_(std::move(fn)) {
    base_ = static_cast<unsigned char*>(
        mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, base_, kStackSize);
    started_ = pthread_create(&thread_, &attr, &StackProbe::run, this) == 0;
    pthread_attr_destroy(&attr);
    while (started_ && !done_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~StackProbe() {
    release_.store(true, std::memory_order_release);
    if (started_) pthread_join(thread_, nullptr);
    if (base_ != nullptr) munmap(base_, kStackSize);
  }
  StackProbe(const StackProbe&) = delete;
  StackProbe& operator=(const StackProbe&) = delete;

  // Whether the function ran on the probe's stack.
  bool ran() const { return started_ && top_ != nullptr; }

  // Whether the dead stack below the worker's frame holds the n bytes at needle.
  KEST_TEST_NO_SANITIZE bool contains(const void* needle, std::size_t n) const {
    const auto* want = static_cast<const unsigned char*>(needle);
    const std::size_t size = usedSize();
    for (std::size_t i = 0; n != 0 && i + n <= size; ++i) {
      std::size_t j = 0;
      while (j < n && base_[i + j] == want[j]) ++j;
      if (j == n) return true;
    }
    return false;
  }
  bool contains(const std::string& needle) const { return contains(needle.data(), needle.size()); }

  // The longest run of `byte` in the dead stack below the worker's frame.
  KEST_TEST_NO_SANITIZE std::size_t longestRun(unsigned char byte) const {
    std::size_t best = 0, run = 0;
    const std::size_t size = usedSize();
    for (std::size_t i = 0; i < size; ++i) {
      run = base_[i] == byte ? run + 1 : 0;
      if (run > best) best = run;
    }
    return best;
  }

 private:
  static void* run(void* arg) {
    auto* self = static_cast<StackProbe*>(arg);
    // The real frame (not a sanitizer's fake one): everything below it is the function's.
    self->top_ = static_cast<unsigned char*>(__builtin_frame_address(0));
    self->fn_();
    self->done_.store(true, std::memory_order_release);
    while (!self->release_.load(std::memory_order_acquire)) {
    }
    return nullptr;
  }

  // The worker spins in its own frame without a call, so everything below its frame address
  // is what the function left.
  std::size_t usedSize() const {
    if (!ran() || top_ <= base_ || top_ > base_ + kStackSize) return 0;
    return static_cast<std::size_t>(top_ - base_);
  }

  std::function<void()> fn_;
  unsigned char* base_ = nullptr;
  unsigned char* top_ = nullptr;
  pthread_t thread_{};
  bool started_ = false;
  std::atomic<bool> done_{false};
  std::atomic<bool> release_{false};
};

}  // namespace kest_test

#endif  // KEST_TESTS_STACK_PROBE_H
