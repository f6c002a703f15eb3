// SPDX-License-Identifier: Apache-2.0
// The module's static objects, defined in one translation unit so that they are constructed at
// load in this order (salt, key-state lock, the RSA store's creation mutex) and destroyed in
// the reverse order at unload.
#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <string>

#include "aes/key_state.h"
#include "rsa/rsa_key_store.h"

// A constructor that throws here can only end the process at load; that is the outcome wanted.
// NOLINTBEGIN(cert-err58-cpp)
namespace kest {
const std::string g_salt("vRODNalbex");
ACE_RW_Thread_Mutex g_keyStateLock;
}  // namespace kest

ACE_Thread_Mutex KestRSAKeyStore::m_instanceMutex;
// NOLINTEND(cert-err58-cpp)
