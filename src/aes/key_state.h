// SPDX-License-Identifier: Apache-2.0
// Process-wide AES key state: the key-state lock, the dynamic key, the salt, and the kept key
// schedules of the two long-lived keys (the default key and the dynamic key).
//
// The lock (an ACE_RW_Thread_Mutex, constructed at module load) guards the dynamic key, its
// kept schedules and the two flags of KestAESCipher. Writers: the initialisation steps.
// Readers: the copy of the dynamic key into a caller's buffer and the use of its kept schedule.
// Nothing that runs under this lock takes another lock of the library. The dynamic key is never
// cleared while the module is loaded (it is the installation key while the process runs); it is
// kept out of core dumps and swap where the kernel allows (key_state.cpp) and wiped when the module
// is unloaded.
//
// Kept schedules live in the page after the dynamic key's, which core dumps leave out and a
// forked child gets as zeros (MADV_WIPEONFORK). Whether a schedule is built is recorded inside
// that page, so a child sees "not built" and builds its own instead of using zeros. They are
// built by the first call that needs them (the dynamic key's also at every load), and wiped with
// the page at unload.
#ifndef KEST_AES_KEY_STATE_H
#define KEST_AES_KEY_STATE_H

#include <KestCryptoProvider.h>
#include <ace/RW_Thread_Mutex.h>

#include <string>

#include "aes/block_engine.h"

namespace kest {

extern ACE_RW_Thread_Mutex g_keyStateLock;  // defined in module_statics.cpp
extern const std::string g_salt;            // "vRODNalbex", defined in module_statics.cpp

// The 16 bytes of the dynamic key, in a page of their own that core dumps leave out and that is
// locked in memory when RLIMIT_MEMLOCK allows; all zero until the first load. Write only while
// holding g_keyStateLock for writing, then call rebuildDynamicKeySchedules.
unsigned char* dynamicKeyStorage();

// Builds a new generation of the dynamic key's kept schedules from the dynamic key and retires
// the current one (wiped now if unused, else by its last use); none is kept when the provider
// builds none, or when every generation is still in use. Call only while holding
// g_keyStateLock for writing.
void rebuildDynamicKeySchedules();

// The kept schedule of the default key for direction (KEST_PROV_AES_ENCRYPT or _DECRYPT);
// defaultKey is the caller's copy of the default key, from which the first use builds it.
// Null when none is kept (no page, the provider builds none, another thread is building it
// this moment): the call then schedules the key itself. Thread-safe, takes no lock.
const KestProvAesSchedule* defaultKeySchedule(int direction, const unsigned char* defaultKey);

// Records whether this thread's last getDynamicKey took the key-state lock. When it did not,
// every DynamicKeyCopy of the thread is refused (ok() false) until its next getDynamicKey: the key
// may never have been loaded.
void noteDynamicKeyLoadLocked(bool locked);

// A copy of the dynamic key and a use of its kept schedule for one direction, taken under the
// read lock (building the kept schedules first when they are not: after a fork, or when the key
// was marked loaded without a load). The schedule is the current generation's, used in place
// with no lock held: a reload meanwhile builds a new generation and retires this one, which is
// wiped when its last use ends, so no reload changes or frees it under a transform. Not
// copyable; used by the thread that made it. Wipes: the key copy when it goes out of scope (and
// the retired generation's schedules when it is the last use).
class DynamicKeyCopy {
 public:
  explicit DynamicKeyCopy(int direction);
  ~DynamicKeyCopy();
  DynamicKeyCopy(const DynamicKeyCopy&) = delete;
  DynamicKeyCopy& operator=(const DynamicKeyCopy&) = delete;

  // False when the read lock could not be taken, or this thread's last getDynamicKey could not
  // take the write lock: there is no key to use.
  bool ok() const { return ok_; }
  // The key, with its kept schedule when there is one (else the call schedules the copy itself).
  BlockKey blockKey() const { return BlockKey{key_, 16, schedule_}; }

 private:
  unsigned char key_[16] = {};
  const KestProvAesSchedule* schedule_ = nullptr;
  void* generation_ = nullptr;  // the generation whose use this holds, or null
  bool ok_ = false;
};

// The start of the page of kept schedules, or null when none could be mapped (for tests).
const void* keptScheduleStorage();

// Makes a fork safe for the key state (once per process; later calls do nothing): fork handlers
// that take g_keyStateLock before a fork, once the page of key and schedules is made, and give
// it back after it, in the child making the lock anew and setting a schedule caught being built
// back to none. The provider's fork handlers are registered first, so that they run after these
// before the fork (the lock order: key state, then the provider). Call it before the first use
// of the key state. It waits for a fork under way in another thread: hold no lock that a
// registered fork handler takes (the first initialisation holds g_keyStateLock, whose handlers
// only this call registers).
void protectKeyStateAcrossFork();

}  // namespace kest

#endif  // KEST_AES_KEY_STATE_H
