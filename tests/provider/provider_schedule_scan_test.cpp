// SPDX-License-Identifier: Apache-2.0
// Building and using an AES schedule leaves no copy of the key anywhere but in the schedule:
// not on the dead stack of the provider's calls, not elsewhere in the process once the caller
// wipes the schedule. Reads memory it does not own (a probe's dead stack, /proc/self/mem), so it
// is not run under valgrind.
#include <KestCryptoProvider.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "support/memory_scan.h"
#include "support/schedule_calls.h"
#include "support/stack_probe.h"

namespace {

using kest_test::decryptOn;
using kest_test::encryptOn;

// Set-up and blocks copy the key only into the schedule: once the caller wipes it, no copy is
// left, of any key length: not on the dead stack of the calls (run on a stack the probe owns;
// positive control: an unwiped copy there is found; not under ThreadSanitizer), nor anywhere
// else in the process.
TEST(ProviderScheduleScan, AWipedScheduleLeavesNoCopyOfTheKey) {
  std::uint32_t seed = 70;
  for (const std::size_t length : {16u, 24u, 32u}) {
    const kest_test::MaskedSecret secret = kest_test::MaskedSecret::pattern(++seed, length);
    KestProvAesSchedule enc;
    KestProvAesSchedule dec;
    unsigned char key[32];
    secret.unmaskInto(key);
    const int n = static_cast<int>(length);
    bool ok = true;
#if !defined(__SANITIZE_THREAD__)  // its runtime reuses the dead stack the probe reads
    {
      kest_test::StackProbe control([&] {
        unsigned char copy[32];
        std::memcpy(copy, key, sizeof copy);
        __asm__ __volatile__("" : : "r"(copy) : "memory");
      });
      ASSERT_TRUE(control.ran() && control.contains(key, length))
          << "the probe does not see a copy";
    }
    const std::function<void()> steps[] = {
        [&] { ok &= symScheduleKey(KEST_PROV_AES_ENCRYPT, key, n, &enc) == 0; },
        [&] { ok &= symScheduleKey(KEST_PROV_AES_DECRYPT, key, n, &dec) == 0; },
        [&] {
          unsigned char block[16] = {9};
          ok &= encryptOn(enc, key, n, block, block) == 0 &&
                decryptOn(dec, key, n, block, block) == 0;
        }};
    int step = 0;
    for (const auto& run : steps) {
      kest_test::StackProbe probe(run);
      ASSERT_TRUE(probe.ran());
      EXPECT_FALSE(probe.contains(key, length))
          << "key length " << length << ", step " << step++ << ": a copy on the stack";
    }
#else
    unsigned char block[16] = {9};
    ok = symScheduleKey(KEST_PROV_AES_ENCRYPT, key, n, &enc) == 0 &&
         symScheduleKey(KEST_PROV_AES_DECRYPT, key, n, &dec) == 0 &&
         encryptOn(enc, key, n, block, block) == 0 && decryptOn(dec, key, n, block, block) == 0;
#endif
    ASSERT_TRUE(ok);
    kest_test::wipeTestBuffer(key, sizeof key);
    EXPECT_GE(kest_test::countInProcessMemory(secret), 2) << "the scan does not see the schedules";
    kest_test::wipeTestBuffer(&enc, sizeof enc);
    kest_test::wipeTestBuffer(&dec, sizeof dec);
    EXPECT_EQ(kest_test::countInProcessMemory(secret), 0) << "key length " << length;
  }
}

}  // namespace
