// SPDX-License-Identifier: Apache-2.0
// AES on schedules the library owns, seen from the public API: cipher text byte for byte what
// OpenSSL's AES-128-ECB gives (random keys and plaintexts, every key); the kept schedules of
// the default and dynamic key after a fork (the child's page reads as zeros: it must build its
// own, not encrypt under zeros), after a reload of the dynamic key, and in their page's flags;
// and the per-call path when the provider builds no schedule.
#include <KestCipher.h>
#include <KestProviderFaults.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aes/block_engine.h"
#include "aes/key_state.h"
#include "support/expected_keys.h"
#include "support/fresh_process.h"
#include "support/installation.h"
#include "support/memory_scan.h"
#include "support/openssl_reference.h"
#include "support/vm_flags.h"

namespace {

using kest_test::expectedCipherText;
using kest_test::underDefaultKey;
using kest_test::underPassphrase;

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The library's zero-fill removal, applied to what a plaintext must decrypt to.
std::string withoutTrailingZeros(std::string s) {
  const std::size_t last = s.find_last_not_of('\0');
  s.resize(last == std::string::npos ? s.size() : last + 1);
  return s;
}

std::string encryptWithKey(const unsigned char* key, const std::string& plain) {
  char* text = nullptr;
  int len = static_cast<int>(plain.size());
  const int rc = KestAESCipher_i::encryptWithKey_128(reinterpret_cast<const char*>(key),
                                                     plain.data(), &text, len);
  std::string out = rc == 0 ? std::string(text, static_cast<std::size_t>(len)) : "";
  KestAESCipher_i::freeText(text);
  return out;
}

std::string decryptWithKey(const unsigned char* key, const std::string& text, int len) {
  char* plain = nullptr;
  const int rc = KestAESCipher_i::decryptWithKey_128(reinterpret_cast<const char*>(key),
                                                     text.c_str(), &plain, len);
  std::string out = rc == 0 ? std::string(plain, static_cast<std::size_t>(len)) : "<failed>";
  KestAESCipher_i::freeText(plain);
  return out;
}

// Random caller keys and plaintexts of 1 to 100 bytes (whole blocks and short last chunks);
// the default and the dynamic key over the same plaintexts, on their kept schedules.
TEST(OwnedSchedule, CipherTextIsOpenSslAes128EcbForRandomKeysAndPlaintexts) {
  kest_test::RunInFreshProcess([] {
    kest_test::TempInstallation tree;
    tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = differential passphrase\n");
    tree.activate();
    std::mt19937 rng(2112);
    for (int i = 0; i < 400; ++i) {
      unsigned char key[16];
      for (unsigned char& b : key) b = static_cast<unsigned char>(rng() & 0xff);
      // No zero byte: the caller-key path hands text up to the first zero back.
      std::string plain = randomBytes(rng, 1 + rng() % 100);
      for (char& c : plain) c = c == '\0' ? 'z' : c;
      const std::string text = encryptWithKey(key, plain);
      ASSERT_EQ(text, expectedCipherText(key, 16, plain)) << "caller key, case " << i;
      ASSERT_EQ(decryptWithKey(key, text, static_cast<int>(text.size())), plain) << "case " << i;

      const std::string any = randomBytes(rng, 1 + rng() % 100);
      ASSERT_EQ(KestAESCipher::encrypt(any), underDefaultKey(any)) << "default key, case " << i;
      ASSERT_EQ(KestAESCipher::decrypt(underDefaultKey(any)), withoutTrailingZeros(any)) << i;
      const std::string dynamic = underPassphrase("differential passphrase", any);
      ASSERT_EQ(KestAESCipher::encryptEx(any), dynamic) << "dynamic key, case " << i;
      ASSERT_EQ(KestAESCipher::decryptEx(dynamic), withoutTrailingZeros(any)) << i;
    }
  });
}

// What a forked child encrypts, read back over a pipe: a child whose wiped schedule page were
// taken for built schedules would encrypt under zeros, or not at all.
std::vector<std::string> encryptInChild(const std::string& plain) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<char> vector;
    KestAESCipher::encrypt(plain, vector);
    const std::string out = KestAESCipher::encrypt(plain) + "\n" + KestAESCipher::encryptEx(plain) +
                            "\n" + KestAESCipher::convertVct2String(vector) + "\n";
    const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::string all;
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    all.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OwnedSchedule, AChildForkedAfterTheSchedulesAreBuiltEncryptsForTheParent) {
  kest_test::RunInFreshProcess([] {
    kest_test::TempInstallation tree;
    tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = parent and child\n");
    tree.activate();
    const std::string plain = "written by the child, read by the parent";
    // Both keys' schedules are built in the parent before the fork.
    const std::string byParent = KestAESCipher::encrypt(plain);
    const std::string byParentEx = KestAESCipher::encryptEx(plain);
    ASSERT_EQ(KestAESCipher::decrypt(byParent), plain);
    ASSERT_EQ(KestAESCipher::decryptEx(byParentEx), plain);

    const std::vector<std::string> lines = encryptInChild(plain);
    ASSERT_EQ(lines.size(), 3u) << "the child wrote no cipher text";
    EXPECT_EQ(KestAESCipher::decrypt(lines[0]), plain) << "default key";
    EXPECT_EQ(KestAESCipher::decryptEx(lines[1]), plain) << "dynamic key";
    EXPECT_EQ(lines[0], byParent);
    EXPECT_EQ(lines[1], byParentEx);
    std::vector<char> vector;
    KestAESCipher::encrypt(plain, vector);
    EXPECT_EQ(lines[2], KestAESCipher::convertVct2String(vector)) << "default key, vector overload";
    // The parent's schedules are untouched by the child's.
    EXPECT_EQ(KestAESCipher::encryptEx(plain), byParentEx);
  });
}

TEST(OwnedSchedule, AReloadedDynamicKeyGetsItsOwnSchedules) {
  kest_test::RunInFreshProcess([] {
    kest_test::TempInstallation tree;
    tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = first passphrase\n");
    tree.activate();
    const std::string plain = "before and after the reload";
    ASSERT_EQ(KestAESCipher::encryptEx(plain), underPassphrase("first passphrase", plain));
    tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = second passphrase\n");
    KestAESCipher::setCryptoBoolean(false);
    EXPECT_EQ(KestAESCipher::encryptEx(plain), underPassphrase("second passphrase", plain));
    EXPECT_EQ(KestAESCipher::decryptEx(underPassphrase("second passphrase", plain)), plain);
    std::string back;
    EXPECT_EQ(KestAESCipher_i::decryptEx(underPassphrase("second passphrase", plain), back), 0);
    EXPECT_EQ(back, plain);
  });
}

// A transform holds its generation of the dynamic key's schedules with no lock: reloads meanwhile
// neither change nor free it, the transform still works under the key it copied, and the
// generation is wiped when its last use ends. More reloads than generations while every one is
// in use leave the newest without a kept schedule, and its calls schedule the key themselves.
TEST(OwnedSchedule, AReloadNeverChangesTheScheduleOfATransformInFlight) {
  kest_test::RunInFreshProcess([] {
    kest_test::TempInstallation tree;
    const auto load = [&](const std::string& passphrase) {
      tree.writeCryptoCfg("[Crypto]\ncryptopassphrase = " + passphrase + "\n");
      KestAESCipher::setCryptoBoolean(false);
      ASSERT_EQ(KestAESCipher::encryptEx("x"), underPassphrase(passphrase, "x"));
    };
    const auto encryptOn = [](const kest::DynamicKeyCopy& copy, const std::string& plain) {
      std::string text;
      return kest::encryptToCipherText(reinterpret_cast<const unsigned char*>(plain.data()),
                                       plain.size(), copy.blockKey(), text)
                 ? text
                 : std::string();
    };
    tree.activate();
    const std::string plain = "in flight across reloads";
    std::vector<std::string> passphrases;
    std::vector<std::unique_ptr<kest::DynamicKeyCopy>> inFlight;
    std::vector<std::string> scheduleBytes;
    for (int i = 0; i < 6; ++i) {
      passphrases.push_back("passphrase " + std::to_string(i));
      load(passphrases.back());
      inFlight.push_back(std::make_unique<kest::DynamicKeyCopy>(KEST_PROV_AES_ENCRYPT));
      ASSERT_TRUE(inFlight.back()->ok());
      const KestProvAesSchedule* schedule = inFlight.back()->blockKey().schedule;
      scheduleBytes.push_back(schedule == nullptr
                                  ? std::string()
                                  : std::string(reinterpret_cast<const char*>(schedule->opaque),
                                                sizeof schedule->opaque));
    }
    for (std::size_t i = 0; i < inFlight.size(); ++i) {
      SCOPED_TRACE(passphrases[i]);
      const KestProvAesSchedule* schedule = inFlight[i]->blockKey().schedule;
      // Four generations: the first four loads keep one each, the later ones find none free.
      EXPECT_EQ(schedule != nullptr, i < 4);
      if (schedule != nullptr) {
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(schedule->opaque),
                                sizeof schedule->opaque) == scheduleBytes[i])
            << "a reload changed a schedule in use";
      }
      EXPECT_EQ(encryptOn(*inFlight[i], plain), underPassphrase(passphrases[i], plain));
    }
    // The last use of a retired generation wipes it; the current one stays built.
    const KestProvAesSchedule* retired = inFlight[0]->blockKey().schedule;
    inFlight[0].reset();
    const std::string zeros(sizeof retired->opaque, '\0');
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(retired->opaque),
                            sizeof retired->opaque) == zeros)
        << "the last use left its retired generation unwiped";
    inFlight.clear();
    // A load now finds free generations again and keeps a schedule.
    load("after the transforms ended");
    const kest::DynamicKeyCopy copy(KEST_PROV_AES_DECRYPT);
    EXPECT_NE(copy.blockKey().schedule, nullptr);
    EXPECT_EQ(KestAESCipher::decryptEx(underPassphrase("after the transforms ended", plain)),
              plain);
  });
}

using kest_test::vmFlagsOf;

// The schedules' page is left out of cores and wiped in a child; the dynamic key's page is left
// out of cores but inherited (a child keeps the loaded key).
TEST(OwnedSchedule, TheSchedulePageIsNotDumpedAndWipedOnFork) {
  kest_test::RunInFreshProcess([] {
    kest_test::clearRoot();
    ASSERT_FALSE(KestAESCipher::encryptEx("load").empty());
    ASSERT_NE(kest::keptScheduleStorage(), nullptr);
    const std::string schedules = vmFlagsOf(kest::keptScheduleStorage());
    const std::string key = vmFlagsOf(kest::dynamicKeyStorage());
    EXPECT_NE(schedules.find(" dd "), std::string::npos) << "VmFlags:" << schedules;
    EXPECT_NE(schedules.find(" wf "), std::string::npos) << "VmFlags:" << schedules;
    EXPECT_NE(key.find(" dd "), std::string::npos) << "VmFlags:" << key;
    EXPECT_EQ(key.find(" wf "), std::string::npos) << "VmFlags:" << key;
  });
}

// When the provider builds no schedule for a call's key, the call runs on the provider's
// per-thread blocks instead: the same cipher text, and no copy of the key left behind.
TEST(OwnedSchedule, WithoutASchedulePerCallTheBlocksGoThroughTheProviderAndForgetTheKey) {
  const kest_test::MaskedSecret key = kest_test::MaskedSecret::pattern(2024, 16);
  const std::string plain = "no schedule for this call";
  std::string text;
  std::string expected;
  {
    unsigned char k[16];
    key.unmaskInto(k);
    expected = expectedCipherText(k, 16, plain);
    kestProvResetFaults();
    kestProvFailNthCall(KEST_OP_SYM_SCHEDULE, 1);
    text = encryptWithKey(k, plain);
    EXPECT_EQ(kestProvCallCount(KEST_OP_SYM_SCHEDULE), 1);
    EXPECT_EQ(kestProvCallCount(KEST_OP_SYM_ENCRYPT), 2);
    kest_test::wipeTestBuffer(k, sizeof k);
  }
  kestProvResetFaults();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(kest_test::countInProcessMemory(key), 0) << "the provider kept the key";
}

}  // namespace
