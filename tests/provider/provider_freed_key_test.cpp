// SPDX-License-Identifier: Apache-2.0
// The private key's values never reach a block OpenSSL frees uncleansed: reading the key from
// its encrypted PKCS #8 PEM (pemDecode, pkcs8DecryptKey, pkcs8ExtractKey), a private-key
// decryption and the release of every object leave no freed block that holds a 16-byte window
// of the private exponent or the primes (big-endian, as DER holds them, or in little-endian
// limbs). On a thread whose malloc arena stays idle afterwards (a pool's worker) such a block
// would reach a core dump. OpenSSL's allocator is replaced (CRYPTO_set_mem_functions, before
// OpenSSL allocates anything) by one that inspects every block it frees while armed. Positive
// control: a window in a block the test frees through OPENSSL_free is found.
#include <KestCryptoProvider.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/rsa_fixture.h"
#include "support/rsa_private_windows.h"

namespace {

std::vector<std::vector<unsigned char>> g_windows;  // set before arming, read by the hook
std::atomic<bool> g_armed{false};
std::atomic<long> g_hits{0};

void* hookMalloc(size_t n, const char* /*file*/, int /*line*/) {
  return std::malloc(n);
}
void* hookRealloc(void* p, size_t n, const char* /*file*/, int /*line*/) {
  return std::realloc(p, n);
}
void hookFree(void* p, const char* /*file*/, int /*line*/) {
  if (p != nullptr && g_armed.load()) {
    const std::size_t n = malloc_usable_size(p);
    for (const auto& w : g_windows) {
      if (memmem(p, n, w.data(), w.size()) != nullptr) ++g_hits;
    }
  }
  std::free(p);
}

// Before main, so before OpenSSL's first allocation.
const bool g_hooked = CRYPTO_set_mem_functions(hookMalloc, hookRealloc, hookFree) == 1;

using kest_test::privateWindows;

TEST(ProviderFreedKey, NoFreedBlockHoldsThePrivateValues) {
  ASSERT_TRUE(g_hooked) << "OpenSSL allocated before the hook was set";
  const kest_test::RsaMaterial& m = kest_test::rsa2048();
  g_windows = privateWindows(m.key);
  ASSERT_EQ(g_windows.size(), 31u * 2 + 15 * 4);
  const std::vector<unsigned char> plain = {'w', 'o', 'r', 'k', 'e', 'r'};
  const std::vector<unsigned char> cipher = kest_test::oaep(m.key, true, plain);
  ASSERT_EQ(cipher.size(), 256u);
  const auto* pass = reinterpret_cast<const unsigned char*>(m.password.data());
  const int passLen = static_cast<int>(m.password.size());

  // Positive control: the hook sees what OpenSSL frees.
  g_armed = true;
  void* control = OPENSSL_malloc(64);
  std::memcpy(control, g_windows[40].data(), 16);
  OPENSSL_free(control);
  g_armed = false;
  ASSERT_EQ(g_hits.exchange(0), 1) << "the hook does not see OpenSSL's frees";

  for (int round = 0; round < 2; ++round) {  // the first read, and one of a loaded key
    g_armed = true;
    KestProvEncryptedKey* encrypted =
        pemDecode(m.pem.c_str(), KEST_PROV_OBJECT_ENCRYPTED_PKCS8_PEM, pass, passLen);
    ASSERT_NE(encrypted, nullptr);
    KestProvPrivateKeyInfo* info = nullptr;
    ASSERT_EQ(pkcs8DecryptKey(encrypted, pass, passLen, &info), 0);
    KestProvKeyObject* key = pkcs8ExtractKey(info);
    ASSERT_NE(key, nullptr);
    unsigned char out[512];
    int outLen = 0;
    EXPECT_EQ(privateKeyDecrypt(key, cipher.data(), static_cast<int>(cipher.size()),
                                KEST_PROV_RSA_OAEP_SHA1, out, &outLen),
              0);
    EXPECT_EQ(std::vector<unsigned char>(out, out + outLen), plain);
    keyObjectFree(key);
    pkcs8FreeKey(info);
    pkcs8FreeEncryptedKey(encrypted);
    g_armed = false;
    EXPECT_EQ(g_hits.exchange(0), 0) << "round " << round << ": freed blocks with a window";
  }
}

}  // namespace
