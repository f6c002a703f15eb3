// SPDX-License-Identifier: Apache-2.0
// KestRSAKeyStore: the one process-wide holder of the installation's RSA key pair, and the
// operations of KestRSACipher over it.
//
// Holds the public key as DER (SubjectPublicKeyInfo) and as a public-only key object, the
// private key only in its encrypted PKCS #8 form, and its password only as the cipher text
// rsakey.cfg stores. The decrypted password and private key exist only inside a call.
//
// Thread-safety: created once under m_instanceMutex; loaded under m_loadMutex (a failed load
// is retried by the next call); the key material is written once under the write lock of
// m_rwLock and read under its read lock. m_pInstance and m_bLoaded are published with release
// and read with acquire semantics. While the read lock or m_loadMutex is held, the password
// decryption takes the key-state lock; no path takes them the other way round.
// The store is never destroyed: it lives until the process ends. Fork handlers, registered
// when the store is first asked for (after the key state's), take m_instanceMutex, m_loadMutex
// and the read lock of m_rwLock before a fork and give them back after it, so that a child never
// inherits one of them held by a thread it does not have.
#ifndef KEST_RSA_RSA_KEY_STORE_H
#define KEST_RSA_RSA_KEY_STORE_H

#include <ace/RW_Thread_Mutex.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <string>

#include "foundation/crypto_provider.h"
#include "rsa_result_codes.h"

class KestRSAKeyStore {
 public:
  // The single store, created on the first call (std::bad_alloc passes to the caller when it
  // cannot be allocated); null when it does not exist yet and m_instanceMutex cannot be taken.
  // Never loads it.
  static KestRSAKeyStore* instance();

  // 0 when the key material is loaded; otherwise the result code of this call's load attempt
  // (4 when m_loadMutex cannot be taken: no load runs without it).
  int ensureLoaded();

  // The operations behind KestRSACipher; result codes from rsa_result_codes.h, as documented
  // in KestCipher.h.
  int copyPublicKey(char** key, int& length);
  int publicEncrypt(const char* in, int inLen, char** out, int& outLen);
  int privateDecrypt(const char* in, int inLen, char** out, int& outLen);
  static std::string aesEncrypt(const char* data, int dataLen, const char* key, int keyLen);
  std::string aesEncryptWithWrappedKey(const char* data, int dataLen, const char* wrappedKey,
                                       int wrappedKeyLen);
  static void releaseBuffer(const char* p);

  KestRSAKeyStore(const KestRSAKeyStore&) = delete;
  KestRSAKeyStore& operator=(const KestRSAKeyStore&) = delete;

 private:
  KestRSAKeyStore();
  ~KestRSAKeyStore() = delete;  // never destroyed
  int load();

  static void protectAcrossFork();
  static void takeLocksBeforeFork();
  static void giveLocksBackInParent();
  static void giveLocksBackInChild();

  char* m_pPublicKeyDer;
  int m_nPublicKeyDerLen;
  std::atomic<bool> m_bLoaded;
  std::string m_strKeyPassword;
  KestProvEncryptedKey* m_pEncryptedKey;
  ACE_RW_Thread_Mutex m_rwLock;
  ACE_Thread_Mutex m_loadMutex;
  KestProvKeyObject* m_pPublicKey;

  static std::atomic<KestRSAKeyStore*> m_pInstance;
  static ACE_Thread_Mutex m_instanceMutex;  // defined in module_statics.cpp
};

#endif  // KEST_RSA_RSA_KEY_STORE_H
