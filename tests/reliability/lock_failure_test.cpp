// SPDX-License-Identifier: Apache-2.0
// Every lock the library takes, failed: the binary interposes pthread_rwlock_wrlock and
// pthread_mutex_lock (the calls under ACE's guards) and fails the acquisitions a test arms on
// its own thread. A dynamic-key operation whose first load cannot take the key-state lock
// returns its failure result instead of working under the never-written key; the RSA store is
// neither created nor loaded without its locks, and a load that cannot store its result frees
// what it made. Each case runs in a fresh process: the loads happen once per process.
#include <KestCipher.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "aes/key_state.h"
#include "rsa/rsa_key_store.h"
#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"

namespace {

// What this thread's next acquisitions do. Plain thread-local data: the interposed calls run
// before any constructor of the thread could.
struct ArmedLocks {
  const void* writeLo;  // write locks of a lock in [writeLo, writeHi) fail
  const void* writeHi;
  const void* mutexLo;  // mutex locks in [mutexLo, mutexHi) fail
  const void* mutexHi;
  int mutexCountdown;  // > 0: the mutex lock this many calls from now fails
};
thread_local ArmedLocks t_armed = {};

bool within(const void* p, const void* lo, const void* hi) {
  return lo != nullptr && p >= lo && p < hi;
}

template <typename Fn>
Fn realCall(std::atomic<Fn>& cache, const char* name) {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

using LockFn = int (*)(void*);
std::atomic<LockFn> g_realWrlock{nullptr};
std::atomic<LockFn> g_realMutexLock{nullptr};

// Live OpenSSL allocations, counted through OpenSSL's allocation hooks (set before any).
std::atomic<long> g_liveOpenSsl{0};
void* countedMalloc(size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p != nullptr) g_liveOpenSsl.fetch_add(1);
  return p;
}
void* countedRealloc(void* p, size_t n, const char*, int) {
  if (p == nullptr) return countedMalloc(n, nullptr, 0);
  if (n == 0) {
    std::free(p);
    g_liveOpenSsl.fetch_sub(1);
    return nullptr;
  }
  return std::realloc(p, n);
}
void countedFree(void* p, const char*, int) {
  if (p != nullptr) g_liveOpenSsl.fetch_sub(1);
  std::free(p);
}
const bool g_countingOpenSsl =
    CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

}  // namespace

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  if (within(lock, t_armed.writeLo, t_armed.writeHi)) return EDEADLK;
  return realCall(g_realWrlock, "pthread_rwlock_wrlock")(lock);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (t_armed.mutexCountdown > 0 && --t_armed.mutexCountdown == 0) return EINVAL;
  if (within(mutex, t_armed.mutexLo, t_armed.mutexHi)) return EINVAL;
  return realCall(g_realMutexLock, "pthread_mutex_lock")(mutex);
}

namespace {

using kest_test::RunInFreshProcess;
using kest_test::TempInstallation;

const void* keyStateLock() {
  return &kest::g_keyStateLock.lock();
}

// Runs body in a fresh process with an installation whose dynamic key is the passphrase's.
void withInstallation(const std::function<void()>& body) {
  const auto& material = kest_test::rsa2048();
  RunInFreshProcess([&] {
    TempInstallation tree;
    kest_test::writeRsaInstallation(tree, material);
    tree.activate();
    body();
  });
}

// One dynamic-key operation: its result as text ("" for the failure result), given a cipher
// text under the key to decrypt and the plaintext to encrypt.
struct DynamicKeyCase {
  const char* name;
  std::function<std::string(const std::string& plain, const std::string& cipherText)> run;
};

const std::string kProbe = "probe secret";

const DynamicKeyCase kDynamicKeyCases[] = {
    {"encryptEx(string)",
     [](const std::string& p, const std::string&) { return KestAESCipher::encryptEx(p); }},
    {"encryptEx(string, vector&)",
     [](const std::string& p, const std::string&) {
       std::vector<char> v(3, 'x');
       KestAESCipher::encryptEx(p, v);
       return v.empty() ? std::string() : KestAESCipher::convertVct2String(v);
     }},
    {"decryptEx(string)",
     [](const std::string&, const std::string& t) { return KestAESCipher::decryptEx(t); }},
    {"decryptEx(vector)",
     [](const std::string&, const std::string& t) {
       std::vector<char> v;
       if (KestAESCipher::convertString2Vct(t, v) != 1) return std::string("not converted");
       return KestAESCipher::decryptEx(v);
     }},
    {"KestAESCipher_i::decryptEx",
     [](const std::string&, const std::string& t) {
       std::string plain = "untouched";
       if (KestAESCipher_i::decryptEx(t, plain) != 0) return std::string();
       return plain;
     }},
};

TEST(LockFailure, FirstDynamicKeyLoadWithoutTheWriteLockFailsTheCall) {
  for (const DynamicKeyCase& c : kDynamicKeyCases) {
    SCOPED_TRACE(c.name);
    withInstallation([&] {
      const bool encrypts = std::string(c.name).find("encrypt") != std::string::npos;
      t_armed.writeLo = keyStateLock();
      t_armed.writeHi = static_cast<const char*>(keyStateLock()) + 1;
      const std::string failed = c.run(kProbe, kest_test::underZeroKey(kProbe));
      t_armed = {};
      EXPECT_EQ(failed, "") << "a key that was never loaded was used";

      // The next call takes the lock, loads, and works under the installation's key.
      const std::string underKey =
          kest_test::underPassphrase(kest_test::kInstallationPassphrase, kProbe);
      EXPECT_EQ(c.run(kProbe, underKey), encrypts ? underKey : kProbe);
    });
  }
}

TEST(LockFailure, RsaStoreIsNotCreatedWithoutItsMutex) {
  withInstallation([] {
    t_armed.mutexCountdown = 1;  // the store's creation lock is the call's first mutex
    EXPECT_EQ(KestRSAKeyStore::instance(), nullptr);
    t_armed.mutexCountdown = 1;
    char* key = nullptr;
    int length = 0;
    EXPECT_EQ(KestRSACipher::getRSAPublicKey(&key, length), 4);
    t_armed = {};
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, length), 0);
    KestRSACipher::freeRSAPublicKey(key);
  });
}

// The store's own locks lie inside the store object.
void armStoreLocks(bool write) {
  const char* store = reinterpret_cast<const char*>(KestRSAKeyStore::instance());
  ASSERT_NE(store, nullptr);
  (write ? t_armed.writeLo : t_armed.mutexLo) = store;
  (write ? t_armed.writeHi : t_armed.mutexHi) = store + sizeof(KestRSAKeyStore);
}

TEST(LockFailure, RsaLoadDoesNotRunWithoutItsMutex) {
  withInstallation([] {
    armStoreLocks(false);
    char* key = nullptr;
    int length = 0;
    EXPECT_EQ(KestRSACipher::getRSAPublicKey(&key, length), 4);
    t_armed = {};
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, length), 0) << "the next call loads";
    KestRSACipher::freeRSAPublicKey(key);
  });
}

TEST(LockFailure, RsaLoadThatCannotStoreFreesThePublicKeyEncoding) {
  ASSERT_TRUE(g_countingOpenSsl) << "OpenSSL allocated before the hooks were set";
  withInstallation([] {
    armStoreLocks(true);
    char* key = nullptr;
    int length = 0;
    // The first attempt fills OpenSSL's caches; a later one must leave nothing behind.
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, length), 4);
    const long before = g_liveOpenSsl.load();
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, length), 4);
    EXPECT_EQ(g_liveOpenSsl.load(), before) << "a failed attempt kept OpenSSL memory";
    t_armed = {};
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, length), 0);
    KestRSACipher::freeRSAPublicKey(key);
  });
}

}  // namespace
