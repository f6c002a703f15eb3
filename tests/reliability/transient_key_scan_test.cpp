// SPDX-License-Identifier: Apache-2.0
// No transient key is left behind by a public call: after the call returns (and the caller has
// wiped what it owns), this process's writable memory holds no copy of a caller's key
// (encryptWithKey_128, decryptWithKey_128, encryptAES of every key length), a passphrase-derived
// key (the passphrase overloads, generateKey), or a key unwrapped by encryptAESWithPubKey and
// decryptWithRSAPrivateKey; nor does a thread that ended or a child forked beside an idle
// worker. Keys are held masked (support/memory_scan.h); the values the scan looks for are made
// in a forked child and sent back masked, so no ancestor of the scanning process ever held them
// in the clear. Positive control: a key the test keeps on the heap is found.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_process.h"
#include "support/memory_scan.h"
#include "support/rsa_fixture.h"

using kest_test::countInForkedChild;
using kest_test::countInProcessMemory;
using kest_test::MaskedSecret;

namespace {

const std::string kPlain = "a plaintext of two blocks, no more";

// n bytes that `make` writes in a forked child, sent back masked through a pipe.
MaskedSecret madeInChild(std::size_t n, const std::function<void(unsigned char*)>& make) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return MaskedSecret();
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<unsigned char> bytes(n);
    make(bytes.data());
    for (unsigned char& b : bytes) b ^= MaskedSecret::kMask;
    const bool ok = write(fds[1], bytes.data(), n) == static_cast<ssize_t>(n);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::vector<unsigned char> masked(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fds[0], masked.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, n) << "the child did not send the secret";
  return MaskedSecret::fromMaskedBytes(std::move(masked));
}

// The key the library derives from passphrase (PBKDF2-HMAC-SHA-256, the library's salt).
MaskedSecret derivedKey(const std::string& passphrase) {
  return madeInChild(16, [&](unsigned char* out) {
    static const char kSalt[] = "vRODNalbex";
    PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                      reinterpret_cast<const unsigned char*>(kSalt), 10, 2048, EVP_sha256(), 16,
                      out);
  });
}

// key under the public key of rsa2048(), RSA-OAEP as the library expects.
std::vector<unsigned char> wrapped(const MaskedSecret& key) {
  const MaskedSecret w = madeInChild(256, [&](unsigned char* out) {
    std::vector<unsigned char> plain(key.size());
    key.unmaskInto(plain.data());
    const std::vector<unsigned char> c = kest_test::oaep(kest_test::rsa2048().key, true, plain);
    if (c.size() == 256) std::memcpy(out, c.data(), 256);
  });
  std::vector<unsigned char> bytes(w.size());
  w.unmaskInto(bytes.data());  // cipher text, not secret
  return bytes;
}

// Runs use(plainKey) with the key unmasked into a buffer that is wiped afterwards.
void withKey(const MaskedSecret& key, const std::function<void(const char*)>& use) {
  unsigned char plain[32];
  key.unmaskInto(plain);
  use(reinterpret_cast<const char*>(plain));
  kest_test::wipeTestBuffer(plain, sizeof plain);
}

void roundTripWithKey128(const char* key) {
  char* text = nullptr;
  int len = static_cast<int>(kPlain.size());
  ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(key, kPlain.data(), &text, len), 0);
  char* back = nullptr;
  ASSERT_EQ(KestAESCipher_i::decryptWithKey_128(key, text, &back, len), 0);
  EXPECT_EQ(std::string(back), kPlain);
  KestAESCipher_i::freeText(text);
  KestAESCipher_i::freeText(back);
}

struct Path {
  const char* name;
  MaskedSecret key;  // the transient key the call uses
  std::function<void()> run;
};

TEST(TransientKeyScan, AKeyTheCallerKeepsIsFound) {
  const MaskedSecret key = MaskedSecret::pattern(100, 16);
  std::vector<unsigned char> kept(16);
  key.unmaskInto(kept.data());
  EXPECT_GE(countInProcessMemory(key), 1);
  kest_test::wipeTestBuffer(kept.data(), kept.size());
  EXPECT_EQ(countInProcessMemory(key), 0);
}

TEST(TransientKeyScan, AesPathsLeaveNoKey) {
  kest_test::RunInFreshProcess([] {
    kest_test::clearRoot();
    const std::string passphrases[] = {"caller passphrase: text", "caller passphrase: vector",
                                       "generateKey's passphrase"};
    std::vector<Path> paths;
    {
      const MaskedSecret key = MaskedSecret::pattern(101, 16);
      paths.push_back({"encryptWithKey_128 / decryptWithKey_128", key,
                       [key] { withKey(key, roundTripWithKey128); }});
    }
    paths.push_back({"encryptEx / decryptEx (text, passphrase)", derivedKey(passphrases[0]), [&] {
                       const std::string& p = passphrases[0];
                       EXPECT_EQ(
                           KestAESCipher::decryptEx(KestAESCipher::encryptEx(kPlain, p, 0), p, 0),
                           kPlain);
                     }});
    paths.push_back({"encryptEx / decryptEx (vector, passphrase)", derivedKey(passphrases[1]), [&] {
                       const std::string& p = passphrases[1];
                       std::vector<char> v;
                       KestAESCipher::encryptEx(kPlain, v, p, 0);
                       EXPECT_EQ(KestAESCipher::decryptEx(v, p, 0), kPlain);
                     }});
    paths.push_back(
        {"generateKey, the caller wiping its key", derivedKey(passphrases[2]), [&] {
           const std::string& p = passphrases[2];
           unsigned char* key = nullptr;
           int keyLength = 0;
           ASSERT_EQ(KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(p.data()),
                                                static_cast<int>(p.size()), key, keyLength),
                     0);
           roundTripWithKey128(reinterpret_cast<const char*>(key));
           kest_test::wipeTestBuffer(key, static_cast<std::size_t>(keyLength));
           delete[] key;
         }});
    for (const std::size_t length : {16u, 24u, 32u}) {
      const MaskedSecret key =
          MaskedSecret::pattern(110 + static_cast<std::uint32_t>(length), length);
      paths.push_back({"encryptAES", key, [key, length] {
                         withKey(key, [&](const char* k) {
                           EXPECT_FALSE(KestRSACipher::encryptAES(kPlain.data(),
                                                                  static_cast<int>(kPlain.size()),
                                                                  k, static_cast<int>(length))
                                            .empty());
                         });
                       }});
    }
    // Each call runs on a thread of its own that has ended before the scan: the scan's own
    // stack then overwrites nothing the call left on its stack.
    for (const Path& p : paths) {
      ASSERT_EQ(countInProcessMemory(p.key), 0) << p.name << ": before the call";
      std::thread(p.run).join();
      EXPECT_EQ(countInProcessMemory(p.key), 0) << p.name << " (key length " << p.key.size() << ")";
    }
  });
}

TEST(TransientKeyScan, UnwrappedKeysLeaveNoCopy) {
  const kest_test::RsaMaterial& rsa = kest_test::rsa2048();
  kest_test::RunInFreshProcess([&] {
    kest_test::TempInstallation tree;
    kest_test::writeRsaInstallation(tree, rsa);
    tree.activate();
    const MaskedSecret aesKey = MaskedSecret::pattern(120, 16);
    const MaskedSecret rsaPlain = MaskedSecret::pattern(121, 16);
    const std::vector<unsigned char> wrappedAes = wrapped(aesKey);
    const std::vector<unsigned char> wrappedPlain = wrapped(rsaPlain);
    ASSERT_EQ(wrappedAes.size(), 256u);
    ASSERT_EQ(wrappedPlain.size(), 256u);

    // On threads of their own, as in AesPathsLeaveNoKey.
    std::thread([&] {
      EXPECT_FALSE(
          KestRSACipher::encryptAESWithPubKey(kPlain.data(), static_cast<int>(kPlain.size()),
                                              reinterpret_cast<const char*>(wrappedAes.data()),
                                              static_cast<int>(wrappedAes.size()))
              .empty());
    }).join();
    EXPECT_EQ(countInProcessMemory(aesKey), 0) << "encryptAESWithPubKey";

    std::thread([&] {
      char* out = nullptr;
      int outLen = 0;
      ASSERT_EQ(KestRSACipher::decryptWithRSAPrivateKey(
                    reinterpret_cast<const char*>(wrappedPlain.data()),
                    static_cast<int>(wrappedPlain.size()), &out, outLen),
                0);
      EXPECT_EQ(outLen, 16);
      EXPECT_EQ(rsaPlain.countIn(reinterpret_cast<const unsigned char*>(out), 16), 1);
      kest_test::wipeTestBuffer(out, static_cast<std::size_t>(outLen));
      KestRSACipher::freeRSAPlainText(out);
    }).join();
    EXPECT_EQ(countInProcessMemory(rsaPlain), 0) << "decryptWithRSAPrivateKey";
  });
}

TEST(TransientKeyScan, AnEndedThreadAndAChildOfAnIdleWorkerHoldNoKey) {
  const MaskedSecret ended = MaskedSecret::pattern(130, 16);
  std::thread([&] { withKey(ended, roundTripWithKey128); }).join();
  EXPECT_EQ(countInProcessMemory(ended), 0) << "a thread that ended";

  const MaskedSecret idle = MaskedSecret::pattern(131, 16);
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  bool release = false;
  std::thread worker([&] {
    withKey(idle, roundTripWithKey128);
    std::unique_lock<std::mutex> lock(mutex);
    ran = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return ran; });
  }
  EXPECT_EQ(countInProcessMemory(idle), 0) << "beside an idle worker";
  const long inChild = countInForkedChild(idle);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  worker.join();
  EXPECT_EQ(inChild, 0) << "a child forked beside the idle worker found its key";
}

}  // namespace
