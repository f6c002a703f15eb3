// SPDX-License-Identifier: Apache-2.0
// Memory exhaustion inside a dynamic-key load: std::bad_alloc reaches the caller, the
// key-state lock is released, and the key does not count as loaded, so the next call loads.
// This file replaces the global allocation functions with malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/installation.h"
#include "support/test_peer.h"

// SimpleIni keeps a buffer when one of its own allocations fails; that is its leak under an
// injected failure, not the library's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsimpleini.so\n";
}

namespace {
std::atomic<long> g_failIn{0};  // the n-th allocation from now throws; 0 = never
}  // namespace

void* operator new(std::size_t size) {
  if (g_failIn.load() > 0 && g_failIn.fetch_sub(1) == 1) throw std::bad_alloc();
  void* p = std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size ? size : 1);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace {

TEST(AllocationFailure, DuringLoadReleasesTheLockAndKeepsTheFlag) {
  // Each allocation step of the load in turn; the load allocates well under 40 times.
  for (long n = 1; n <= 40; ++n) {
    kest_test::RunInFreshProcess([n] {
      kest_test::TempInstallation tree;
      tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = after the failure\n");
      tree.activate();
      KestAESCipher::encrypt("warm up");  // the provider's initialisation is done
      bool threw = false;
      g_failIn = n;
      try {
        KestAESCipher::encryptEx("x");
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      g_failIn = 0;
      // An exception before the derivation ran came out of the load itself.
      if (threw && kestProvCallCount(KEST_OP_PBKDF) == 0) {
        EXPECT_FALSE(KestCipherTestPeer::isCryptoInit()) << "allocation " << n;
      }
      // The lock is free again and the next call loads the configured key.
      EXPECT_EQ(KestAESCipher::encryptEx("probe"),
                kest_test::underPassphrase("after the failure", "probe"));
    });
  }
}

}  // namespace
