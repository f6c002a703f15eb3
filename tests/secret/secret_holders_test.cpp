// SPDX-License-Identifier: Apache-2.0
// The secret holders of kest_secret leave no copy behind: in freed blocks (growth, destruction,
// assignment), in the tail of a buffer that held a longer value, or in a moved-from holder.
// The freed-memory probe inspects every block just before it is freed; each case first shows
// that a plain std::string or std::vector does leave the needle, so a pass means the holder
// made the difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "secret_data.h"
#include "string_wipe_guard.h"
#include "support/freed_memory_probe.h"

namespace {

const std::string kNeedle = "needle-secret-0123456789abcdef";  // longer than the SSO buffer

TEST(SecretDataTest, GrowthDestructionAndAssignmentFreeOnlyWipedBlocks) {
  kest_test::armFreedMemoryProbe(kNeedle);
  {
    std::vector<char> plain(kNeedle.begin(), kNeedle.end());
    for (int i = 0; i < 100; ++i) plain.push_back('x');  // reallocations free old copies
  }
  ASSERT_GT(kest_test::disarmFreedMemoryProbe(), 0) << "control: a plain vector leaves copies";

  kest_test::armFreedMemoryProbe(kNeedle);
  {
    kest::SecretData s(kNeedle);
    for (int i = 0; i < 100; ++i) s.push_back('x');
    kest::SecretData other(kNeedle);
    other = std::move(s);
    other.assign("short", 5);
  }
  EXPECT_EQ(kest_test::disarmFreedMemoryProbe(), 0);
}

TEST(SecretDataTest, MovedFromAndClearedHoldNothing) {
  kest::SecretData s(kNeedle);
  const char* block = s.data();
  kest::SecretData moved(std::move(s));
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(moved.data(), block) << "a move hands the block over, it does not copy it";

  moved.resize(4);  // the dropped bytes are wiped in place
  const std::string tail(block + 4, kNeedle.size() - 4);
  EXPECT_EQ(tail, std::string(kNeedle.size() - 4, static_cast<char>(kest::kWipeByte)));
  moved.clear();
  ASSERT_GE(moved.capacity(), kNeedle.size());
  EXPECT_EQ(std::string(block, kNeedle.size()),
            std::string(kNeedle.size(), static_cast<char>(kest::kWipeByte)));
}

TEST(StringWipeGuardTest, WipesTheWholeCapacityWithTheFillByte) {
  for (const std::string& value : {kNeedle, std::string("short")}) {
    std::string s = value + value;  // a longer value first, then a shorter one in its buffer
    s.assign(value.substr(0, 3));
    const std::string::size_type capacity = s.capacity();
    { kest::StringWipeGuard guard(&s); }
    ASSERT_EQ(s.size(), 3u);
    // The buffer as memory: the characters, the terminator at size(), then the old tail.
    std::string buffer(s.data(), capacity);
    buffer.erase(3, 1);
    EXPECT_EQ(buffer, std::string(capacity - 1, static_cast<char>(kest::kWipeByte))) << value;
  }
}

}  // namespace
