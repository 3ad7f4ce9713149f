// The light organ's start, stop, output step, keys and state label.

#include "core/light_organ.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "lights/key_table.h"

namespace kolibri {
namespace {

using testing::Rig;

TEST(LightOrgan, CreationSetsTheDefaultsAndClearsTheLights) {
  Rig rig(false);
  rig.organ.Pattern().SetLights(0x5A);
  rig.clock.now = 123'456;
  rig.organ.FormCreate();
  EXPECT_EQ(rig.organ.StartKan(), 1);
  EXPECT_EQ(rig.organ.EndKan(), 7);
  EXPECT_EQ(rig.organ.Pattern().Lights(), 0x00);
  EXPECT_EQ(rig.organ.Tempo().SyncHold(), 10);
  EXPECT_EQ(rig.organ.Gate().LastBeat(), 123'456);
  EXPECT_FALSE(rig.organ.Tempo().LastSyncTick().has_value());
  EXPECT_FALSE(rig.organ.Gate().Armed());
  EXPECT_EQ(rig.audio.starts, 1);
  ASSERT_EQ(rig.port.writes.size(), 1u);
  EXPECT_EQ(rig.port.writes[0], std::make_pair(uint16_t{0x378}, uint8_t{0x00}));
  for (int channel = 1; channel <= 8; ++channel) EXPECT_EQ(rig.view.lamps[channel], kWhite);
}

TEST(LightOrgan, DestructionClearsTheLightsBeforeCaptureStops) {
  Rig rig;
  uint16_t allOn = vk::PRIOR;
  rig.organ.FormKeyDown(allOn);
  EXPECT_EQ(rig.view.LampByte(), 0xFF);
  rig.organ.FormDestroy();
  EXPECT_EQ(rig.port.writes.back().second, 0x00);
  EXPECT_EQ(rig.view.LampByte(), 0x00);
  EXPECT_EQ(rig.audio.stops, 1);
}

TEST(LightOrgan, OutputStepPutsTheByteOnThePortAndPaintsTheLamps) {
  Rig rig;
  for (int value : {0x01, 0x80, 0xA5, 0xFF, 0x00}) {
    rig.organ.Pattern().SetLights(static_cast<uint8_t>(value));
    rig.organ.OutputLights(static_cast<uint8_t>(value));
    EXPECT_EQ(rig.port.writes.back(), std::make_pair(uint16_t{0x378}, uint8_t(value)));
    for (int channel = 1; channel <= 8; ++channel) {
      EXPECT_EQ(rig.view.lamps[channel], (value >> (channel - 1) & 1) ? kRed : kWhite)
          << "value " << value << " channel " << channel;
    }
  }
}

TEST(LightOrgan, KeyTable) {
  struct Case {
    uint16_t code;
    uint8_t before;
    uint8_t after;
    bool output;  // the key runs the output step
  };
  const Case cases[] = {
      {vk::CLEAR, 0x00, 0x10, true},
      {vk::PRIOR, 0x12, 0xFF, true},
      {vk::NEXT, 0x04, 0x00, true},
      {vk::END, 0x00, 0x01, true},
      {vk::HOME, 0xFF, 0xBF, true},
      {vk::LEFT, 0x00, 0x08, true},
      {vk::UP, 0x00, 0x80, true},
      {vk::RIGHT, 0x00, 0x20, true},
      {vk::DOWN, 0x00, 0x02, true},
      {vk::INSERT, 0xFF, 0x00, true},
      {96, 0xFF, 0x00, false},
      {105, 0x3C, 0x00, false},
      {vk::NUMLOCK, 0x3C, 0x00, false},
      // Keys without a row: Delete, keypad point, plus, minus, times, divide, Enter, a letter.
      {46, 0x3C, 0x3C, false},
      {110, 0x3C, 0x3C, false},
      {107, 0x3C, 0x3C, false},
      {109, 0x3C, 0x3C, false},
      {106, 0x3C, 0x3C, false},
      {111, 0x3C, 0x3C, false},
      {13, 0x3C, 0x3C, false},
      {65, 0x3C, 0x3C, false},
      {0, 0x3C, 0x3C, false},
      {0xFFFF, 0x3C, 0x3C, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.organ.Pattern().SetLights(c.before);
    rig.organ.Pattern().SetPattern(4, 2);
    const size_t writes = rig.port.writes.size();
    uint16_t key = c.code;
    rig.organ.FormKeyDown(key);
    EXPECT_EQ(key, c.code) << "the code is handed back unchanged";
    EXPECT_EQ(rig.organ.Pattern().Lights(), c.after) << "code " << c.code;
    EXPECT_EQ(rig.port.writes.size(), writes + (c.output ? 1 : 0)) << "code " << c.code;
    if (c.output) {
      EXPECT_EQ(rig.view.LampByte(), c.after) << "code " << c.code;
    }
    const bool pattern = c.code >= 96 && c.code <= 105;
    EXPECT_EQ(rig.organ.Pattern().PatternMode(), pattern ? c.code - 96 : 4) << "code " << c.code;
    const bool restart = pattern || c.code == vk::NUMLOCK;
    EXPECT_EQ(rig.organ.Pattern().PatternPhase(), restart ? 1 : 2) << "code " << c.code;
  }
}

TEST(LightOrgan, ChannelKeysToggleAtEveryPress) {
  Rig rig;
  uint16_t end = vk::END;
  rig.organ.FormKeyDown(end);
  EXPECT_EQ(rig.view.LampByte(), 0x01);
  rig.organ.FormKeyDown(end);
  EXPECT_EQ(rig.view.LampByte(), 0x00);
}

TEST(LightOrgan, PatternKeyChangesTheLampsOnlyAtTheNextStep) {
  Rig rig;
  uint16_t allOn = vk::PRIOR;
  rig.organ.FormKeyDown(allOn);
  uint16_t five = 101;
  rig.organ.FormKeyDown(five);
  EXPECT_EQ(rig.view.LampByte(), 0xFF);
  rig.organ.StepPattern();
  EXPECT_EQ(rig.view.LampByte(), 0x01);
}

TEST(LightOrgan, StateLabelFollowsTheNumLockState) {
  struct Case {
    int16_t state;
    const char* text;
  };
  const Case cases[] = {{0, "Manuell"},
                        {1, "Auto"},
                        {static_cast<int16_t>(0x8000), "Auto"},
                        {static_cast<int16_t>(0x8001), "Auto"}};
  Rig rig;
  for (const Case& c : cases) {
    rig.keys.state = c.state;
    rig.organ.StateTimerTimer();
    EXPECT_EQ(rig.view.stateText, c.text);
  }
}

}  // namespace
}  // namespace kolibri
