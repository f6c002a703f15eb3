// SPDX-License-Identifier: Apache-2.0
// The dynamic key's storage and its locked copy.
//
// The key lives in a page of its own, mapped when first needed: marked MADV_DONTDUMP so that a
// core dump of the host leaves it out, and locked with mlock so that it is never written to swap.
// Each of those is best effort: a page that RLIMIT_MEMLOCK does not let us lock is used unlocked,
// one the kernel will not mark is still used, and when no page can be mapped at all the key
// lives in static storage. The page is wiped and unmapped when the module is unloaded.
#include "aes/key_state.h"

#include <ace/Guard_T.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "secret_wipe.h"

namespace kest {
namespace {

constexpr std::size_t kKeySize = 16;

class KeyPage {
 public:
  KeyPage() {
    const long page = sysconf(_SC_PAGESIZE);
    size_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    (void)madvise(p, size_, MADV_DONTDUMP);
    locked_ = mlock(p, size_) == 0;
    mapped_ = static_cast<unsigned char*>(p);
    key_ = mapped_;
  }
  ~KeyPage() {
    wipe(key_, kKeySize, 0);
    if (mapped_ == nullptr) return;
    if (locked_) (void)munlock(mapped_, size_);
    (void)munmap(mapped_, size_);
  }
  KeyPage(const KeyPage&) = delete;
  KeyPage& operator=(const KeyPage&) = delete;
  unsigned char* key() { return key_; }

 private:
  unsigned char fallback_[kKeySize] = {};
  unsigned char* mapped_ = nullptr;
  unsigned char* key_ = fallback_;
  std::size_t size_ = 0;
  bool locked_ = false;
};

}  // namespace

unsigned char* dynamicKeyStorage() {
  static KeyPage page;
  return page.key();
}

bool copyDynamicKey(unsigned char* key) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_keyStateLock);
  if (!guard.locked()) return false;
  std::memcpy(key, dynamicKeyStorage(), kKeySize);
  return true;
}

}  // namespace kest
