// SPDX-License-Identifier: Apache-2.0
// Creation and loading of the RSA key store.
//
// load() reads KEST_ROOT/etc/ssl/rsakey/rsakey.cfg for the password cipher text, decrypts it
// under the dynamic key, reads at most 4096 bytes of rsakey.pem (a regular file: a FIFO or a
// device in its place is refused at once), decodes and decrypts the key,
// and prepares the public key. Every provider object made by a failed attempt is released;
// the decrypted password is wiped (0xCC) on every exit, and the stack the attempt used is
// scrubbed and the vector registers cleared after it.
#include "rsa/rsa_key_store.h"

#include <KestCipher.h>
#include <KestIniReader.h>
#include <ace/Guard_T.h>
#include <ace/OS_NS_Thread.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "aes/key_state.h"
#include "foundation/installation_paths.h"
#include "foundation/register_hygiene.h"
#include "stack_scrub.h"
#include "string_wipe_guard.h"

std::atomic<KestRSAKeyStore*> KestRSAKeyStore::m_pInstance{nullptr};

namespace {
pthread_once_t g_forkHandlersOnce = PTHREAD_ONCE_INIT;
thread_local bool t_storeHeldAcrossFork = false;  // the handlers run on the forking thread

struct FileCloser {
  void operator()(std::FILE* file) const { (void)std::fclose(file); }  // read-only: nothing lost
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// rsakey.pem opened for reading as fopen's mode "r" opens it, or null. The load holds
// m_loadMutex, which every fork of the host waits for, so the open must not block: it is made
// without waiting (a FIFO with no writer, a device) and anything but a regular file is refused,
// as a file that cannot be opened. Close-on-exec keeps the descriptor out of a host's children.
// Links are followed, as an installation may use them.
FilePtr openKeyFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    (void)close(fd);
    return nullptr;
  }
  FilePtr file(fdopen(fd, "r"));
  if (!file) (void)close(fd);
  return file;
}
}  // namespace

// The key state's handlers are registered first, so that before a fork these run first: the
// store's locks, then the key-state lock, then the provider's gate, the order every call takes
// them in. Without a store only m_instanceMutex is taken: a store made meanwhile waits for it.
// The read lock of m_rwLock is enough to keep the one load's write out; in the child it is
// released and then made anew (readers on other threads are gone, and their count would keep a
// load of the child waiting), the mutexes simply released.
void KestRSAKeyStore::protectAcrossFork() {
  (void)pthread_once(&g_forkHandlersOnce, [] {
    kest::protectKeyStateAcrossFork();
    (void)pthread_atfork(takeLocksBeforeFork, giveLocksBackInParent, giveLocksBackInChild);
  });
}

void KestRSAKeyStore::takeLocksBeforeFork() {
  (void)m_instanceMutex.acquire();
  KestRSAKeyStore* store = m_pInstance.load(std::memory_order_acquire);
  t_storeHeldAcrossFork = store != nullptr;
  if (store == nullptr) return;
  (void)store->m_loadMutex.acquire();
  (void)store->m_rwLock.acquire_read();
}

void KestRSAKeyStore::giveLocksBackInParent() {
  if (t_storeHeldAcrossFork) {
    KestRSAKeyStore* store = m_pInstance.load(std::memory_order_relaxed);
    (void)store->m_rwLock.release();
    (void)store->m_loadMutex.release();
  }
  t_storeHeldAcrossFork = false;
  (void)m_instanceMutex.release();
}

void KestRSAKeyStore::giveLocksBackInChild() {
  if (t_storeHeldAcrossFork) {
    KestRSAKeyStore* store = m_pInstance.load(std::memory_order_relaxed);
    (void)store->m_rwLock.release();
    (void)ACE_OS::rwlock_init(const_cast<ACE_rwlock_t*>(&store->m_rwLock.lock()), USYNC_THREAD);
    (void)store->m_loadMutex.release();
  }
  t_storeHeldAcrossFork = false;
  (void)m_instanceMutex.release();
}

KestRSAKeyStore::KestRSAKeyStore()
    : m_pPublicKeyDer(nullptr),
      m_nPublicKeyDerLen(0),
      m_bLoaded(false),
      m_pEncryptedKey(nullptr),
      m_pPublicKey(nullptr) {}

KestRSAKeyStore* KestRSAKeyStore::instance() {
  KestRSAKeyStore* store = m_pInstance.load(std::memory_order_acquire);
  if (store != nullptr) return store;
  protectAcrossFork();
  ACE_Guard<ACE_Thread_Mutex> guard(m_instanceMutex);
  if (!guard.locked()) return nullptr;  // two unguarded creations could race
  store = m_pInstance.load(std::memory_order_relaxed);
  if (store == nullptr) {
    store = new KestRSAKeyStore();
    m_pInstance.store(store, std::memory_order_release);
  }
  return store;
}

int KestRSAKeyStore::ensureLoaded() {
  if (m_bLoaded.load(std::memory_order_acquire)) return kest::kRsaOk;
  ACE_Guard<ACE_Thread_Mutex> guard(m_loadMutex);
  if (!guard.locked()) return kest::kRsaPublicKeyUnusable;  // no load runs unguarded
  if (m_bLoaded.load(std::memory_order_acquire)) return kest::kRsaOk;
  const int result = load();
  // The load decrypted the private key: its stack and the vector registers its big-number code
  // used go, before a lazily bound call (the rest of this call's, or the host's next) saves
  // the registers on the stack again.
  kest::scrubStack();
  kest::clearVectorRegisters();
  if (result == kest::kRsaOk) m_bLoaded.store(true, std::memory_order_release);
  return result;
}

int KestRSAKeyStore::load() {
  const std::string root = kest::installationRoot();
  if (root.empty()) return kest::kRsaNoRoot;

  KestIniReader reader(kest::rsaConfigPath(root));
  if (reader.initialize(false) != 0) return kest::kRsaConfigUnusable;
  const std::string storedPassword =
      reader.getParamValue(kest::kRsaSection, kest::kPrivateKeyPasswordKey);
  if (storedPassword.empty()) return kest::kRsaConfigUnusable;

  std::string password;
  kest::StringWipeGuard wipePassword(&password);
  // A password that does not decrypt stays empty; the key then fails to decrypt below.
  (void)KestAESCipher_i::decryptEx(storedPassword, password);

  char keyText[kest::kKeyFileLimit + 1];
  std::memset(keyText, 0, sizeof keyText);
  const std::string keyPath = kest::rsaKeyPath(kest::installationRoot());
  {
    const FilePtr file = openKeyFile(keyPath);
    if (!file) return kest::kRsaKeyFileUnopenable;
    keyText[std::fread(keyText, 1, kest::kKeyFileLimit, file.get())] =
        '\0';  // the text ends where the read did
  }

  const auto* pass = reinterpret_cast<const unsigned char*>(password.c_str());
  const int passLen = static_cast<int>(password.size());
  kest::EncryptedKeyPtr encryptedKey;
  kest::PrivateKeyInfoPtr keyInfo;
  kest::KeyObjectPtr privateKey;
  kest::KeyObjectPtr publicKey;
  kest::PublicKeyInfoPtr publicKeyInfo;
  kest::PublicKeyDerPtr der;
  int derLen = 0;
  int result = kest::kRsaPrivateKeyUnusable;

  [&] {
    encryptedKey.reset(pemDecode(keyText, kest::kPemEncryptedPkcs8, pass, passLen));
    if (!encryptedKey) return;
    KestProvPrivateKeyInfo* info = nullptr;
    const int status = pkcs8DecryptKey(encryptedKey.get(), pass, passLen, &info);
    keyInfo.reset(info);
    if (status != 0) return;
    privateKey.reset(pkcs8ExtractKey(keyInfo.get()));
    if (!privateKey) return;

    result = kest::kRsaPublicKeyUnusable;
    publicKey.reset(keyObjectNew());
    if (keyObjectCopyPublic(privateKey.get(), publicKey.get()) != 0) return;
    publicKeyInfo.reset(publicKeyInfoCreate(publicKey.get()));
    if (!publicKeyInfo) return;
    der.reset(publicKeyInfoEncode(publicKeyInfo.get(), &derLen));
    if (!der) return;
    result = kest::kRsaOk;
  }();

  // Intermediate objects go first, in this order, on every path.
  keyInfo.reset();
  privateKey.reset();
  publicKeyInfo.reset();
  if (result != kest::kRsaOk) {
    encryptedKey.reset();
    publicKey.reset();
    return result;
  }

  ACE_Write_Guard<ACE_RW_Thread_Mutex> guard(m_rwLock);
  if (!guard.locked()) return kest::kRsaPublicKeyUnusable;  // objects released by their owners
  m_pPublicKeyDer = reinterpret_cast<char*>(der.release());
  m_nPublicKeyDerLen = derLen;
  m_pEncryptedKey = encryptedKey.release();
  m_strKeyPassword = storedPassword;
  m_pPublicKey = publicKey.release();
  return kest::kRsaOk;
}
