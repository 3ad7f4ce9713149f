#include "lights/chase_patterns.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes.h"
#include "lights/key_table.h"

namespace kolibri {
namespace {

using testing::Rig;

void ChoosePattern(Rig& rig, int digit) {
  uint16_t key = static_cast<uint16_t>(vk::NUMPAD0 + digit);
  rig.organ.FormKeyDown(key);
}

std::vector<uint8_t> Steps(Rig& rig, size_t count) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i) {
    rig.organ.StepPattern();
    bytes.push_back(rig.port.writes.back().second);
    EXPECT_EQ(rig.view.LampByte(), rig.organ.Pattern().Lights());
  }
  return bytes;
}

struct Cycle {
  int pattern;
  std::vector<uint8_t> bytes;  // one full cycle from a restart, then the first byte again
};

TEST(ChasePatterns, EveryPatternRunsItsCycleFromARestart) {
  const Cycle cycles[] = {
      {0, {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x01}},
      {1, {0xFF, 0x00, 0xFF}},
      {2, {0x81, 0x42, 0x24, 0x18, 0x24, 0x42, 0x81}},
      {3,
       {0x80, 0x01, 0x40, 0x02, 0x20, 0x04, 0x10, 0x08, 0x10, 0x04, 0x20, 0x02, 0x40, 0x01, 0x80}},
      {4, {0x55, 0xAA, 0x55}},
      {5,
       {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF, 0xFE, 0xFC, 0xF8, 0xF0, 0xE0, 0xC0, 0x80,
        0x00, 0x01}},
      {6, {0xF0, 0x0F, 0xF0}},
      {7, {0x00, 0x00}},
      {8, {0x00, 0x00}},
      {9, {0x00, 0x00}},
  };
  for (const Cycle& cycle : cycles) {
    Rig rig;
    ChoosePattern(rig, cycle.pattern);
    EXPECT_EQ(rig.organ.Pattern().PatternMode(), cycle.pattern);
    EXPECT_EQ(Steps(rig, cycle.bytes.size()), cycle.bytes) << "pattern " << cycle.pattern;
    // A second lap repeats the first: the phase came back to the first half.
    EXPECT_EQ(Steps(rig, cycle.bytes.size() - 1),
              std::vector<uint8_t>(cycle.bytes.begin() + 1, cycle.bytes.end()))
        << "pattern " << cycle.pattern;
  }
}

struct FromByte {
  int pattern;
  uint8_t phase;
  uint8_t start;
  std::vector<uint8_t> bytes;
};

TEST(ChasePatterns, BytesOffTheTablesAndTheTurns) {
  const FromByte cases[] = {
      {0, 1, 0x84, {0x08}},
      {0, 1, 0xC0, {0x80, 0x01}},
      {1, 1, 0x7F, {0xFF}},
      {1, 1, 0x81, {0x00}},
      {5, 1, 0x05, {0x0B, 0x17, 0x2F, 0x5F, 0xBF, 0x7F, 0xFF, 0xFE}},
      // Bytes a pattern has no row for stay, and are output again at every step.
      {2, 2, 0x18, {0x18, 0x18}},
      {3, 1, 0x08, {0x08, 0x08}},
      {3, 2, 0x00, {0x00, 0x00}},
      {3, 2, 0x80, {0x80, 0x80}},
      {4, 1, 0x57, {0x57, 0x57}},
      {6, 1, 0x12, {0x12, 0x12}},
      {7, 1, 0x12, {0x12}},
      // Phase 0 (never restarted) counts as the second half.
      {3, 0, 0x08, {0x10}},
      // Pattern 3 at its ends and in the middle: lamps 7, 1, 8, 1, 7 and 3, 5, 4, 5, 3.
      {3, 2, 0x40, {0x01, 0x80, 0x01, 0x40}},
      {3, 1, 0x04, {0x10, 0x08, 0x10, 0x04}},
  };
  for (const FromByte& c : cases) {
    Rig rig;
    rig.organ.Pattern().SetPattern(static_cast<uint8_t>(c.pattern), c.phase);
    rig.organ.Pattern().SetLights(c.start);
    EXPECT_EQ(Steps(rig, c.bytes.size()), c.bytes)
        << "pattern " << c.pattern << " from " << int{c.start} << " phase " << int{c.phase};
  }
}

TEST(ChasePatterns, AllOffKeyWhileAPatternRuns) {
  struct Case {
    int pattern;
    size_t stepsBefore;  // steps from a restart before Insert is pressed
    std::vector<uint8_t> after;
  };
  const Case cases[] = {
      {0, 3, {0x01}},
      {2, 2, {0x81}},              // first half: starts again
      {2, 5, {0x00, 0x00, 0x00}},  // second half: stays dark
      {3, 3, {0x80}},
      {3, 9, {0x00, 0x00}},
      {5, 3, {0x01}},
      {5, 10, {0x00, 0x01, 0x03}},  // second half: one more dark step, then fills again
  };
  for (const Case& c : cases) {
    Rig rig;
    ChoosePattern(rig, c.pattern);
    Steps(rig, c.stepsBefore);
    uint16_t insert = vk::INSERT;
    rig.organ.FormKeyDown(insert);
    EXPECT_EQ(rig.view.LampByte(), 0x00);
    EXPECT_EQ(Steps(rig, c.after.size()), c.after) << "pattern " << c.pattern;
  }
}

TEST(ChasePatterns, NumLockDecidesWhetherAStepRuns) {
  Rig rig;
  ChoosePattern(rig, 2);
  Steps(rig, 5);  // second half, 0x24
  const size_t writes = rig.port.writes.size();
  const int refreshes = rig.view.lampRefreshes;

  rig.keys.state = 0;  // NumLock off, key not held
  rig.organ.StepPattern();
  EXPECT_EQ(rig.organ.Pattern().Lights(), 0x24);
  EXPECT_EQ(rig.organ.Pattern().PatternPhase(), 2);
  EXPECT_EQ(rig.port.writes.size(), writes);
  EXPECT_EQ(rig.view.lampRefreshes, refreshes);

  rig.keys.state = static_cast<int16_t>(0x8000);  // off, but the key is held down
  rig.organ.StepPattern();
  EXPECT_EQ(rig.organ.Pattern().Lights(), 0x42);
  EXPECT_EQ(rig.port.writes.size(), writes + 1);
}

}  // namespace
}  // namespace kolibri
