// SPDX-License-Identifier: Apache-2.0
// KestRSACipher over real installation trees with an RSA key made by OpenSSL: interoperation
// with OpenSSL both ways, AES under plain and wrapped keys, every load code, retries, and the
// argument codes. The store loads once per process, so each installation runs in a fresh one.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rsa/rsa_key_store.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"

using kest_test::rsa2048;
using kest_test::RunInFreshProcess;
using kest_test::TempInstallation;

namespace {

// Copies n bytes by length rather than up to a terminator, so keys and secrets holding zero bytes
// compare in full. The result owns its bytes and stays valid after the library's array is freed. A
// null p is fine only with n equal to 0, which gives an empty vector.
std::vector<unsigned char> bytesOf(const char* p, int n) {
  return std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(p) + n);
}

// Runs body in a fresh process with a sound installation active.
void withInstallation(const std::function<void(const TempInstallation&)>& body) {
  // The key material is fetched before the fresh process is entered; the lambda uses it by
  // reference.
  const auto& material = rsa2048();
  RunInFreshProcess([&] {
    TempInstallation tree;
    // The order matters: the files are complete before the tree becomes the active one, and body
    // runs last, so the first load happens only when body calls into the library. Bodies may
    // therefore still damage the tree first.
    kest_test::writeRsaInstallation(tree, material);
    tree.activate();
    body(tree);
  });
}

// Both calls must yield the DER bytes OpenSSL produced for the same key, in separate arrays that
// are each freed.
TEST(RsaCipher, PublicKeyIsOpenSslSubjectPublicKeyInfo) {
  withInstallation([](const TempInstallation&) {
    char* a = nullptr;
    char* b = nullptr;
    int lenA = 0, lenB = 0;
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&a, lenA), 0);
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&b, lenB), 0);
    EXPECT_EQ(bytesOf(a, lenA), rsa2048().spkiDer);
    EXPECT_EQ(bytesOf(b, lenB), rsa2048().spkiDer);
    EXPECT_NE(a, b) << "each call hands out its own array";
    KestRSACipher::freeRSAPublicKey(a);
    KestRSACipher::freeRSAPublicKey(b);
    // The load has succeeded by now, so the 10 comes from the null output pointer alone. The value
    // 42 shows that the refused call does not write the length either.
    int untouched = 42;
    EXPECT_EQ(KestRSACipher::getRSAPublicKey(nullptr, untouched), 10);
    EXPECT_EQ(untouched, 42);
  });
}

// Runs each secret through both directions and through the library's own round trip, so an error
// made the same way in its encryption and decryption would still show against OpenSSL. The largest
// size, 200, is the longest input encryptWithRSAPubKey accepts.
TEST(RsaCipher, OaepInteroperatesWithOpenSslBothWays) {
  withInstallation([](const TempInstallation&) {
    for (std::size_t n : {1u, 16u, 32u, 200u}) {
      std::vector<unsigned char> secret(n);
      // Gives 1, 8, 15 and so on, modulo 256. At i = 73 the sum is 512, which stores a zero byte,
      // so the 200-byte secret also catches code that stops at a terminator.
      for (std::size_t i = 0; i < n; ++i) secret[i] = static_cast<unsigned char>(i * 7 + 1);
      // OpenSSL encrypts, the library decrypts.
      const auto wrapped = kest_test::oaep(rsa2048().key, true, secret);
      char* plain = nullptr;
      int plainLen = 0;
      ASSERT_EQ(KestRSACipher::decryptWithRSAPrivateKey(
                    reinterpret_cast<const char*>(wrapped.data()), static_cast<int>(wrapped.size()),
                    &plain, plainLen),
                0);
      EXPECT_EQ(bytesOf(plain, plainLen), secret);
      KestRSACipher::freeRSAPlainText(plain);
      // The library encrypts, OpenSSL decrypts, and so does the library.
      char* cipher = nullptr;
      int cipherLen = 0;
      ASSERT_EQ(KestRSACipher::encryptWithRSAPubKey(reinterpret_cast<const char*>(secret.data()),
                                                    static_cast<int>(n), &cipher, cipherLen),
                0);
      // An RSA cipher text is as long as the modulus, 2048 bits or 256 bytes, whatever the length
      // of the secret.
      EXPECT_EQ(cipherLen, 256);
      EXPECT_EQ(kest_test::oaep(rsa2048().key, false, bytesOf(cipher, cipherLen)), secret);
      // plain was freed above and still holds the old address; the successful call replaces it,
      // and ASSERT_EQ leaves the lambda before a stale pointer could be read or freed again.
      ASSERT_EQ(KestRSACipher::decryptWithRSAPrivateKey(cipher, cipherLen, &plain, plainLen), 0);
      EXPECT_EQ(bytesOf(plain, plainLen), secret);
      KestRSACipher::freeRSAPlainText(plain);
      KestRSACipher::freeRSACipherText(cipher);
    }
  });
}

// encryptAESWithPubKey first unwraps the AES key with the RSA private key, then must give the same
// text as encryptAES with the bare key. Comparing both with expectedCipherText rules out that they
// merely agree on a wrong result.
TEST(RsaCipher, AesUnderPlainAndWrappedKeysAgrees) {
  withInstallation([](const TempInstallation&) {
    const std::string data = "data for the client, with a \0 zero byte inside";
    const std::string data2(data.c_str(), data.size());
    for (int keyLen : {16, 32}) {
      // The key bytes count up from 0xA0, to 0xAF for 16 bytes and to 0xBF for 32, so a key that
      // is cut short or reordered changes the cipher text.
      std::vector<unsigned char> key(static_cast<std::size_t>(keyLen));
      for (int i = 0; i < keyLen; ++i)
        key[static_cast<std::size_t>(i)] = static_cast<unsigned char>(0xA0 + i);
      // OpenSSL does the wrapping, as a client holding only the public key would, so the library's
      // own RSA encryption plays no part in this comparison.
      const auto wrapped = kest_test::oaep(rsa2048().key, true, key);
      const std::string viaWrapped = KestRSACipher::encryptAESWithPubKey(
          data2.data(), static_cast<int>(data2.size()),
          reinterpret_cast<const char*>(wrapped.data()), static_cast<int>(wrapped.size()));
      const std::string viaPlain =
          KestRSACipher::encryptAES(data2.data(), static_cast<int>(data2.size()),
                                    reinterpret_cast<const char*>(key.data()), keyLen);
      EXPECT_EQ(viaWrapped, viaPlain);
      EXPECT_EQ(viaPlain, kest_test::expectedCipherText(key.data(), keyLen, data2)) << keyLen;
      // encryptWithKey_128 takes a 16-byte key, so only that round can be compared with it.
      if (keyLen == 16) {
        char* out = nullptr;
        int len = static_cast<int>(data2.size());
        ASSERT_EQ(KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(key.data()),
                                                      data2.data(), &out, len),
                  0);
        // The output is terminated text, so it can be read as a C string; the pointer must be
        // freed with freeText, not with one of the KestRSACipher methods.
        EXPECT_EQ(viaPlain, std::string(out));
        KestAESCipher_i::freeText(out);
      }
    }
    // A wrapped key that does not decrypt, or decrypts to zero bytes: the empty string.
    const std::string junk(256, 'j');
    // The junk has the length of a real cipher text, 256 bytes, so the length alone does not give
    // it away. This method returns a string and has no result code, so failure shows as the empty
    // string.
    EXPECT_EQ(KestRSACipher::encryptAESWithPubKey("d", 1, junk.data(), 256), "");
    const auto empty = kest_test::oaep(rsa2048().key, true, {});
    // OAEP can carry an empty message. Checking that the wrapping itself worked ensures that the
    // empty result below comes from the zero-length key and not from an empty cipher text.
    ASSERT_FALSE(empty.empty());
    EXPECT_EQ(
        KestRSACipher::encryptAESWithPubKey("d", 1, reinterpret_cast<const char*>(empty.data()),
                                            static_cast<int>(empty.size())),
        "");
    // A 24-byte key selects AES-192; other lengths are refused.
    const auto key24 = kest_test::oaep(rsa2048().key, true, std::vector<unsigned char>(24, 3));
    EXPECT_EQ(
        KestRSACipher::encryptAESWithPubKey("d", 1, reinterpret_cast<const char*>(key24.data()),
                                            static_cast<int>(key24.size())),
        kest_test::expectedCipherText(std::vector<unsigned char>(24, 3).data(), 24, "d"));
    // Unwraps without error to 20 bytes, which is no AES key length (16, 24 or 32), so the refusal
    // comes after the RSA step.
    const auto key20 = kest_test::oaep(rsa2048().key, true, std::vector<unsigned char>(20, 3));
    EXPECT_EQ(
        KestRSACipher::encryptAESWithPubKey("d", 1, reinterpret_cast<const char*>(key20.data()),
                                            static_cast<int>(key20.size())),
        "");
  });
}

// Pins the output size, the first character and the refusals of encryptAES, which needs no
// installation and so runs without a fresh process.
TEST(RsaCipher, EncryptAesEdges) {
  // The remaining 13 bytes are zero, so the key contains terminators and must be taken by its
  // length.
  const char key[16] = {1, 2, 3};
  struct Case {
    int dataLen;
    std::size_t chars;
  } lengths[] = {{1, 32}, {16, 32}, {17, 64}};
  const std::string data(17, 'x');
  for (const Case& c : lengths) {
    const std::string text = KestRSACipher::encryptAES(data.data(), c.dataLen, key, 16);
    EXPECT_EQ(text.size(), c.chars);
    // The ten letters P to Y and the six letters a to f make sixteen symbols, enough for one half
    // of a byte.
    EXPECT_TRUE((text[0] >= 'P' && text[0] <= 'Y') || (text[0] >= 'a' && text[0] <= 'f'));
  }
  // Each call spoils one argument: a key length that is no AES size, null data, no data, a null
  // key, and a key length of 0. All give the empty string.
  EXPECT_EQ(KestRSACipher::encryptAES(data.data(), 5, key, 15), "");
  EXPECT_EQ(KestRSACipher::encryptAES(nullptr, 5, key, 16), "");
  EXPECT_EQ(KestRSACipher::encryptAES(data.data(), 0, key, 16), "");
  EXPECT_EQ(KestRSACipher::encryptAES(data.data(), 5, nullptr, 16), "");
  EXPECT_EQ(KestRSACipher::encryptAES(data.data(), 5, key, 0), "");
  // Data made only of zero bytes would look empty to code that measures it as a C string. The 20
  // bytes also leave a partly filled second block.
  const char zeros[20] = {};
  EXPECT_EQ(KestRSACipher::encryptAES(zeros, 20, key, 16),
            kest_test::expectedCipherText(reinterpret_cast<const unsigned char*>(key), 16,
                                          std::string(20, '\0')));
}

// Shows which checks run before the store is loaded. Bad arguments give 7 or 8 although there is
// no root, while 200 bytes pass the checks and get the load's 10. getRSAPublicKey has no such
// early check; EveryLoadCode shows the load's code winning over its null pointer.
TEST(RsaCipher, ArgumentCodesComeBeforeLoading) {
  // No installation: a call that reached loading would return 10.
  RunInFreshProcess([] {
    kest_test::clearRoot();
    // One byte more than the limit, so the same buffer serves the 201-byte refusal and the
    // 200-byte call that passes.
    const std::string in(201, 'i');
    char sentinel = 's';  // a failure leaves the pointer output alone
    char* out = &sentinel;
    char** none = nullptr;
    int len = 5;
    struct Case {
      const char* what;
      std::function<int()> call;
      int code;
    } cases[] = {
        {"encrypt null input",
         [&] { return KestRSACipher::encryptWithRSAPubKey(nullptr, 5, &out, len); }, 7},
        {"encrypt length 0",
         [&] { return KestRSACipher::encryptWithRSAPubKey(in.data(), 0, &out, len); }, 7},
        {"encrypt negative length",
         [&] { return KestRSACipher::encryptWithRSAPubKey(in.data(), -1, &out, len); }, 7},
        {"encrypt null output",
         [&] { return KestRSACipher::encryptWithRSAPubKey(in.data(), 5, none, len); }, 7},
        {"encrypt 201 bytes",
         [&] { return KestRSACipher::encryptWithRSAPubKey(in.data(), 201, &out, len); }, 8},
        {"encrypt 200 bytes reaches loading",
         [&] { return KestRSACipher::encryptWithRSAPubKey(in.data(), 200, &out, len); }, 10},
        {"decrypt null input",
         [&] { return KestRSACipher::decryptWithRSAPrivateKey(nullptr, 5, &out, len); }, 7},
        {"decrypt length 0",
         [&] { return KestRSACipher::decryptWithRSAPrivateKey(in.data(), 0, &out, len); }, 7},
        {"decrypt null output",
         [&] { return KestRSACipher::decryptWithRSAPrivateKey(in.data(), 5, none, len); }, 7},
        {"public key: loading first", [&] { return KestRSACipher::getRSAPublicKey(none, len); },
         10},
    };
    // The cases share out and len, so both are checked after every call; a stray write is then
    // reported under the case that made it.
    for (const Case& c : cases) {
      EXPECT_EQ(c.call(), c.code) << c.what;
      EXPECT_EQ(out, &sentinel) << c.what;
      EXPECT_EQ(len, 5) << c.what;
    }
  });
}

TEST(RsaCipher, BadCipherInputsGiveFive) {
  withInstallation([](const TempInstallation&) {
    char sentinel = 's';  // a failure leaves the pointer output alone
    char* out = &sentinel;
    int len = 0;
    // Covers the three ways a length can relate to the 256-byte modulus: longer, equal but not
    // valid cipher text, and shorter. The key itself loads, so the 5 belongs to the decryption and
    // not to the load.
    const std::string tooLong(300, 'L');
    const std::string garbage(256, 'G');
    EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(tooLong.data(), 300, &out, len), 5);
    EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(garbage.data(), 256, &out, len), 5);
    EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(garbage.data(), 3, &out, len), 5);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(len, 0);
  });
}

// One way to damage an installation and the code the load must then give. The damage is done after
// activate() and before the first library call, so the very first load meets it.
struct LoadCase {
  const char* what;
  std::function<void(const TempInstallation&)> breakIt;  // applied to a sound tree
  int code;
};

// The codes follow the stage that fails: 10 for the root, 1 for the password entry in rsakey.cfg,
// 2 for a missing rsakey.pem, and 3 when the password or the PEM cannot be decrypted or decoded.
TEST(RsaKeyStore, EveryLoadCode) {
  const auto& m = rsa2048();
  std::string bigPem = std::string(3000, '#') + "\n" + m.pem;  // the block ends past 4096 bytes
  // The key file with comment lines before the block so that the block's last '-' is byte
  // `end` of the file (counted from 1), followed by `after`.
  const auto pemEndingAt = [&](std::size_t end, const std::string& after) {
    // Trailing newlines are cut off so that the last byte of block is its final '-', the byte
    // whose position is being set.
    const std::string block = m.pem.substr(0, m.pem.find_last_not_of('\n') + 1);
    std::string comments;
    // Each pass adds a full 64-byte line, or a last line of exactly the bytes still needed. For a
    // block of 1800 bytes and end 4096, 2296 bytes are missing: 35 full lines make 2240, and 55
    // '#' with a newline make the other 56. The block must not be longer than end, or no comment
    // is added and it ends at its own length.
    while (comments.size() + block.size() < end) {
      const std::size_t room = end - block.size() - comments.size();
      comments += room > 64 ? std::string(63, '#') + "\n" : std::string(room - 1, '#') + "\n";
    }
    return comments + block + after;
  };
  const LoadCase cases[] = {
      {"sound", [](const TempInstallation&) {}, 0},
      {"no KEST_ROOT", [](const TempInstallation&) { kest_test::clearRoot(); }, 10},
      {"empty KEST_ROOT", [](const TempInstallation&) { setenv("KEST_ROOT", "", 1); }, 10},
      {"missing rsakey.cfg", [](const TempInstallation& t) { std::filesystem::remove(t.rsaCfg()); },
       1},
      {"rsakey.cfg without the key",
       [](const TempInstallation& t) { t.writeRsaCfg("[rsakey]\nother = x\n"); }, 1},
      {"empty password value",
       [](const TempInstallation& t) { t.writeRsaCfg("[rsakey]\nprivateKeyPassword =\n"); }, 1},
      {"wrong section",
       [&](const TempInstallation& t) { t.writeRsaCfg("[RSAKEY]\nprivateKeyPassword = x\n"); }, 1},
      {"missing rsakey.pem", [](const TempInstallation& t) { std::filesystem::remove(t.rsaPem()); },
       2},
      {"wrong password",
       [&](const TempInstallation& t) {
         // The wrong password is properly encrypted under the installation's own passphrase, so it
         // decrypts cleanly and fails only when the PEM is opened with it.
         t.writeRsaCfg("[rsakey]\nprivateKeyPassword = " +
                       kest_test::expectedCipherText(
                           kest_test::opensslLibraryKdf(kest_test::kInstallationPassphrase).data(),
                           16, "not it") +
                       "\n");
       },
       3},
      {"password value not cipher text",
       [](const TempInstallation& t) {
         // This value fails one step earlier than the case above: it cannot be decrypted to a
         // password at all.
         t.writeRsaCfg("[rsakey]\nprivateKeyPassword = plain-password\n");
       },
       3},
      {"password under another dynamic key",
       [](const TempInstallation& t) { t.writeCryptoCfg("[Crypto]\ncryptopassphrase = other\n"); },
       3},
      {"truncated PEM",
       [&](const TempInstallation& t) { t.writeRsaPem(m.pem.substr(0, m.pem.size() / 2)); }, 3},
      {"garbage PEM", [](const TempInstallation& t) { t.writeRsaPem(std::string(2000, '\x7f')); },
       3},
      {"empty PEM", [](const TempInstallation& t) { t.writeRsaPem(""); }, 3},
      {"PEM block ending past 4096 bytes",
       [&](const TempInstallation& t) { t.writeRsaPem(bigPem); }, 3},
      // Exactly 4096 bytes are read: a block whose last byte is byte 4096 loads, even though
      // byte 4097 would spoil its end line; one that ends at byte 4097 does not. Neither needs
      // a sanitizer to tell a longer or shorter read.
      {"PEM block ending at byte 4096, then text",
       [&](const TempInstallation& t) { t.writeRsaPem(pemEndingAt(4096, "X\n")); }, 0},
      {"PEM block ending at byte 4097",
       [&](const TempInstallation& t) { t.writeRsaPem(pemEndingAt(4097, "\n")); }, 3},
      {"leading text within 4096 bytes",
       [&](const TempInstallation& t) { t.writeRsaPem("comment\n" + m.pem); }, 0},
      {"unencrypted PEM",
       [&](const TempInstallation& t) { t.writeRsaPem(kest_test::pemOf(m.key, nullptr, "")); }, 3},
  };
  for (const LoadCase& c : cases) {
    // A successful load is final within a process, so without a new process the "sound" case would
    // hide every case after it.
    RunInFreshProcess([&] {
      TempInstallation tree;
      kest_test::writeRsaInstallation(tree, m);
      tree.activate();
      c.breakIt(tree);
      char* key = nullptr;
      int len = 0;
      // A null output pointer is tested only after loading: the first call loads, and gives
      // the load's code, or 10 once the load has succeeded.
      EXPECT_EQ(KestRSACipher::getRSAPublicKey(nullptr, len), c.code == 0 ? 10 : c.code)
          << c.what << ", null output pointer";
      // The second call repeats a failed load and must fail the same way; after a good load it
      // hands out the key.
      EXPECT_EQ(KestRSACipher::getRSAPublicKey(&key, len), c.code) << c.what;
      KestRSACipher::freeRSAPublicKey(key);
      if (c.code != 0) {
        // A failed load changes nothing and is tried again by the next call.
        EXPECT_LE(kestProvCallCount(KEST_OP_PEM_DECODE), 2) << "at most one decode per attempt";
        // A third attempt, through another method, must report the same code, since both methods
        // depend on the same load.
        char* out = nullptr;
        EXPECT_EQ(KestRSACipher::encryptWithRSAPubKey("x", 1, &out, len), c.code) << c.what;
      }
    });
  }
}

// Repairs a broken installation within one process, then deletes its configuration, to pin both
// halves of the rule: failures are not remembered, a success is.
TEST(RsaKeyStore, FailedLoadIsRetriedAndSuccessIsFinal) {
  withInstallation([](const TempInstallation& tree) {
    // Removed before the first library call, so nothing has been loaded yet.
    std::filesystem::remove(tree.rsaPem());
    char* key = nullptr;
    int len = 0;
    EXPECT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 2);
    EXPECT_EQ(KestRSACipher::encryptAES("d", 1, "0123456789abcdef", 16).size(), 32u)
        << "works while loading fails";
    tree.writeRsaPem(rsa2048().pem);
    ASSERT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 0);
    KestRSACipher::freeRSAPublicKey(key);
    // Once loaded, the files no longer matter.
    std::filesystem::remove_all(tree.root() + "/etc");
    EXPECT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 0);
    KestRSACipher::freeRSAPublicKey(key);
    char* out = nullptr;
    EXPECT_EQ(KestRSACipher::encryptWithRSAPubKey("x", 1, &out, len), 0);
    // The private key is needed here too, so the load must have kept whatever decryption requires;
    // nothing is read from the deleted directory.
    char* plain = nullptr;
    int plainLen = 0;
    EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(out, len, &plain, plainLen), 0);
    EXPECT_EQ(std::string(plain, static_cast<std::size_t>(plainLen)), "x");
    KestRSACipher::freeRSACipherText(out);
    KestRSACipher::freeRSAPlainText(plain);
  });
}

// Freeing null, constructing and assigning must not read the key files, so a program can do all of
// these without a working installation. The count of PEM decodes stays at 0, which shows that no
// load took place.
TEST(RsaKeyStore, FreeMethodsCreateTheStoreWithoutLoading) {
  withInstallation([](const TempInstallation&) {
    KestRSACipher::freeRSAPlainText(nullptr);
    KestRSACipher::freeRSACipherText(nullptr);
    KestRSACipher::freeRSAPublicKey(nullptr);
    KestRSACipher r;
    r = KestRSACipher();
    EXPECT_EQ(kestProvCallCount(KEST_OP_PEM_DECODE), 0);
    EXPECT_EQ(KestRSAKeyStore::instance(), KestRSAKeyStore::instance());
  });
}

// Lets 32 threads race for the first use of the store. They must all see the same instance and the
// same key, with the PEM decoded once.
TEST(RsaKeyStore, FirstCallsFromManyThreadsShareOneStoreAndOneLoad) {
  withInstallation([](const TempInstallation&) {
    constexpr int kThreads = 32;
    std::atomic<bool> go{false};
    // The vectors get their full size before any thread starts and each thread writes only its own
    // element, so no lock is needed. Growing them while threads run would move the elements.
    std::vector<KestRSAKeyStore*> stores(kThreads);
    std::vector<std::vector<unsigned char>> keys(kThreads);
    std::vector<int> codes(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the thread runs; the rest is
      // shared by reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        stores[t] = KestRSAKeyStore::instance();
        char* key = nullptr;
        int len = 0;
        codes[t] = KestRSACipher::getRSAPublicKey(&key, len);
        // The bytes are copied before the array is freed on the next line.
        if (codes[t] == 0) keys[t] = bytesOf(key, len);
        KestRSACipher::freeRSAPublicKey(key);
      });
    }
    // Releases the waiting threads together, which makes their first calls far more likely to
    // overlap than if each began as it was created.
    go = true;
    // The results may be read only after every thread has finished.
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<KestRSAKeyStore*>(stores.begin(), stores.end()).size(), 1u);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(codes[t], 0);
      EXPECT_EQ(keys[t], rsa2048().spkiDer);
    }
    EXPECT_EQ(kestProvCallCount(KEST_OP_PEM_DECODE), 1) << "one load";
  });
}

// A provider failure while the private key is decoded, decrypted or extracted gives 3, and one
// while the public key is derived from it gives 4. Each must also leave the store fit for another
// attempt.
TEST(RsaKeyStore, ProviderFailuresPickTheirCodes) {
  struct Case {
    KestProvOp op;
    int code;
  } cases[] = {{KEST_OP_PEM_DECODE, 3},         {KEST_OP_PKCS8_DECRYPT, 3},
               {KEST_OP_PKCS8_EXTRACT, 3},      {KEST_OP_KEY_COPY_PUBLIC, 4},
               {KEST_OP_PUBKEY_INFO_CREATE, 4}, {KEST_OP_PUBKEY_INFO_ENCODE, 4},
               {KEST_OP_KEY_OBJECT_NEW, 4}};
  for (const Case& c : cases) {
    withInstallation([&](const TempInstallation&) {
      // Set before the first library call, so the fault hits the load. It strikes once, which is
      // why the second call below succeeds.
      kestProvFailNthCall(c.op, 1);
      char* key = nullptr;
      int len = 0;
      EXPECT_EQ(KestRSACipher::getRSAPublicKey(&key, len), c.code) << c.op;
      EXPECT_EQ(KestRSACipher::getRSAPublicKey(&key, len), 0) << "retried after " << c.op;
      KestRSACipher::freeRSAPublicKey(key);
    });
  }
  withInstallation([](const TempInstallation&) {
    char* out = nullptr;
    int len = 0;
    kestProvFailNthCall(KEST_OP_PUBLIC_ENCRYPT, 1);
    EXPECT_EQ(KestRSACipher::encryptWithRSAPubKey("x", 1, &out, len), 6);
    // The retry must succeed, because its cipher text is the sound input for the decryptions
    // below; their failures then come only from the injected faults.
    ASSERT_EQ(KestRSACipher::encryptWithRSAPubKey("x", 1, &out, len), 0);
    char* plain = nullptr;
    int plainLen = 0;
    kestProvFailNthCall(KEST_OP_PRIVATE_DECRYPT, 1);
    EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(out, len, &plain, plainLen), 5);
    // The load has already run this operation, so the 3 shows two things: decryption opens the
    // PKCS #8 key again on its own, and the fault counts calls from the moment it is set.
    kestProvFailNthCall(KEST_OP_PKCS8_DECRYPT, 1);
    EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(out, len, &plain, plainLen), 3);
    kestProvFailNthCall(KEST_OP_PKCS8_EXTRACT, 1);
    EXPECT_EQ(KestRSACipher::decryptWithRSAPrivateKey(out, len, &plain, plainLen), 3);
    // None of the three failed decryptions wrote the output pointer, so there is nothing to free.
    EXPECT_EQ(plain, nullptr);
    KestRSACipher::freeRSACipherText(out);
  });
}

}  // namespace
