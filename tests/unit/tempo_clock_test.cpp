// The tempo clock alone: what one read of the interval average does to the timer, SyncHold and
// the owner (retune, a tick at once, a confirmation), and how an outside source holds it.

#include "core/tempo_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "tempo/sync_clock.h"

namespace kolibri {
namespace {

using testing::FakeClock;
using testing::FakeTimer;

// Records what the clock asks of its owner, with the timer's state at that moment.
struct RecordingHost : TempoClock::Host {
  const FakeTimer& timer;
  std::vector<std::string> calls;
  explicit RecordingHost(const FakeTimer& t) : timer(t) {}
  void ClockRetunes(int32_t period) override {
    calls.push_back("retune " + std::to_string(period));
  }
  void ClockTicksNow() override {
    calls.push_back(std::string("tick, timer ") + (timer.enabled ? "on" : "off") + " at " +
                    std::to_string(timer.interval));
  }
};

struct ClockRig {
  FakeClock clock;
  FakeTimer timer;
  RecordingHost host{timer};
  TempoClock tempo{timer, clock, host};

  void Fill(int32_t interval) {
    for (int i = 0; i < 10; ++i) tempo.PushInterval(interval);
  }
};

TEST(TempoClock, OneReadOfTheAverageRetunesConfirmsOrLeavesTheClock) {
  struct Case {
    const char* name;
    uint8_t hold;
    bool running;
    uint32_t period;
    std::vector<int32_t> history;
    std::optional<int64_t> sinceTick;  // empty: never ticked
    std::vector<std::string> calls;
    uint8_t holdAfter;
    bool runningAfter;
    uint32_t periodAfter;
  };
  const std::vector<int32_t> steady(10, 500);
  const Case cases[] = {
      {"start-up retunes and ticks at once",
       SyncClock::kRetuneAt,
       false,
       1000,
       steady,
       std::nullopt,
       {"retune 500", "tick, timer off at 500"},
       1,
       true,
       500},
      {"in tolerance confirms", 1, true, 500, steady, 100, {}, 2, true, 500},
      {"the tenth confirmation retunes", 9, true, 500, steady, 100, {}, 10, true, 500},
      {"at ten it retunes, no tick after a recent one",
       SyncClock::kRetuneAt,
       true,
       500,
       steady,
       375,
       {"retune 500"},
       1,
       true,
       500},
      {"a tick more than 3/4 period ago comes at once",
       SyncClock::kRetuneAt,
       true,
       500,
       steady,
       376,
       {"retune 500", "tick, timer off at 500"},
       1,
       true,
       500},
      {"out of tolerance retunes",
       3,
       true,
       500,
       std::vector<int32_t>(10, 400),
       100,
       {"retune 400"},
       1,
       true,
       400},
      {"not all ten in band: no check",
       3,
       true,
       500,
       {500, 500, 500, 500, 400, 500, 500, 600, 500, 500},
       100,
       {},
       3,
       true,
       500},
      {"not full: no check", 3, true, 500, std::vector<int32_t>(9, 400), 100, {}, 3, true, 500},
  };
  for (const Case& c : cases) {
    ClockRig rig;
    for (int32_t interval : c.history) rig.tempo.PushInterval(interval);
    rig.timer.enabled = c.running;
    rig.timer.interval = c.period;
    rig.tempo.SetSyncHold(c.hold);
    if (c.sinceTick) rig.tempo.SetLastSyncTick(rig.clock.now - *c.sinceTick);
    rig.tempo.IntervalAverage();
    EXPECT_EQ(rig.host.calls, c.calls) << c.name;
    EXPECT_EQ(rig.tempo.SyncHold(), c.holdAfter) << c.name;
    EXPECT_EQ(rig.timer.enabled, c.runningAfter) << c.name;
    EXPECT_EQ(rig.timer.interval, c.periodAfter) << c.name;
  }
}

TEST(TempoClock, AnOutsideSourceHoldsTheClockUntilItLetsGo) {
  for (bool restart : {true, false}) {
    ClockRig rig;
    rig.Fill(500);
    rig.tempo.IntervalAverage();  // runs at 500 ms
    rig.host.calls.clear();
    rig.tempo.TakeOutsideBeats(476);
    EXPECT_TRUE(rig.tempo.OutsideBeats());
    EXPECT_FALSE(rig.timer.enabled);
    EXPECT_EQ(rig.timer.interval, 476u);
    // Beats far off the source's period neither retune nor confirm.
    rig.Fill(300);
    rig.tempo.SetSyncHold(SyncClock::kRetuneAt);
    rig.tempo.IntervalAverage();
    EXPECT_TRUE(rig.host.calls.empty());
    EXPECT_FALSE(rig.timer.enabled);
    rig.tempo.SetSyncHold(4);
    rig.tempo.ReleaseOutsideBeats(restart);
    EXPECT_FALSE(rig.tempo.OutsideBeats());
    // Restarted, the timer goes on with the source's period and the next check retunes.
    EXPECT_EQ(rig.timer.enabled, restart);
    EXPECT_EQ(rig.timer.interval, 476u);
    EXPECT_EQ(rig.tempo.SyncHold(), restart ? SyncClock::kRetuneAt : 4);
  }
}

TEST(TempoClock, NoteTickIsWhatARetuneMeasuresFrom) {
  ClockRig rig;
  rig.Fill(500);
  rig.tempo.SetSyncHold(SyncClock::kRetuneAt);
  EXPECT_FALSE(rig.tempo.LastSyncTick());
  rig.tempo.NoteTick();
  EXPECT_EQ(rig.tempo.LastSyncTick(), rig.clock.now);
  rig.clock.now += 200;
  rig.tempo.IntervalAverage();
  EXPECT_EQ(rig.host.calls, std::vector<std::string>{"retune 500"});
}

}  // namespace
}  // namespace kolibri
