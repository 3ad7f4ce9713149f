// The blackout: every output dark while it is held, the lights running on underneath.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/light_organ.h"
#include "fakes.h"
#include "lights/key_table.h"

namespace kolibri {
namespace {

using testing::Rig;

struct LightsRecorder : LightOrganObserver {
  std::vector<uint8_t> values;
  void OnLights(uint8_t value) override { values.push_back(value); }
};

// Two light organs get the same events, one of them under a blackout for a while: the held one
// must put out nothing but 0x00 at each output step it runs, while its Lights follow the free
// one's exactly, and on release it must show what the free one shows.
TEST(Blackout, HoldsEveryOutputDarkWhileTheLightsRunOnUnderneath) {
  Rig held, free;
  LightsRecorder heldSeen, freeSeen;
  held.organ.SetObserver(&heldSeen);
  free.organ.SetObserver(&freeSeen);
  held.panel.direct = free.panel.direct = true;

  const auto both = [&](const std::function<void(Rig&)>& event) {
    event(held);
    event(free);
  };
  const auto key = [](uint16_t code) {
    return [code](Rig& rig) {
      uint16_t k = code;
      rig.organ.FormKeyDown(k);
    };
  };
  const auto step = [](Rig& rig) { rig.organ.StepPattern(); };
  const auto tick = [](Rig& rig) { rig.organ.SyncTimerTimer(); };

  both(key(vk::PRIOR));  // all on, before the blackout
  ASSERT_EQ(held.view.LampByte(), 0xFF);

  const size_t writesBefore = held.port.writes.size();
  held.organ.SetBlackout(true);
  EXPECT_TRUE(held.organ.Blackout());
  ASSERT_EQ(held.port.writes.size(), writesBefore + 1) << "holding runs one output step";
  EXPECT_EQ(held.port.writes.back(), std::make_pair(uint16_t{0x378}, uint8_t{0x00}));
  EXPECT_EQ(held.view.LampByte(), 0x00);
  EXPECT_EQ(heldSeen.values.back(), 0x00);
  EXPECT_EQ(held.organ.Pattern().Lights(), 0xFF) << "the light byte itself is kept";

  // Holding again changes nothing and runs no output step.
  held.organ.SetBlackout(true);
  EXPECT_EQ(held.port.writes.size(), writesBefore + 1);

  const size_t heldFrom = held.port.writes.size();
  const size_t seenFrom = heldSeen.values.size();
  const std::vector<std::function<void(Rig&)>> script = {
      key(100), step, step,          key(vk::HOME),   key(vk::END),   key(vk::END),
      key(101), tick, step,          key(vk::INSERT), key(vk::PRIOR), key(vk::NUMLOCK),
      step,     step, key(vk::CLEAR)};
  for (const auto& event : script) {
    both(event);
    EXPECT_EQ(held.organ.Pattern().Lights(), free.organ.Pattern().Lights());
    EXPECT_EQ(held.organ.Pattern().PatternMode(), free.organ.Pattern().PatternMode());
    EXPECT_EQ(held.organ.Pattern().PatternPhase(), free.organ.Pattern().PatternPhase());
    EXPECT_EQ(held.view.LampByte(), 0x00);
  }
  ASSERT_EQ(held.port.writes.size() - heldFrom, heldSeen.values.size() - seenFrom);
  ASSERT_GT(held.port.writes.size() - heldFrom, 8u) << "the script runs output steps";
  for (size_t i = heldFrom; i < held.port.writes.size(); ++i)
    EXPECT_EQ(held.port.writes[i], std::make_pair(uint16_t{0x378}, uint8_t{0x00})) << i;
  for (size_t i = seenFrom; i < heldSeen.values.size(); ++i) EXPECT_EQ(heldSeen.values[i], 0x00);
  ASSERT_NE(free.view.LampByte(), 0x00) << "the script must end with lights on to show them";

  const size_t writesAtRelease = held.port.writes.size();
  held.organ.SetBlackout(false);
  EXPECT_FALSE(held.organ.Blackout());
  ASSERT_EQ(held.port.writes.size(), writesAtRelease + 1) << "releasing runs one output step";
  EXPECT_EQ(held.port.writes.back().second, free.port.writes.back().second);
  EXPECT_EQ(held.view.LampByte(), free.view.LampByte());
  EXPECT_EQ(heldSeen.values.back(), free.view.LampByte());
  held.organ.SetBlackout(false);
  EXPECT_EQ(held.port.writes.size(), writesAtRelease + 1);

  // From here on both put out the same bytes.
  both(step);
  EXPECT_EQ(held.port.writes.back(), free.port.writes.back());
  EXPECT_EQ(held.view.LampByte(), free.view.LampByte());
}

TEST(Blackout, ClosingTheWindowUnderABlackoutStillEndsDark) {
  Rig rig;
  uint16_t allOn = vk::PRIOR;
  rig.organ.FormKeyDown(allOn);
  rig.organ.SetBlackout(true);
  rig.organ.FormDestroy();
  EXPECT_EQ(rig.port.writes.back().second, 0x00);
  EXPECT_EQ(rig.organ.Pattern().Lights(), 0x00);
  // Released after the end, the lights stay off.
  rig.organ.SetBlackout(false);
  EXPECT_EQ(rig.port.writes.back().second, 0x00);
}

}  // namespace
}  // namespace kolibri
