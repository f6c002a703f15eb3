// SPDX-License-Identifier: Apache-2.0
// Key management of KestAESCipher: the provider's one-time initialisation, the dynamic key
// (loaded once from crypto.cfg under the key-state lock, with the default key as fallback, its
// kept schedules built again at each load),
// passphrase-derived keys, and the reload flag.
//
// Thread-safety: every step that reads or writes the flags or the dynamic key holds the
// key-state lock for writing through a scope guard. When the lock cannot be taken, the step
// changes nothing; for getDynamicKey the calling thread's next DynamicKeyCopy then fails, so
// the dynamic-key operation returns its failure result. The first initialisation (and
// setCryptoBoolean) registers the key state's fork handlers, so a fork never leaves a child with
// the lock held. Wipes: the passphrase read from the configuration and every derived key array
// before release.
#include <KestCipher.h>
#include <KestIniReader.h>
#include <ace/Guard_T.h>

#include <cstring>

#include "aes/default_key.h"
#include "aes/key_state.h"
#include "foundation/crypto_provider.h"
#include "foundation/installation_paths.h"
#include "secret_array.h"
#include "string_wipe_guard.h"

bool KestAESCipher::m_bIsCryptoInit = false;
bool KestAESCipher::m_bSECLogLock = false;

namespace {

using WriteGuard = ACE_Write_Guard<ACE_RW_Thread_Mutex>;

int deriveKey(const unsigned char* passphrase, int length, unsigned char* key) {
  return pbkdfDeriveKey(kest::kPbkdfScheme, kest::kPbkdfPrf, passphrase, length,
                        reinterpret_cast<const unsigned char*>(kest::g_salt.data()),
                        static_cast<int>(kest::g_salt.size()), kest::kPbkdfIterations,
                        kest::kAesKeyLength, key);
}

}  // namespace

void KestAESCipher::initSECLogLock() {
  WriteGuard guard(kest::g_keyStateLock);
  if (!guard.locked()) return;
  if (!m_bSECLogLock) {
    // Registered under the lock, before anything else is: no fork handler that takes this lock
    // exists yet, so a fork under way in another thread cannot wait for it.
    kest::protectKeyStateAcrossFork();
    providerInitLogLock();
    m_bSECLogLock = true;
  }
}

void KestAESCipher::getDynamicKey() {
  WriteGuard guard(kest::g_keyStateLock);
  // Without the lock nothing says the key was ever loaded: this thread's next copy of the
  // dynamic key is refused, so that no call encrypts under storage never written.
  kest::noteDynamicKeyLoadLocked(guard.locked());
  if (!guard.locked() || m_bIsCryptoInit) return;

  std::string passphrase;
  kest::StringWipeGuard wipePassphrase(&passphrase);
  unsigned char* dynamicKey = kest::dynamicKeyStorage();
  if (getCipherPassPhrase(passphrase) != 0) {
    kest::buildDefaultKey(dynamicKey);
  } else {
    kest::WipedArray<const unsigned char> derived(generateDynamicKeyFromPassphrase(passphrase),
                                                  kest::KeyBuffer::kSize);
    std::memcpy(dynamicKey, derived.get(), kest::KeyBuffer::kSize);
  }
  kest::rebuildDynamicKeySchedules();
  m_bIsCryptoInit = true;
}

int KestAESCipher::getCipherPassPhrase(std::string& passphrase) {
  const std::string root = kest::installationRoot();
  if (root.empty()) return -1;

  KestIniReader reader(kest::cryptoConfigPath(root));
  if (reader.initialize(false) != 0) return -1;

  const std::string encrypted =
      reader.getParamValue(kest::kCryptoSection, kest::kEncryptedPassphraseKey);
  if (encrypted.empty()) {
    passphrase = reader.getParamValue(kest::kCryptoSection, kest::kPlainPassphraseKey);
  } else {
    kest::KeyBuffer defaultKey;
    kest::buildDefaultKey(defaultKey.data());
    passphrase = decryptInternal(encrypted, defaultKey.data());
  }
  if (passphrase.empty() || passphrase == kest::kDefaultPassphrase) return -1;
  return 0;
}

const unsigned char* KestAESCipher::generateDynamicKeyFromPassphrase(
    const std::string& passphrase) {
  unsigned char* key = new unsigned char[kest::KeyBuffer::kSize]();
  if (passphrase == kest::kDefaultPassphrase) {
    kest::buildDefaultKey(key);
    return key;
  }
  if (deriveKey(reinterpret_cast<const unsigned char*>(passphrase.data()),
                static_cast<int>(passphrase.size()), key) != 0) {
    kest::buildDefaultKey(key);
  }
  return key;
}

int KestAESCipher::generateKey(const unsigned char* passphrase, int length, unsigned char*& key,
                               int& keyLength) {
  key = new unsigned char[kest::KeyBuffer::kSize];
  std::memset(key, 0, kest::KeyBuffer::kSize);
  keyLength = kest::KeyBuffer::kSize;
  if (passphrase == nullptr) {
    kest::buildDefaultKey(key);
    return 0;
  }
  const char* text = reinterpret_cast<const char*>(passphrase);
  if (text[0] == '\0' || length == 0 ||
      (length == 7 && std::strcmp(text, kest::kDefaultPassphrase) == 0)) {
    kest::buildDefaultKey(key);
    return 0;
  }
  return deriveKey(passphrase, length, key);
}

void KestAESCipher::setCryptoBoolean(bool value) {
  kest::protectKeyStateAcrossFork();  // a host's first call may be this one
  WriteGuard guard(kest::g_keyStateLock);
  if (!guard.locked()) return;
  m_bIsCryptoInit = value;
}
