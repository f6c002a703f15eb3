// SPDX-License-Identifier: Apache-2.0
// IdleWorker: a thread of a host's pool. It runs a job, then stays blocked on a condition
// variable, alive and idle, until release() or the object's end; the constructor returns once
// the job has run. What the job left on the thread's stack and in its malloc arena stays there
// meanwhile, for a test to scan, fork beside or take a core of. Its whole stack, live frames
// included, is stackBase() to stackBase() + stackSize().
//
// Not thread-safe: one owner makes, releases and destroys it.
#ifndef KEST_TESTS_IDLE_WORKER_H
#define KEST_TESTS_IDLE_WORKER_H

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace kest_test {

class IdleWorker {
 public:
  explicit IdleWorker(const std::function<void()>& job)
      : thread_([this, &job] {
          pthread_attr_t attr;
          void* base = nullptr;
          std::size_t size = 0;
          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &base, &size);
            pthread_attr_destroy(&attr);
          }
          job();
          std::unique_lock<std::mutex> lock(mutex_);
          base_ = base;
          size_ = size;
          ran_ = true;
          changed_.notify_all();
          changed_.wait(lock, [this] { return release_; });
        }) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ran_; });
  }
  ~IdleWorker() { release(); }
  IdleWorker(const IdleWorker&) = delete;
  IdleWorker& operator=(const IdleWorker&) = delete;

  // Wakes the thread and waits for it to end. Idempotent.
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  const void* stackBase() const { return base_; }
  std::size_t stackSize() const { return size_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ran_ = false;
  bool release_ = false;
  void* base_ = nullptr;
  std::size_t size_ = 0;
  std::thread thread_;  // last: started once the members it uses are made
};

}  // namespace kest_test

#endif  // KEST_TESTS_IDLE_WORKER_H
