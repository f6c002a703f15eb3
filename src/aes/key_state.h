// SPDX-License-Identifier: Apache-2.0
// Process-wide AES key state: the key-state lock, the dynamic key and the salt.
//
// The lock (an ACE_RW_Thread_Mutex, constructed at module load) guards the dynamic key and the
// two flags of KestAESCipher. Writers: the initialisation steps. Readers: the copy of the
// dynamic key into a caller's buffer. Nothing that runs under this lock takes another lock of
// the library. The dynamic key is never cleared while the module is loaded (it is the
// installation key while the process runs); it is kept out of core dumps and swap where the
// kernel allows (key_state.cpp) and wiped when the module is unloaded.
#ifndef KEST_AES_KEY_STATE_H
#define KEST_AES_KEY_STATE_H

#include <ace/RW_Thread_Mutex.h>

#include <string>

namespace kest {

extern ACE_RW_Thread_Mutex g_keyStateLock;  // defined in module_statics.cpp
extern const std::string g_salt;            // "vRODNalbex", defined in module_statics.cpp

// The 16 bytes of the dynamic key, in a page of their own that core dumps leave out and that is
// locked in memory when RLIMIT_MEMLOCK allows; all zero until the first load. Write only while
// holding g_keyStateLock for writing.
unsigned char* dynamicKeyStorage();

// Copies the dynamic key into key under the read lock. Returns false, leaving key untouched,
// when the lock cannot be taken.
bool copyDynamicKey(unsigned char* key);

}  // namespace kest

#endif  // KEST_AES_KEY_STATE_H
