// SPDX-License-Identifier: Apache-2.0
// Fault injection and call counting for the test build of the crypto provider
// (KEST_PROVIDER_FAULT_INJECTION). The shipped provider has none of this.
#ifndef KEST_PROVIDER_FAULTS_H
#define KEST_PROVIDER_FAULTS_H

enum KestProvOp {
  KEST_OP_INIT_LOG_LOCK,
  KEST_OP_SYM_ENCRYPT,
  KEST_OP_SYM_DECRYPT,
  KEST_OP_PBKDF,
  KEST_OP_PEM_DECODE,
  KEST_OP_PKCS8_DECRYPT,
  KEST_OP_PKCS8_EXTRACT,
  KEST_OP_KEY_OBJECT_NEW,
  KEST_OP_KEY_COPY_PUBLIC,
  KEST_OP_PUBKEY_INFO_CREATE,
  KEST_OP_PUBKEY_INFO_ENCODE,
  KEST_OP_PUBLIC_ENCRYPT,
  KEST_OP_PRIVATE_DECRYPT,
  KEST_OP_SYM_SCHEDULE,  // symScheduleKey; the scheduled block calls count as SYM_ENCRYPT / DECRYPT
  KEST_OP_CIPHER_FETCH,  // the fetch of an AES cipher by a symEncrypt / symDecrypt set-up
  KEST_OP_COUNT
};

// Makes the n-th call of op from now on fail (n >= 1); 0 disarms.
void kestProvFailNthCall(KestProvOp op, int n);
// Number of calls of op since the last reset.
long kestProvCallCount(KestProvOp op);
// Disarms every fault and zeroes every counter.
void kestProvResetFaults();

// Used by the provider itself: counts the call and says whether it must fail.
bool kestProvShouldFail(KestProvOp op);

#endif  // KEST_PROVIDER_FAULTS_H
