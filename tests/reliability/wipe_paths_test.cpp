// SPDX-License-Identifier: Apache-2.0
// Secret wiping on the decrypting paths that tests/aes/wipe_test.cpp and
// tests/rsa/rsa_wipe_test.cpp leave out: the public default-key, dynamic-key and passphrase
// decryptions and both KestAESCipher_i decryptions on success and on a provider failure in
// the third block, the dynamic-key load of a passphrase (encrypted or plain), and the RSA load
// and private-key decryption on success and failure. freed_memory_probe.cpp inspects every
// block freed through operator delete; a case fails when one still holds its needle, or when
// a secret the library wipes is released without the fill byte 0xCC over it.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/expected_keys.h"
#include "support/freed_memory_probe.h"
#include "support/fresh_process.h"
#include "support/rsa_fixture.h"

using kest_test::TempInstallation;

namespace {

// Needles live in statics: a temporary std::string freed after arming would count as a hit.
const std::string kBlockOne = "first-block-text";  // exactly one block
const std::string kPlain = kBlockOne + "second-block-txt" + "third-block-text";
const std::string kPassphrase = "a configured passphrase, longer than one block";
const std::string kCallerPassphrase = "caller passphrase";

struct Path {
  const char* name;
  const std::string* needle;
  // Runs the decryption; returns its result so that it is freed only after the probe.
  std::function<std::string()> run;
  // Whether a successful run releases a plaintext copy of its own (0xCC-filled); on a provider
  // failure every path does.
  bool releasesOnSuccess = false;
};

// decryptWithKey_128 into a string; the caller's array is wiped before it is released, as a
// caller that holds plaintext does.
std::string viaRawBuffer(const std::string& text) {
  const std::vector<unsigned char> key = kest_test::fromHex("000102030405060708090a0b0c0d0e0f");
  char* out = nullptr;
  int len = static_cast<int>(text.size());
  std::string result;
  if (KestAESCipher_i::decryptWithKey_128(reinterpret_cast<const char*>(key.data()), text.c_str(),
                                          &out, len) == 0) {
    result = out;
    volatile char* p = out;
    for (int i = 0; i < len; ++i) p[i] = 0;
  }
  KestAESCipher_i::freeText(out);
  return result;
}

TEST(WipePaths, AesDecryptionsOnSuccessAndProviderFailure) {
  kest_test::RunInFreshProcess([] {
    TempInstallation tree;
    tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = " + kPassphrase + "\n");
    tree.activate();
    const std::vector<unsigned char> rawKey =
        kest_test::fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string underDefault = KestAESCipher::encrypt(kPlain);
    const std::string underDynamic = KestAESCipher::encryptEx(kPlain);
    const std::string underCaller = KestAESCipher::encryptEx(kPlain, kCallerPassphrase, 0);
    const std::string underRaw = kest_test::expectedCipherText(rawKey.data(), 16, kPlain);
    std::vector<char> vDefault, vDynamic, vCaller;
    KestAESCipher::encrypt(kPlain, vDefault);
    KestAESCipher::encryptEx(kPlain, vDynamic);
    KestAESCipher::encryptEx(kPlain, vCaller, kCallerPassphrase, 0);

    const std::vector<Path> paths = {
        {"decrypt(text)", &kBlockOne, [&] { return KestAESCipher::decrypt(underDefault); }},
        {"decrypt(vector)", &kBlockOne, [&] { return KestAESCipher::decrypt(vDefault); }},
        {"decryptEx(text)", &kBlockOne, [&] { return KestAESCipher::decryptEx(underDynamic); }},
        {"decryptEx(vector)", &kBlockOne, [&] { return KestAESCipher::decryptEx(vDynamic); }},
        {"decryptEx(text, passphrase)", &kBlockOne,
         [&] { return KestAESCipher::decryptEx(underCaller, kCallerPassphrase, 0); }},
        {"decryptEx(vector, passphrase)", &kBlockOne,
         [&] { return KestAESCipher::decryptEx(vCaller, kCallerPassphrase, 0); }},
        {"KestAESCipher_i::decryptWithKey_128", &kBlockOne, [&] { return viaRawBuffer(underRaw); }},
        {"KestAESCipher_i::decryptEx", &kBlockOne,
         [&] {
           std::string out;
           if (KestAESCipher_i::decryptEx(underDynamic, out) != 0) out.clear();
           return out;
         },
         true},
    };
    for (const bool fail : {false, true}) {
      for (const Path& p : paths) {
        kestProvResetFaults();
        if (fail) kestProvFailNthCall(KEST_OP_SYM_DECRYPT, 3);
        kest_test::armFreedMemoryProbe(*p.needle);
        const std::string result = p.run();
        EXPECT_EQ(kest_test::disarmFreedMemoryProbe(), 0)
            << p.name << (fail ? ", provider failure" : ", success");
        if (fail || p.releasesOnSuccess) {
          EXPECT_GE(kest_test::freedBlocksFilledWithWipeByte(), 1)
              << p.name << (fail ? ", provider failure" : ", success") << ": no 0xCC fill";
        }
        EXPECT_EQ(result, fail ? std::string() : kPlain) << p.name;
      }
    }
    kestProvResetFaults();
  });
}

TEST(WipePaths, DynamicKeyLoadOfAConfiguredPassphrase) {
  struct Config {
    const char* name;
    std::function<std::string()> cryptoCfg;
  } configs[] = {
      {"encrypted",
       [] {
         return "[Crypto]\ncryptopassphrase_encrypted = " + KestAESCipher::encrypt(kPassphrase) +
                "\n";
       }},
      {"plain", [] { return "[Crypto]\ncryptopassphrase = " + kPassphrase + "\n"; }},
      // Read in many chunks: growing the file buffer must not release a copy of it.
      {"plain, in a 1 MiB file",
       [] {
         return "[Crypto]\ncryptopassphrase = " + kPassphrase + "\n" + std::string(1 << 20, ';') +
                "\n";
       }},
  };
  for (const Config& c : configs) {
    kest_test::RunInFreshProcess([&] {
      TempInstallation tree;
      tree.writeCryptoCfg(c.cryptoCfg());
      tree.activate();
      kest_test::armFreedMemoryProbe(kPassphrase);
      const std::string text = KestAESCipher::encryptEx("probe");  // loads the dynamic key
      EXPECT_EQ(kest_test::disarmFreedMemoryProbe(), 0) << c.name;
      EXPECT_GE(kest_test::freedBlocksFilledWithWipeByte(), 1) << c.name << ": no 0xCC fill";
      EXPECT_EQ(text, kest_test::underPassphrase(kPassphrase, "probe")) << c.name;
    });
  }
}

TEST(WipePaths, RsaLoadAndPrivateKeyDecryptionKeepThePasswordOutOfFreedMemory) {
  const auto& m = kest_test::rsa2048();
  const std::string probe = "wrapped probe";
  const auto wrapped = kest_test::oaep(m.key, true, {probe.begin(), probe.end()});
  struct Case {
    const char* name;
    std::function<void(const TempInstallation&)> breakIt;
    int loadCode;
  } cases[] = {
      {"sound", [](const TempInstallation&) {}, 0},
      {"rsakey.pem missing", [](const TempInstallation& t) { std::filesystem::remove(t.rsaPem()); },
       2},
      {"PEM of another password",
       [&](const TempInstallation& t) {
         t.writeRsaPem(kest_test::pemOf(m.key, EVP_aes_256_cbc(), "another password"));
       },
       3},
  };
  for (const Case& c : cases) {
    kest_test::RunInFreshProcess([&] {
      TempInstallation tree;
      kest_test::writeRsaInstallation(tree, m);
      tree.activate();
      c.breakIt(tree);
      (void)KestAESCipher::encryptEx("x");  // the dynamic key loads outside the probe
      kest_test::armFreedMemoryProbe(m.password);
      char* der = nullptr;
      int derLen = 0;
      EXPECT_EQ(KestRSACipher::getRSAPublicKey(&der, derLen), c.loadCode) << c.name;
      EXPECT_EQ(kest_test::disarmFreedMemoryProbe(), 0) << "load, " << c.name;
      EXPECT_GE(kest_test::freedBlocksFilledWithWipeByte(), 1) << "load, " << c.name;
      KestRSACipher::freeRSAPublicKey(der);
      if (c.loadCode != 0) return;

      // Private-key decryption failing in the RSA step, in the PKCS #8 step, and succeeding.
      const char* in = reinterpret_cast<const char*>(wrapped.data());
      const int inLen = static_cast<int>(wrapped.size());
      const std::string junk(256, 'j');
      for (const char* step : {"junk input", "PKCS #8 failure", "success"}) {
        kestProvResetFaults();
        if (std::string(step) == "PKCS #8 failure") kestProvFailNthCall(KEST_OP_PKCS8_DECRYPT, 1);
        const bool isJunk = std::string(step) == "junk input";
        kest_test::armFreedMemoryProbe(m.password);
        char* plain = nullptr;
        int plainLen = 0;
        const int rc = KestRSACipher::decryptWithRSAPrivateKey(
            isJunk ? junk.data() : in, isJunk ? 256 : inLen, &plain, plainLen);
        EXPECT_EQ(kest_test::disarmFreedMemoryProbe(), 0) << step;
        EXPECT_GE(kest_test::freedBlocksFilledWithWipeByte(), 1) << step << ": no 0xCC fill";
        EXPECT_EQ(rc, isJunk ? 5 : std::string(step) == "success" ? 0 : 3) << step;
        KestRSACipher::freeRSAPlainText(plain);
      }
      kestProvResetFaults();
    });
  }
}

}  // namespace
