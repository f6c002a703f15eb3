// SPDX-License-Identifier: Apache-2.0
// A host that loads libKestCipher.so with dlopen, uses the AES and RSA classes from a worker
// thread, unloads it and loads it again: the library really goes (a thread that used it keeps
// it mapped until the thread ends, through the provider's per-thread contexts, so the workers
// end first), and the next load starts from fresh module state and works the same. This binary
// does not link the library; the methods are looked up by their exported names. Run under
// AddressSanitizer by make test.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/idle_worker.h"
#include "support/rsa_fixture.h"

namespace {

using StringFn = std::string (*)(const std::string&);
using PublicKeyFn = int (*)(char**, int&);
using RsaFn = int (*)(const char*, int, char**, int&);
using FreeFn = void (*)(const char*);
using DecryptExFn = int (*)(const std::string&, std::string&);

struct Library {
  void* handle = nullptr;
  StringFn encrypt, decrypt, encryptEx, decryptEx;
  PublicKeyFn getPublicKey;
  RsaFn publicEncrypt, privateDecrypt;
  FreeFn freeArray;
  DecryptExFn decryptExInto;

  template <typename Fn>
  void find(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    ASSERT_NE(fn, nullptr) << name;
  }
  void open() {
    handle = dlopen(KEST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    find(encrypt,
         "_ZN13KestAESCipher7encryptERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    find(decrypt,
         "_ZN13KestAESCipher7decryptERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    find(encryptEx,
         "_ZN13KestAESCipher9encryptExERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    find(decryptEx,
         "_ZN13KestAESCipher9decryptExERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
    find(decryptExInto,
         "_ZN15KestAESCipher_i9decryptExERKNSt7__cxx1112basic_stringIcSt11char_"
         "traitsIcESaIcEEERS5_");
    find(getPublicKey, "_ZN13KestRSACipher15getRSAPublicKeyEPPcRi");
    find(publicEncrypt, "_ZN13KestRSACipher20encryptWithRSAPubKeyEPKciPPcRi");
    find(privateDecrypt, "_ZN13KestRSACipher24decryptWithRSAPrivateKeyEPKciPPcRi");
    find(freeArray, "_ZN13KestRSACipher16freeRSAPlainTextEPKc");
  }
  // unloaded: whether the library must be gone afterwards (no thread that used it still runs).
  void close(bool unloaded = true) {
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    handle = nullptr;
    if (unloaded) {
      EXPECT_EQ(dlopen(KEST_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    }
  }
};

// Runs body on a worker thread that has ended when this returns.
template <typename Body>
void onWorker(Body body) {
  std::thread worker(body);
  worker.join();
}

// Every class once, checked against values computed with OpenSSL.
void useEveryClass(const Library& lib, const kest_test::RsaMaterial& m) {
  const std::string plain = "value stored by the host";
  EXPECT_EQ(lib.encrypt(plain), kest_test::underDefaultKey(plain));
  EXPECT_EQ(lib.decrypt(lib.encrypt(plain)), plain);
  const std::string dynamic = kest_test::underPassphrase(kest_test::kInstallationPassphrase, plain);
  EXPECT_EQ(lib.encryptEx(plain), dynamic);
  EXPECT_EQ(lib.decryptEx(dynamic), plain);
  std::string out;
  EXPECT_EQ(lib.decryptExInto(dynamic, out), 0);
  EXPECT_EQ(out, plain);

  char* der = nullptr;
  int derLen = 0;
  ASSERT_EQ(lib.getPublicKey(&der, derLen), 0);
  EXPECT_EQ(std::vector<unsigned char>(der, der + derLen), m.spkiDer);
  lib.freeArray(der);
  char* cipher = nullptr;
  int cipherLen = 0;
  ASSERT_EQ(lib.publicEncrypt("secret", 6, &cipher, cipherLen), 0);
  char* back = nullptr;
  int backLen = 0;
  ASSERT_EQ(lib.privateDecrypt(cipher, cipherLen, &back, backLen), 0);
  EXPECT_EQ(std::string(back, static_cast<std::size_t>(backLen)), "secret");
  lib.freeArray(cipher);
  lib.freeArray(back);
}

// AES only: the module leaves nothing behind when it is unloaded.
void useAes(const Library& lib) {
  const std::string plain = "value stored by the host";
  EXPECT_EQ(lib.decrypt(lib.encrypt(plain)), plain);
  EXPECT_EQ(lib.decryptEx(lib.encryptEx(plain)), plain);
  std::string out;
  EXPECT_EQ(lib.decryptExInto(lib.encryptEx(plain), out), 0);
}

TEST(DlopenHost, UseUnloadReloadUse) {
  const auto& m = kest_test::rsa2048();
  kest_test::RunInFreshProcess(
      [&] {
        kest_test::TempInstallation tree;
        kest_test::writeRsaInstallation(tree, m);
        tree.activate();
        Library lib;
        lib.open();
        onWorker([&] { useAes(lib); });
        lib.close();
#if defined(__SANITIZE_ADDRESS__)
        // The child ends with _exit, which skips LeakSanitizer's own check: run it here. (After
        // the RSA rounds below it would report the key stores: each load's store is never freed,
        // so a host that unloads the library leaves it behind.)
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "unloading leaked memory";
#endif
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round);
          lib.open();
          onWorker([&] { useEveryClass(lib, m); });
          lib.close();
          if (round == 0) {
            // A changed installation is seen by the next load: the module state went with it.
            tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = default\n");
            lib.open();
            onWorker([&] {
              EXPECT_EQ(lib.encryptEx("x"), kest_test::underDefaultKey("x"));
              char* der = nullptr;
              int derLen = 0;
              EXPECT_EQ(lib.getPublicKey(&der, derLen), 3) << "password under the old dynamic key";
            });
            lib.close();
            kest_test::writeRsaInstallation(tree, m);
          }
        }
        // No exit-time leak check: each unloaded copy's RSA key store stays behind by design.
      },
      kest_test::LeakCheck::kOff);
}

// A thread that used the library ends only after the host has unloaded it (a pool thread that
// outlives the module): its per-thread state must not call into unmapped code at its exit.
TEST(DlopenHost, ThreadThatUsedTheLibraryEndsAfterUnload) {
  kest_test::RunInFreshProcess([] {
    kest_test::TempInstallation tree;
    tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = pool\n");
    tree.activate();
    Library lib;
    lib.open();
    kest_test::IdleWorker pool(
        [&] { EXPECT_EQ(lib.decryptEx(lib.encryptEx("from the pool")), "from the pool"); });
    lib.close(/*unloaded=*/false);  // the pool thread may keep it mapped until it ends
    pool.release();
    lib.open();
    onWorker([&] { useAes(lib); });
    lib.close();
  });
}

}  // namespace
