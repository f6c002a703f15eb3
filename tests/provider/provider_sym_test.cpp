// SPDX-License-Identifier: Apache-2.0
// The provider's symmetric half against published vectors: NIST SP 800-38A ECB and RFC 7914
// PBKDF2-HMAC-SHA256, plus its refusals and the per-thread context cache.
#include <KestCryptoProvider.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/openssl_reference.h"

using kest_test::fromHex;
using kest_test::toHex;

namespace {

struct EcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// NIST SP 800-38A, F.1.1 (ECB-AES128), F.1.3 (ECB-AES192) and F.1.5 (ECB-AES256).
const EcbVector kNistEcb[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3AD77BB40D7A3660A89ECAF32466EF97"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "ae2d8a571e03ac9c9eb76fac45af8e51",
     "F5D3D58503B9699DE785895A96FDBAAF"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "30c81c46a35ce411e5fbc1191a0a52ef",
     "43B1CD7F598ECE23881B00E3ED030688"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "f69f2445df4f9b17ad2b417be66c3710",
     "7B0C785E27E8AD3F8223207104725DD4"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "6bc1bee22e409f96e93d7e117393172a",
     "BD334F1D6E45F25FF712A214571FA5CC"},
    {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "6bc1bee22e409f96e93d7e117393172a", "F3EED1BDB5D2A03C064B5A7E3DB181F8"},
};

TEST(ProviderSym, NistEcbVectorsBothAlgorithmIdsAndDirections) {
  for (const EcbVector& v : kNistEcb) {
    const auto key = fromHex(v.key);
    const auto plain = fromHex(v.plain);
    for (int alg : {KEST_PROV_ALG_AES_ECB_TEXT, KEST_PROV_ALG_AES_ECB}) {
      unsigned char out[33] = {};
      int outLen = 0;
      ASSERT_EQ(symEncrypt(alg, key.data(), static_cast<int>(key.size()), nullptr, 0, plain.data(),
                           16, out, &outLen),
                0);
      EXPECT_EQ(toHex(out, 16), v.cipher) << v.key;
      EXPECT_EQ(outLen, 16);
      unsigned char back[33] = {};
      ASSERT_EQ(symDecrypt(alg, key.data(), static_cast<int>(key.size()), nullptr, 0, out, 16, back,
                           &outLen),
                0);
      EXPECT_EQ(0, std::memcmp(back, plain.data(), 16));
      EXPECT_EQ(outLen, 16);
    }
  }
}

TEST(ProviderSym, RefusesBadArgumentsWithoutWriting) {
  const auto key = fromHex(kNistEcb[0].key);
  const unsigned char in[16] = {1, 2, 3};
  const unsigned char iv[16] = {};
  struct Case {
    const char* what;
    int alg, keyLen, inLen;
    const unsigned char* iv;
    int ivLen;
  } cases[] = {
      {"unknown algorithm", 0x13, 16, 16, nullptr, 0},
      {"key length 15", KEST_PROV_ALG_AES_ECB, 15, 16, nullptr, 0},
      {"key length 0", KEST_PROV_ALG_AES_ECB, 0, 16, nullptr, 0},
      {"key length 33", KEST_PROV_ALG_AES_ECB_TEXT, 33, 16, nullptr, 0},
      {"input 15 bytes", KEST_PROV_ALG_AES_ECB, 16, 15, nullptr, 0},
      {"input 32 bytes", KEST_PROV_ALG_AES_ECB, 16, 32, nullptr, 0},
      {"an IV", KEST_PROV_ALG_AES_ECB, 16, 16, iv, 16},
  };
  std::vector<unsigned char> longKey(33, 7);
  for (const Case& c : cases) {
    for (auto* fn : {symEncrypt, symDecrypt}) {
      unsigned char out[33];
      std::memset(out, 0xAB, sizeof out);
      int outLen = -5;
      EXPECT_NE(fn(c.alg, longKey.data(), c.keyLen, c.iv, c.ivLen, in, c.inLen, out, &outLen), 0)
          << c.what;
      EXPECT_EQ(out[0], 0xAB) << c.what;
      EXPECT_EQ(outLen, -5) << c.what;
    }
  }
  unsigned char out[33];
  int outLen = 0;
  EXPECT_NE(symEncrypt(KEST_PROV_ALG_AES_ECB, nullptr, 16, nullptr, 0, in, 16, out, &outLen), 0);
  EXPECT_NE(
      symEncrypt(KEST_PROV_ALG_AES_ECB, key.data(), 16, nullptr, 0, nullptr, 16, out, &outLen), 0);
  EXPECT_NE(symEncrypt(KEST_PROV_ALG_AES_ECB, key.data(), 16, nullptr, 0, in, 16, nullptr, &outLen),
            0);
}

// The per-thread context is reused per key: switching keys and directions on one thread, and
// running on many threads at once, must never use a stale key schedule.
TEST(ProviderSym, ContextCacheFollowsKeyChangesAndThreads) {
  auto check = [](int seed) {
    for (int i = 0; i < 200; ++i) {
      unsigned char key[16];
      for (int b = 0; b < 16; ++b) key[b] = static_cast<unsigned char>(seed * 31 + (i % 3) + b);
      const std::string block(16, static_cast<char>('a' + i % 26));
      unsigned char out[33] = {};
      int outLen = 0;
      ASSERT_EQ(symEncrypt(KEST_PROV_ALG_AES_ECB, key, 16, nullptr, 0,
                           reinterpret_cast<const unsigned char*>(block.data()), 16, out, &outLen),
                0);
      const auto ref = kest_test::opensslEcbEncrypt(key, 16, block);
      ASSERT_EQ(0, std::memcmp(out, ref.data(), 16));
      unsigned char back[33] = {};
      ASSERT_EQ(symDecrypt(KEST_PROV_ALG_AES_ECB, key, 16, nullptr, 0, out, 16, back, &outLen), 0);
      ASSERT_EQ(0, std::memcmp(back, block.data(), 16));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(check, t);
  for (auto& t : threads) t.join();
}

struct KdfVector {
  const char* password;
  const char* salt;
  int iterations;
  const char* key64;
};

// RFC 7914, section 11.
const KdfVector kRfc7914[] = {
    {"passwd", "salt", 1,
     "55AC046E56E3089FEC1691C22544B605F94185216DDE0465E68B9D57C20DACBC49CA9CCCF179B645991664B39D77E"
     "F317C71B845B1E30BD509112041D3A19783"},
    {"Password", "NaCl", 80000,
     "4DDCD8F60B98BE21830CEE5EF22701F9641A4418D04C0414AEFF08876B34AB56A1D425A1225833549ADB841B51C9B"
     "3176A272BDEBBA1D078478F62B397F33C8D"},
};

TEST(ProviderPbkdf, Rfc7914Vectors) {
  for (const KdfVector& v : kRfc7914) {
    std::array<unsigned char, 64> out{};
    ASSERT_EQ(pbkdfDeriveKey(47, 1, reinterpret_cast<const unsigned char*>(v.password),
                             static_cast<int>(std::strlen(v.password)),
                             reinterpret_cast<const unsigned char*>(v.salt),
                             static_cast<int>(std::strlen(v.salt)), v.iterations, 64, out.data()),
              0);
    EXPECT_EQ(toHex(out.data(), out.size()), v.key64);
    // The library derives 16 bytes: the prefix of the same stream.
    std::array<unsigned char, 16> shortKey{};
    ASSERT_EQ(
        pbkdfDeriveKey(47, 1, reinterpret_cast<const unsigned char*>(v.password),
                       static_cast<int>(std::strlen(v.password)),
                       reinterpret_cast<const unsigned char*>(v.salt),
                       static_cast<int>(std::strlen(v.salt)), v.iterations, 16, shortKey.data()),
        0);
    EXPECT_EQ(toHex(shortKey.data(), 16), std::string(v.key64).substr(0, 32));
  }
}

TEST(ProviderPbkdf, RefusesOtherSchemesAndBadArguments) {
  const unsigned char pw[] = "pw";
  const unsigned char salt[] = "vRODNalbex";
  unsigned char out[16];
  struct Case {
    const char* what;
    int scheme, prf, iterations, keyLen;
    const unsigned char* password;
  } cases[] = {
      {"scheme 46", 46, 1, 2048, 16, pw},          {"function 2", 47, 2, 2048, 16, pw},
      {"no iterations", 47, 1, 0, 16, pw},         {"no key", 47, 1, 2048, 0, pw},
      {"null password", 47, 1, 2048, 16, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_NE(pbkdfDeriveKey(c.scheme, c.prf, c.password, 2, salt, 10, c.iterations, c.keyLen, out),
              0)
        << c.what;
  }
}

TEST(ProviderFaults, NthCallFailsOnceAndCountsCalls) {
  kestProvResetFaults();
  const auto key = fromHex(kNistEcb[0].key);
  const unsigned char in[16] = {};
  unsigned char out[33];
  int outLen = 0;
  kestProvFailNthCall(KEST_OP_SYM_ENCRYPT, 3);
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) {
    results.push_back(
        symEncrypt(KEST_PROV_ALG_AES_ECB, key.data(), 16, nullptr, 0, in, 16, out, &outLen));
  }
  EXPECT_EQ(results, (std::vector<int>{0, 0, 1, 0}));
  EXPECT_EQ(kestProvCallCount(KEST_OP_SYM_ENCRYPT), 4);
  providerInitLogLock();
  EXPECT_EQ(kestProvCallCount(KEST_OP_INIT_LOG_LOCK), 1);
}

}  // namespace
