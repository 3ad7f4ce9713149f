// The input's loud level: the peak that one buffer in twenty reaches, over a window or a whole
// track, and when it counts as too quiet.

#include "analysis/input_level.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace kolibri {
namespace {

// A buffer whose largest distance from 128 is `peak` (on one sample, below or above 128).
std::array<uint8_t, 512> Buffer(int peak, bool below = false) {
  std::array<uint8_t, 512> buffer;
  buffer.fill(128);
  buffer[100] = static_cast<uint8_t>(below ? 128 - peak : 128 + std::min(peak, 127));
  return buffer;
}

TEST(InputLevel, LoudPeakIsWhatOneBufferInTwentyReaches) {
  struct Case {
    std::vector<std::pair<int, int>> buffers;  // peak, how many
    int loudPeak;
  };
  const Case cases[] = {
      {{}, 0},
      {{{0, 50}}, 0},  // digital silence
      {{{10, 100}}, 10},
      {{{10, 95}, {90, 5}}, 10},  // exactly one in twenty is not more than that
      {{{10, 94}, {90, 6}}, 90},
      {{{3, 80}, {40, 10}, {60, 10}}, 60},  // quiet parts do not pull it down
      {{{20, 999}, {128, 1}}, 20},          // nor does a click push it up
  };
  for (const Case& c : cases) {
    InputLevel level;
    for (const auto& [peak, count] : c.buffers) {
      for (int i = 0; i < count; ++i) level.Add(Buffer(peak).data(), 512);
    }
    EXPECT_EQ(level.LoudPeak(), c.loudPeak) << ::testing::PrintToString(c.buffers);
  }
  // Both directions from 128 count, up to full scale below it.
  InputLevel low;
  low.Add(Buffer(128, true).data(), 512);
  EXPECT_EQ(low.LoudPeak(), 128);
  EXPECT_DOUBLE_EQ(low.LoudPeakDbfs(), 0.0);
  EXPECT_NEAR(InputLevel::Dbfs(InputLevel::kQuietPeak), -18.06, 0.01);
  EXPECT_TRUE(std::isinf(InputLevel::Dbfs(0)));
}

TEST(InputLevel, AWindowForgetsWhatWentOut) {
  InputLevel level(10);
  for (int i = 0; i < 9; ++i) level.Add(Buffer(8).data(), 512);
  EXPECT_FALSE(level.Full());
  EXPECT_FALSE(level.TooQuiet());  // not yet a whole window
  level.Add(Buffer(8).data(), 512);
  EXPECT_TRUE(level.TooQuiet());
  for (int i = 0; i < 10; ++i) level.Add(Buffer(50).data(), 512);
  EXPECT_EQ(level.LoudPeak(), 50);
  EXPECT_EQ(level.Buffers(), 10);
  EXPECT_FALSE(level.TooQuiet());
  for (int i = 0; i < 10; ++i) level.Add(Buffer(0).data(), 512);
  EXPECT_TRUE(level.Silent());
  EXPECT_FALSE(level.TooQuiet());  // silence is no quiet sound
}

TEST(InputLevel, TooQuietForBeatsOnlyWhenHardlyAnyCame) {
  InputLevel level;
  for (int i = 0; i < 430; ++i) level.Add(Buffer(InputLevel::kQuietPeak - 1).data(), 512);
  // 430 buffers are just under 10 s: five beats are more than one every two seconds.
  EXPECT_TRUE(level.TooQuietForBeats(0));
  EXPECT_TRUE(level.TooQuietForBeats(4));
  EXPECT_FALSE(level.TooQuietForBeats(5));
  InputLevel loud;
  for (int i = 0; i < 430; ++i) loud.Add(Buffer(InputLevel::kQuietPeak).data(), 512);
  EXPECT_FALSE(loud.TooQuietForBeats(0));
}

}  // namespace
}  // namespace kolibri
