// The dynamic key's storage and its locked copy.
#include "aes/key_state.h"

#include <ace/Guard_T.h>

#include <cstring>

namespace kest {
namespace {
unsigned char g_dynamicKey[16] = {};
}  // namespace

unsigned char* dynamicKeyStorage() {
  return g_dynamicKey;
}

bool copyDynamicKey(unsigned char* key) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(g_keyStateLock);
  if (!guard.locked()) return false;
  std::memcpy(key, g_dynamicKey, sizeof g_dynamicKey);
  return true;
}

}  // namespace kest
