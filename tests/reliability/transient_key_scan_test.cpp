// SPDX-License-Identifier: Apache-2.0
// No transient key is left behind by a public call: after the call returns (and the caller has
// wiped what it owns), this process's writable memory holds no copy of a caller's key
// (encryptWithKey_128, decryptWithKey_128, encryptAES of every key length), a passphrase-derived
// key (the passphrase overloads, generateKey), or a key unwrapped by encryptAESWithPubKey and
// decryptWithRSAPrivateKey; nor does a thread that ended or a child forked beside an idle
// worker. Keys are held masked (support/memory_scan.h); the values the scan looks for are made
// in a forked child and sent back masked, so no ancestor of the scanning process ever held them
// in the clear. Positive control: a key the test keeps on the heap is found. The dynamic and the
// default key, which a process keeps (the dynamic key in its page), are looked for on the
// stacks of threads that stay idle right after a call: the caller's and an idle worker's.
#include <KestCipher.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fresh_process.h"
#include "support/idle_worker.h"
#include "support/memory_scan.h"
#include "support/rsa_fixture.h"
#include "support/stack_probe.h"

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
  kest_test::IdleWorker worker([&] { withKey(idle, roundTripWithKey128); });
  EXPECT_EQ(countInProcessMemory(idle), 0) << "beside an idle worker";
  const long inChild = countInForkedChild(idle);
  worker.release();
  EXPECT_EQ(inChild, 0) << "a child forked beside the idle worker found its key";
}

// Runs fn below a frame of 2 KiB, as a host's own functions call the library: what the call
// leaves lies below where the worker's wait, made from the caller's frame, reaches.
__attribute__((noinline)) void callFromAHostFrame(const std::function<void()>& fn) {
  volatile unsigned char frame[2048];
  frame[0] = 1;
  fn();
  frame[sizeof frame - 1] = frame[0];
}

MaskedSecret maskedCopyOf(const std::function<std::vector<unsigned char>()>& make) {
  return madeInChild(16, [&](unsigned char* out) {
    const std::vector<unsigned char> key = make();
    if (key.size() == 16) std::memcpy(out, key.data(), 16);
  });
}

// Right after a call returns, neither the dynamic nor the default key is on the stack of the
// thread that made it (a probe's thread, parked without a further call) or of a pool's worker
// that made it and now waits: each call copies the key it uses into a buffer of its frame
// (kest::KeyBuffer), which must be wiped before the frame goes. The dynamic key stays only in
// its own page, the default key nowhere.
TEST(TransientKeyScan, NoKeyIsOnAStackThatStaysIdleAfterACall) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's runtime runs on every function exit, over the very "
                  "dead stack this test reads";
#endif
  const MaskedSecret dynamicKey =
      maskedCopyOf([] { return kest_test::opensslLibraryKdf(kest_test::kInstallationPassphrase); });
  const MaskedSecret defaultKey = maskedCopyOf([] { return kest_test::configuredDefaultKey(); });
  kest_test::RunInFreshProcess([&] {
    kest_test::TempInstallation tree;
    tree.writeCryptoCfg(std::string("[Crypto]\ncryptopassphrase = ") +
                        kest_test::kInstallationPassphrase + "\n");
    tree.activate();
    const std::string cipherEx = KestAESCipher::encryptEx(kPlain);  // loads the dynamic key
    const std::string cipher = KestAESCipher::encrypt(kPlain);
    ASSERT_EQ(KestAESCipher::decryptEx(cipherEx), kPlain) << "the installation's key";
    std::vector<char> vectorEx;
    std::vector<char> vector;
    KestAESCipher::encryptEx(kPlain, vectorEx);
    KestAESCipher::encrypt(kPlain, vector);
    std::string kept;
    std::vector<char> keptVector;
    const struct Call {
      const char* name;
      const MaskedSecret& key;
      std::function<void()> run;
    } calls[] = {
        {"encryptEx (text)", dynamicKey, [] { (void)KestAESCipher::encryptEx(kPlain); }},
        {"encryptEx (vector)", dynamicKey,
         [] {
           std::vector<char> v;
           KestAESCipher::encryptEx(kPlain, v);
         }},
        {"decryptEx (text)", dynamicKey, [&] { (void)KestAESCipher::decryptEx(cipherEx); }},
        {"decryptEx (vector)", dynamicKey, [&] { (void)KestAESCipher::decryptEx(vectorEx); }},
        {"encrypt (text)", defaultKey, [] { (void)KestAESCipher::encrypt(kPlain); }},
        {"encrypt (text), the result kept", defaultKey,
         [&] { kept = KestAESCipher::encrypt(kPlain); }},
        {"encrypt (vector), the result kept", defaultKey,
         [&] { KestAESCipher::encrypt(kPlain, keptVector); }},
        {"decrypt (text), the result kept", defaultKey,
         [&] { kept = KestAESCipher::decrypt(cipher); }},
        {"encryptEx (text), the result kept", dynamicKey,
         [&] { kept = KestAESCipher::encryptEx(kPlain); }},
        {"encrypt (vector)", defaultKey,
         [] {
           std::vector<char> v;
           KestAESCipher::encrypt(kPlain, v);
         }},
        {"decrypt (text)", defaultKey, [&] { (void)KestAESCipher::decrypt(cipher); }},
        {"decrypt (vector)", defaultKey, [&] { (void)KestAESCipher::decrypt(vector); }},
    };
    // The first wait and notification of a worker bind lazily, and the binding's frames would
    // overwrite what the first call left: one worker first, that does nothing.
    {
      const kest_test::IdleWorker warmUp([] {});
    }
    for (const Call& c : calls) {
      {
        kest_test::StackProbe caller(c.run);
        ASSERT_TRUE(caller.ran()) << c.name;
        EXPECT_EQ(kest_test::countInRange(c.key, caller.deadBegin(), caller.deadSize()), 0)
            << c.name << ": on the stack of the thread that made the call";
      }
      const kest_test::IdleWorker worker([&] { callFromAHostFrame(c.run); });
      ASSERT_NE(worker.stackSize(), 0u) << c.name;
      EXPECT_EQ(kest_test::countInRange(c.key, worker.stackBase(), worker.stackSize()), 0)
          << c.name << ": on the stack of an idle worker that made the call";
    }
  });
}

}  // namespace
