// SPDX-License-Identifier: Apache-2.0
// The dynamic key from real installation trees, one fresh process per scenario (the key is
// loaded once per process), and the passphrase-derived keys against OpenSSL's PBKDF2.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/installation.h"
#include "support/test_peer.h"

using kest_test::TempInstallation;
using kest_test::underDefaultKey;
using kest_test::underPassphrase;

namespace {

// Each test checks which AES-128 key the library ends up with, mostly by comparing cipher text
// with what the support helpers compute under the expected key. The dynamic-key tests write a
// crypto.cfg, point KEST_ROOT at its tree and only then make the first cipher call, because that
// call loads the key and later calls reuse it. setCryptoBoolean changes the loaded flag by hand,
// which is how tests force or suppress a reload. The remaining tests call the passphrase reader
// and the key generators directly and compare results, out arguments and the 16 key bytes.
const std::string kProbe = "probe value for the dynamic key";

// A fresh process whose provider call counters start at zero, whatever the tests that ran
// before it in this process (a repeated or shuffled run) have counted.
void RunInFreshProcess(const std::function<void()>& body) {
  // The kest_test:: qualifier is needed: without it the name would find this wrapper again and
  // recurse without end.
  kest_test::RunInFreshProcess([&] {
    kestProvResetFaults();
    body();
  });
}

// The body must bring its own line ends. A test that needs another section header has to write the
// file without this helper.
std::string cfg(const std::string& body) {
  return "[Crypto]\n" + body;
}

// Both steps are functions, not values, so that they run inside the scenario's own process:
// environment changes stay there, and encrypt calls made while preparing do not touch the parent.
struct Scenario {
  const char* what;
  // Prepares the tree (and the environment) before the first dynamic-key use.
  std::function<void(const TempInstallation&)> prepare;
  // The cipher text encryptEx(kProbe) must give.
  std::function<std::string()> expected;
};

// Together the rows fix the precedence. A non-empty encrypted entry decides alone, an empty one
// gives way to the plain entry, and whatever yields no usable passphrase ends at the default key.
TEST(DynamicKey, LoadScenarios) {
  const Scenario scenarios[] = {
      {"no KEST_ROOT", [](const TempInstallation&) { kest_test::clearRoot(); },
       [] { return underDefaultKey(kProbe); }},
      {"empty KEST_ROOT", [](const TempInstallation&) { setenv("KEST_ROOT", "", 1); },
       [] { return underDefaultKey(kProbe); }},
      {"missing crypto.cfg", [](const TempInstallation& t) { t.activate(); },
       [] { return underDefaultKey(kProbe); }},
      {"plain passphrase",
       [](const TempInstallation& t) {
         // The blank after the equals sign is not part of the passphrase, while the one inside it
         // is: the expected key comes from "open sesame".
         t.writeCryptoCfg(cfg("cryptopassphrase = open sesame\n"));
         t.activate();
       },
       [] { return underPassphrase("open sesame", kProbe); }},
      {"encrypted passphrase made with encrypt",
       [](const TempInstallation& t) {
         // encrypt works under the default key, so the value can be decrypted before a dynamic key
         // exists. The call must not load the dynamic key itself, or the key would be fixed before
         // this file is in place.
         t.writeCryptoCfg(
             cfg("cryptopassphrase_encrypted = " + KestAESCipher::encrypt("open sesame") + "\n"));
         t.activate();
       },
       [] { return underPassphrase("open sesame", kProbe); }},
      {"encrypted value invalid, plain present: default key wins",
       [](const TempInstallation& t) {
         // An encrypted entry that is present but cannot be decrypted ends the search; the
         // readable plain entry below it is not consulted.
         t.writeCryptoCfg(cfg(
             "cryptopassphrase_encrypted = 0123not-cipher-text\ncryptopassphrase = open sesame\n"));
         t.activate();
       },
       [] { return underDefaultKey(kProbe); }},
      {"encrypted value empty: plain used",
       [](const TempInstallation& t) {
         t.writeCryptoCfg(cfg("cryptopassphrase_encrypted =\ncryptopassphrase = open sesame\n"));
         t.activate();
       },
       [] { return underPassphrase("open sesame", kProbe); }},
      {"both empty",
       [](const TempInstallation& t) {
         t.writeCryptoCfg(cfg("cryptopassphrase =\n"));
         t.activate();
       },
       [] { return underDefaultKey(kProbe); }},
      {"\"default\"",
       [](const TempInstallation& t) {
         t.writeCryptoCfg(cfg("cryptopassphrase = default\n"));
         t.activate();
       },
       [] { return underDefaultKey(kProbe); }},
      {"encrypted \"default\"",
       [](const TempInstallation& t) {
         // The special word is recognised after decryption too, so the encrypted form means the
         // same as the plain one.
         t.writeCryptoCfg(
             cfg("cryptopassphrase_encrypted = " + KestAESCipher::encrypt("default") + "\n"));
         t.activate();
       },
       [] { return underDefaultKey(kProbe); }},
      {"\"Default\" is an ordinary passphrase",
       [](const TempInstallation& t) {
         // The comparison with the special word is case-sensitive, so this text goes through the
         // normal derivation.
         t.writeCryptoCfg(cfg("cryptopassphrase = Default\n"));
         t.activate();
       },
       [] { return underPassphrase("Default", kProbe); }},
      {"root with a trailing separator",
       [](const TempInstallation& t) {
         t.writeCryptoCfg(cfg("cryptopassphrase = open sesame\n"));
         // Sets the variable directly to give the root a final slash; the path built from it must
         // still reach crypto.cfg.
         setenv("KEST_ROOT", (t.root() + "/").c_str(), 1);
       },
       [] { return underPassphrase("open sesame", kProbe); }},
      {"section name is case-sensitive",
       [](const TempInstallation& t) {
         // Written without cfg(), which would supply the correctly spelled header. The entry sits
         // in a section the loader does not look at, so it counts as absent.
         t.writeCryptoCfg("[crypto]\ncryptopassphrase = open sesame\n");
         t.activate();
       },
       [] { return underDefaultKey(kProbe); }},
      {"directory in place of crypto.cfg",
       [](const TempInstallation& t) {
         // Differs from a missing file: on Linux a directory can be opened for reading and fail
         // only at the read.
         std::filesystem::create_directory(t.cryptoCfg());
         t.activate();
       },
       [] { return underDefaultKey(kProbe); }},
      {"binary crypto.cfg",
       [](const TempInstallation& t) {
         std::string junk;
         // 131 is odd, so the bytes (0, 131, 6, 137, ...) run through all 256 values before
         // repeating, 16 times in 4096. Zero bytes and line ends are therefore included, but no
         // section header.
         for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131) & 0xFF);
         t.writeCryptoCfg(junk);
         t.activate();
       },
       [] { return underDefaultKey(kProbe); }},
      {"1 MiB passphrase",
       [](const TempInstallation& t) {
         // 1 << 20 is 1,048,576 characters on one line. A reader that cut the line short would
         // derive a different key and fail the comparison.
         t.writeCryptoCfg(cfg("cryptopassphrase = " + std::string(1 << 20, 'k') + "\n"));
         t.activate();
       },
       [] { return underPassphrase(std::string(1 << 20, 'k'), kProbe); }},
      {"high-bit bytes in the passphrase",
       [](const TempInstallation& t) {
         // Six bytes: p, C3, A4, s, s, FF. The last can never occur in UTF-8, so the passphrase
         // has to be taken as raw bytes, without conversion or sign trouble.
         t.writeCryptoCfg(cfg("cryptopassphrase = p\xC3\xA4ss\xFF\n"));
         t.activate();
       },
       [] { return underPassphrase("p\xC3\xA4ss\xFF", kProbe); }},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    RunInFreshProcess([&] {
      TempInstallation tree;
      s.prepare(tree);
      EXPECT_EQ(KestAESCipher::encryptEx(kProbe), s.expected()) << s.what;
      // Decrypts the independently computed text, not encryptEx's own output, so matching mistakes
      // in both directions cannot cancel out.
      EXPECT_EQ(KestAESCipher::decryptEx(s.expected()), kProbe) << s.what;
      // The flag is set even when the load ended at the default key, so a failed load is not
      // retried on each call.
      EXPECT_TRUE(KestCipherTestPeer::isCryptoInit());
    });
  }
}

// Three outcomes are accepted: the value cut at the zero byte, all five bytes, or the default key.
// Any other key, or a crash, fails.
TEST(DynamicKey, ValueWithNulByteNeverCrashes) {
  RunInFreshProcess([] {
    TempInstallation tree;
    const char raw[] = "cryptopassphrase = ab\0cd\n";
    // The explicit length carries the text past the embedded zero, where a plain C string
    // conversion would stop; the minus one drops the literal's terminator, leaving 25 bytes.
    tree.writeCryptoCfg(cfg(std::string(raw, sizeof raw - 1)));
    tree.activate();
    const std::string text = KestAESCipher::encryptEx(kProbe);
    EXPECT_TRUE(text == underPassphrase("ab", kProbe) ||
                text == underPassphrase(std::string("ab\0cd", 5), kProbe) ||
                text == underDefaultKey(kProbe));
  });
}

TEST(DynamicKey, ChangesTakeEffectOnlyAfterReset) {
  RunInFreshProcess([] {
    TempInstallation tree;
    tree.writeCryptoCfg(cfg("cryptopassphrase = first\n"));
    tree.activate();
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("first", kProbe));
    tree.writeCryptoCfg(cfg("cryptopassphrase = second\n"));
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("first", kProbe));
    // Only clears the loaded flag; the file is read by the next encryptEx.
    KestAESCipher::setCryptoBoolean(false);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("second", kProbe));
  });
}

// A load that finds no file still counts as a load, so a file that appears later is ignored until
// the flag is cleared.
TEST(DynamicKey, MissingFileFixesDefaultKeyUntilReset) {
  RunInFreshProcess([] {
    TempInstallation tree;
    tree.activate();
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underDefaultKey(kProbe));
    tree.writeCryptoCfg(cfg("cryptopassphrase = late\n"));
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underDefaultKey(kProbe));
    KestAESCipher::setCryptoBoolean(false);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("late", kProbe));
  });
}

TEST(DynamicKey, MarkedLoadedFirstUsesZeroKeyAndNeverReadsTheFile) {
  RunInFreshProcess([] {
    TempInstallation tree;
    tree.writeCryptoCfg(cfg("cryptopassphrase = configured\n"));
    tree.activate();
    // With the flag set by hand, encryptEx skips the load and works with the key storage as the
    // process started it.
    KestAESCipher::setCryptoBoolean(true);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), kest_test::underZeroKey(kProbe));
    EXPECT_EQ(kestProvCallCount(KEST_OP_PBKDF), 0) << "no derivation: the file was not used";
    // From "marked loaded without a load", false goes back to "not loaded".
    KestAESCipher::setCryptoBoolean(false);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("configured", kProbe));
    // The single derivation is encryptEx's own; this count relies on underPassphrase adding
    // nothing to the provider's counter.
    EXPECT_EQ(kestProvCallCount(KEST_OP_PBKDF), 1);
  });
}

// Clearing the flag leaves the key bytes in place. Setting it again before any cipher call means
// no load happens in between, so the old key serves on although the file already names another.
TEST(DynamicKey, ResetThenMarkedKeepsTheLastLoadedKey) {
  RunInFreshProcess([] {
    TempInstallation tree;
    tree.writeCryptoCfg(cfg("cryptopassphrase = first\n"));
    tree.activate();
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("first", kProbe));
    tree.writeCryptoCfg(cfg("cryptopassphrase = second\n"));
    KestAESCipher::setCryptoBoolean(false);
    KestAESCipher::setCryptoBoolean(true);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("first", kProbe));
  });
}

TEST(DynamicKey, ConstructionLoadsOnceAhead) {
  RunInFreshProcess([] {
    TempInstallation tree;
    tree.writeCryptoCfg(cfg("cryptopassphrase = at construction\n"));
    tree.activate();
    // The log lock is process-wide and never reset: a test before this one in the parent may
    // have initialised it already.
    const bool logLockBefore = KestCipherTestPeer::secLogLock();
    KestAESCipher first;
    EXPECT_TRUE(KestCipherTestPeer::isCryptoInit());
    EXPECT_TRUE(KestCipherTestPeer::secLogLock());
    // A reload by the second constructor or the assignment would pick up this passphrase and show
    // in both the cipher text and the derivation count.
    tree.writeCryptoCfg(cfg("cryptopassphrase = later\n"));
    KestAESCipher second;
    second = first;
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase("at construction", kProbe));
    EXPECT_EQ(kestProvCallCount(KEST_OP_PBKDF), 1);
    EXPECT_EQ(kestProvCallCount(KEST_OP_INIT_LOG_LOCK), logLockBefore ? 0 : 1);
  });
}

TEST(DynamicKey, DerivationFailureFallsBackToDefaultKey) {
  RunInFreshProcess([] {
    TempInstallation tree;
    tree.writeCryptoCfg(cfg("cryptopassphrase = open sesame\n"));
    tree.activate();
    // Armed after the wrapper's reset and before the first use, so it hits the derivation made by
    // the load.
    kestProvFailNthCall(KEST_OP_PBKDF, 1);
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underDefaultKey(kProbe));
  });
}

// Needs no fresh process, as each call reads the file anew. Result 0 means there is a passphrase
// to derive from. On -1 the out argument still tells cases apart: untouched without a file,
// emptied when there is no usable value, and "default" for the special word.
TEST(CipherPassPhrase, ResultsAndOutArgument) {
  struct Case {
    const char* what;
    const char* file;  // null: no file
    int result;
    std::string out;
  } cases[] = {
      {"no file", nullptr, -1, "untouched"},
      {"plain", "cryptopassphrase = pw\n", 0, "pw"},
      {"both empty", "cryptopassphrase_encrypted =\n", -1, ""},
      {"default", "cryptopassphrase = default\n", -1, "default"},
      {"undecryptable", "cryptopassphrase_encrypted = 00\ncryptopassphrase = pw\n", -1, ""},
  };
  for (const Case& c : cases) {
    TempInstallation tree;
    if (c.file) tree.writeCryptoCfg(cfg(c.file));
    tree.activate();
    std::string out = "untouched";
    EXPECT_EQ(KestCipherTestPeer::getCipherPassPhrase(out), c.result) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
  // Covers the unset variable, and keeps later tests in this process from seeing the last tree's
  // path.
  kest_test::clearRoot();
  std::string out = "untouched";
  EXPECT_EQ(KestCipherTestPeer::getCipherPassPhrase(out), -1);
  EXPECT_EQ(out, "untouched");
}

// --- passphrase-derived keys ---

std::vector<unsigned char> keyOf(const unsigned char* p) {
  // Copies exactly 16 bytes, the AES-128 key size, so p must point to at least that many and still
  // be allocated.
  return std::vector<unsigned char>(p, p + 16);
}

// The check for the special word looks past the given length, while the derivation uses exactly
// that many bytes. So "default" with 7 gives the default key, "defaultXYZ" with 7 derives from the
// same seven letters, and "default" with 8 derives from eight bytes including the terminator.
TEST(GenerateKey, SpecialCasesAndDerivation) {
  const auto defaultKey = kest_test::configuredDefaultKey();
  struct Case {
    const char* what;
    const char* passphrase;
    int length;
    std::vector<unsigned char> key;
  } cases[] = {
      {"null", nullptr, 0, defaultKey},
      {"\"default\", 7", "default", 7, defaultKey},
      {"\"default\", 8 (counts the terminator)", "default", 8,
       kest_test::opensslLibraryKdf(std::string("default\0", 8))},
      {"length 0", "something", 0, defaultKey},
      {"empty text, length 5", "", 5, defaultKey},
      {"longer text, length 7", "defaultXYZ", 7, kest_test::opensslLibraryKdf("default")},
      {"ordinary", "correct horse", 13, kest_test::opensslLibraryKdf("correct horse")},
  };
  for (const Case& c : cases) {
    unsigned char* key = nullptr;
    int keyLength = 0;
    EXPECT_EQ(KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(c.passphrase),
                                         c.length, key, keyLength),
              0)
        << c.what;
    // Fatal on purpose, since the lines below read through the pointer.
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(keyLength, 16);
    EXPECT_EQ(keyOf(key), c.key) << c.what;
    KestAESCipher_i::freeText(reinterpret_cast<char*>(key));
  }
}

TEST(GenerateKey, DerivationFailureStillHandsOverTheBuffer) {
  // This test runs in the shared test process, so earlier calls must be cleared before the first
  // one is chosen to fail.
  kestProvResetFaults();
  kestProvFailNthCall(KEST_OP_PBKDF, 1);
  unsigned char* key = nullptr;
  int keyLength = 0;
  EXPECT_NE(
      KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>("pw"), 2, key, keyLength),
      0);
  // The buffer is allocated and its length set even on an error result, so a caller has to release
  // it on both paths.
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(keyLength, 16);
  delete[] key;
}

TEST(GenerateKey, AllThreeRoutesGiveTheSameKey) {
  const std::string passphrase = "one passphrase, three routes";
  unsigned char* generated = nullptr;
  int keyLength = 0;
  ASSERT_EQ(KestAESCipher::generateKey(reinterpret_cast<const unsigned char*>(passphrase.c_str()),
                                       static_cast<int>(passphrase.size()), generated, keyLength),
            0);
  // Returns a new buffer that the caller must release, with no status to report a failure.
  const unsigned char* derived = KestCipherTestPeer::generateDynamicKeyFromPassphrase(passphrase);
  EXPECT_EQ(keyOf(generated), kest_test::opensslLibraryKdf(passphrase));
  EXPECT_EQ(keyOf(derived), kest_test::opensslLibraryKdf(passphrase));
  EXPECT_EQ(KestAESCipher::encryptEx(kProbe, passphrase, 0), underPassphrase(passphrase, kProbe));
  delete[] generated;
  delete[] derived;
  // The configured-file route needs its own process because this one may already hold a loaded
  // dynamic key.
  RunInFreshProcess([&] {
    TempInstallation tree;
    tree.writeCryptoCfg(cfg("cryptopassphrase = " + passphrase + "\n"));
    tree.activate();
    EXPECT_EQ(KestAESCipher::encryptEx(kProbe), underPassphrase(passphrase, kProbe));
  });
}

TEST(GenerateKey, DynamicKeyFromPassphraseSpecialCases) {
  const unsigned char* k = KestCipherTestPeer::generateDynamicKeyFromPassphrase("default");
  EXPECT_EQ(keyOf(k), kest_test::configuredDefaultKey());
  delete[] k;
  kestProvResetFaults();
  // Unlike generateKey, which returns an error here, this function hides the failed derivation and
  // hands back a copy of the default key.
  kestProvFailNthCall(KEST_OP_PBKDF, 1);
  k = KestCipherTestPeer::generateDynamicKeyFromPassphrase("anything");
  EXPECT_EQ(keyOf(k), kest_test::configuredDefaultKey());
  delete[] k;
}

}  // namespace
