// SPDX-License-Identifier: Apache-2.0
// The dynamic key's storage, the kept schedules of the long-lived keys, and their locked copy.
//
// Two pages, mapped together when first needed. The first holds the dynamic key; the second the
// kept schedules (encryption and decryption) of the default key and the generations of the
// dynamic key's (one per load; a transform runs on the one it took under the read lock, which a
// later load retires and the transform's end or the load wipes once no transform uses it). Both are
// marked MADV_DONTDUMP, so that a core dump of the host leaves them out, and locked with mlock,
// so that they are never written to swap; the second is also marked MADV_WIPEONFORK, so that a
// forked child inherits no schedule: its copy reads as zeros, and the state word of each pair of
// schedules, which lives in that page, then reads "none" and the child builds its own. (The
// dynamic key itself stays inherited: a child keeps the loaded key, as the flag that says it is
// loaded is inherited too.) Each step is best effort: pages that RLIMIT_MEMLOCK does not let us
// lock are used unlocked, a mark the kernel refuses is skipped, and when nothing can be mapped the
// key lives in static storage and no schedule is kept (every call schedules its key itself). Both
// pages are wiped and unmapped when the module is unloaded.
#include "aes/key_state.h"

#include <ace/Guard_T.h>
#include <ace/OS_NS_Thread.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "secret_wipe.h"

namespace kest {
namespace {

constexpr std::size_t kKeySize = 16;

// A long-lived key's two schedules and whether they are built. Zero bytes are a valid "none":
// that is what a forked child reads.
struct KeptSchedules {
  static constexpr std::uint32_t kNone = 0;
  static constexpr std::uint32_t kBuilding = 1;
  static constexpr std::uint32_t kBuilt = 2;

  std::atomic<std::uint32_t> state{kNone};
  KestProvAesSchedule direction[2] = {};  // [KEST_PROV_AES_DECRYPT], [KEST_PROV_AES_ENCRYPT]

  // Builds both schedules of key; the caller owns the state word (kBuilding, or the write lock).
  bool build(const unsigned char* key) {
    if (symScheduleKey(KEST_PROV_AES_ENCRYPT, key, kKeySize, &direction[KEST_PROV_AES_ENCRYPT]) !=
            0 ||
        symScheduleKey(KEST_PROV_AES_DECRYPT, key, kKeySize, &direction[KEST_PROV_AES_DECRYPT]) !=
            0) {
      wipe(direction, sizeof direction, 0);
      return false;
    }
    return true;
  }

  // In a forked child: the thread that was building the schedules is gone, and they are none.
  void forgetBuilderAfterFork() {
    if (state.load(std::memory_order_relaxed) == kBuilding) {
      state.store(kNone, std::memory_order_relaxed);
    }
  }

  // True when the schedules are built, building them from key first when no one has: the
  // first caller to claim the state word builds, others meanwhile get false.
  bool builtOrBuild(const unsigned char* key) {
    std::uint32_t seen = state.load(std::memory_order_acquire);
    if (seen == kBuilt) return true;
    if (seen != kNone ||
        !state.compare_exchange_strong(seen, kBuilding, std::memory_order_acquire)) {
      return false;
    }
    const bool built = build(key);
    state.store(built ? kBuilt : kNone, std::memory_order_release);
    return built;
  }
};

// A generation of the dynamic key's kept schedules: built at a load, used by transforms with no
// lock held, and wiped when a later load has replaced it and its last user has left. The users
// word counts the transforms running on it; kRetired marks it replaced. Whoever takes the word
// to exactly kRetired (the load that retires it unused, or its last user) wipes the schedules
// and then frees the generation (word 0), so a load never reuses one that is in use or being
// wiped. All zero is a free, unbuilt generation: what a forked child reads.
struct Generation {
  static constexpr std::uint32_t kRetired = 0x80000000U;

  KeptSchedules kept;
  std::atomic<std::uint32_t> users{0};

  void wipeAndFree() {
    wipe(kept.direction, sizeof kept.direction, 0);
    kept.state.store(KeptSchedules::kNone, std::memory_order_relaxed);
    users.store(0, std::memory_order_release);
  }
  // By a transform that took a use under the read lock.
  void leave() {
    if (users.fetch_sub(1, std::memory_order_acq_rel) - 1 == kRetired) wipeAndFree();
  }
  // By a load, under the write lock: no transform takes a new use meanwhile.
  void retire() {
    if (users.fetch_or(kRetired, std::memory_order_acq_rel) == 0) wipeAndFree();
  }
  bool isFree() const {
    return users.load(std::memory_order_acquire) == 0 &&
           kept.state.load(std::memory_order_acquire) == KeptSchedules::kNone;
  }
};

constexpr std::uint32_t kGenerations = 4;

struct SchedulePage {
  KeptSchedules defaultKey;
  Generation dynamicKey[kGenerations];
  // The generation of the loaded key; kGenerations: none (every one was still in use at the
  // load, so transforms schedule the key themselves until the next load). Written under the
  // write lock, read under the read lock.
  std::atomic<std::uint32_t> current{0};
};

class KeyPage {
 public:
  KeyPage() {
    const long page = sysconf(_SC_PAGESIZE);
    size_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
    if (sizeof(SchedulePage) > size_) return;
    void* p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    mapped_ = static_cast<unsigned char*>(p);
    (void)madvise(mapped_, 2 * size_, MADV_DONTDUMP);
    (void)madvise(mapped_ + size_, size_, MADV_WIPEONFORK);
    locked_ = mlock(mapped_, 2 * size_) == 0;
    key_ = mapped_;
    schedules_ = new (mapped_ + size_) SchedulePage();
  }
  ~KeyPage() {
    wipe(key_, kKeySize, 0);
    if (mapped_ == nullptr) return;
    schedules_->~SchedulePage();
    wipe(mapped_, 2 * size_, 0);
    if (locked_) (void)munlock(mapped_, 2 * size_);
    (void)munmap(mapped_, 2 * size_);
  }
  KeyPage(const KeyPage&) = delete;
  KeyPage& operator=(const KeyPage&) = delete;
  unsigned char* key() { return key_; }
  SchedulePage* schedules() { return schedules_; }

 private:
  unsigned char fallback_[kKeySize] = {};
  unsigned char* mapped_ = nullptr;
  unsigned char* key_ = fallback_;
  SchedulePage* schedules_ = nullptr;
  std::size_t size_ = 0;
  bool locked_ = false;
};

KeyPage& keyPage() {
  static KeyPage page;
  return page;
}

}  // namespace

unsigned char* dynamicKeyStorage() {
  return keyPage().key();
}

void rebuildDynamicKeySchedules() {
  SchedulePage* page = keyPage().schedules();
  if (page == nullptr) return;
  const std::uint32_t old = page->current.load(std::memory_order_relaxed);
  std::uint32_t next = kGenerations;
  for (std::uint32_t i = 0; i < kGenerations && next == kGenerations; ++i) {
    if (i != old && page->dynamicKey[i].isFree()) next = i;
  }
  if (old < kGenerations) page->dynamicKey[old].retire();
  if (next < kGenerations) {
    KeptSchedules& kept = page->dynamicKey[next].kept;
    const bool built = kept.build(keyPage().key());
    kept.state.store(built ? KeptSchedules::kBuilt : KeptSchedules::kNone,
                     std::memory_order_release);
  }
  page->current.store(next, std::memory_order_relaxed);
}

const KestProvAesSchedule* defaultKeySchedule(int direction, const unsigned char* defaultKey) {
  SchedulePage* page = keyPage().schedules();
  if (page == nullptr || !page->defaultKey.builtOrBuild(defaultKey)) return nullptr;
  return &page->defaultKey.direction[direction];
}

namespace {
// Read and written on every dynamic-key call: in the static TLS block (one byte of the room the
// C library keeps for libraries loaded later too), so that an access is one load or store, not a
// call of __tls_get_addr.
__attribute__((tls_model("initial-exec"))) thread_local bool t_dynamicKeyLoadUnlocked = false;
}  // namespace

void noteDynamicKeyLoadLocked(bool locked) {
  t_dynamicKeyLoadUnlocked = !locked;
}

DynamicKeyCopy::DynamicKeyCopy(int direction) {
  if (t_dynamicKeyLoadUnlocked) return;
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_keyStateLock);
  if (!guard.locked()) return;
  KeyPage& page = keyPage();
  std::memcpy(key_, page.key(), kKeySize);
  ok_ = true;
  SchedulePage* schedules = page.schedules();
  if (schedules == nullptr) return;
  const std::uint32_t current = schedules->current.load(std::memory_order_relaxed);
  if (current >= kGenerations) return;
  Generation& generation = schedules->dynamicKey[current];
  if (!generation.kept.builtOrBuild(page.key())) return;
  generation.users.fetch_add(1, std::memory_order_acq_rel);
  generation_ = &generation;
  schedule_ = &generation.kept.direction[direction];
}

DynamicKeyCopy::~DynamicKeyCopy() {
  if (generation_ != nullptr) static_cast<Generation*>(generation_)->leave();
  wipe(key_, sizeof key_, 0);
}

const void* keptScheduleStorage() {
  return keyPage().schedules();
}

namespace {

// The fork handlers. Taken shared: that keeps out every writer (a load, a flag change) and so
// leaves the key and the flags whole; readers in flight hold nothing a child needs. The page is
// made first, so that no construction of it is under way across the fork.
// The handlers of one fork run on the forking thread; two threads may fork at once.
thread_local bool t_heldAcrossFork = false;

void takeKeyStateBeforeFork() {
  (void)keyPage();
  t_heldAcrossFork = g_keyStateLock.acquire_read() == 0;
}

void giveKeyStateBackInParent() {
  if (t_heldAcrossFork) (void)g_keyStateLock.release();
  t_heldAcrossFork = false;
}

// Released, then made anew: readers that were on other threads are gone, and their count would
// keep every writer of the child waiting.
void giveKeyStateBackInChild() {
  if (t_heldAcrossFork) (void)g_keyStateLock.release();
  t_heldAcrossFork = false;
  (void)ACE_OS::rwlock_init(const_cast<ACE_rwlock_t*>(&g_keyStateLock.lock()), USYNC_THREAD);
  SchedulePage* page = keyPage().schedules();
  if (page == nullptr) return;
  page->defaultKey.forgetBuilderAfterFork();
  for (Generation& generation : page->dynamicKey) generation.kept.forgetBuilderAfterFork();
}

void registerKeyStateForkHandlers() {
  providerProtectAcrossFork();
  (void)pthread_atfork(takeKeyStateBeforeFork, giveKeyStateBackInParent, giveKeyStateBackInChild);
}

pthread_once_t g_forkHandlersOnce = PTHREAD_ONCE_INIT;

}  // namespace

void protectKeyStateAcrossFork() {
  (void)pthread_once(&g_forkHandlersOnce, registerKeyStateForkHandlers);
}

}  // namespace kest
