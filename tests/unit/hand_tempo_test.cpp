// Corrections by hand: tap tempo, the tracker's step correction, the nudges of the tempo clock,
// and the light organ applying them to its clock.

#include "core/hand_tempo.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/light_organ.h"
#include "fakes.h"

namespace kolibri {
namespace {

TEST(TapTempo, FitsThePeriodAndPhaseFromTheFourthTapOfARun) {
  struct Case {
    const char* what;
    std::vector<int64_t> taps;
    std::optional<TappedTempo> last;  // what the last tap gives
  };
  const Case cases[] = {
      {"three taps: no tempo yet", {0, 500, 1000}, std::nullopt},
      {"four even taps", {0, 500, 1000, 1500}, TappedTempo{500, 1500}},
      {"uneven taps: the fitted line", {0, 490, 1010, 1500}, TappedTempo{502, 1503}},
      {"a bounce is not a tap", {0, 500, 560, 1000, 1500}, TappedTempo{500, 1500}},
      {"a pause starts a new run", {0, 500, 1000, 3100, 3600, 4100}, std::nullopt},
      {"the new run's fourth tap", {0, 500, 1000, 3100, 3600, 4100, 4600}, TappedTempo{500, 4600}},
      {"only the last eight taps count",
       {0, 1000, 2000, 2500, 3000, 3500, 4000, 4500, 5000, 5500},
       TappedTempo{500, 5500}},
      {"faster than 240 BPM is no tempo", {0, 200, 400, 600}, std::nullopt},
      {"a clock that went back starts a new run", {5000, 5500, 6000, 100, 600, 1100}, std::nullopt},
  };
  for (const Case& c : cases) {
    TapTempo taps;
    std::optional<TappedTempo> got;
    for (int64_t t : c.taps) got = taps.Tap(t);
    ASSERT_EQ(got.has_value(), c.last.has_value()) << c.what;
    if (!got) continue;
    EXPECT_NEAR(got->periodMs, c.last->periodMs, 0.01) << c.what;
    EXPECT_NEAR(got->beatMs, c.last->beatMs, 0.01) << c.what;
  }
}

TEST(StepCorrection, ShiftsAndStretchesThePredictedBeats) {
  constexpr double kPeriod = 500;
  struct Press {
    std::optional<Nudge> nudge;  // empty: a tap of 490 ms on 10010, nearest beat 10000
    double nowMs;
  };
  struct Case {
    const char* what;
    std::vector<Press> presses;
    double at10000, at10500;  // the steps of the beats at 10000 and 10500
  };
  const Case cases[] = {
      {"no correction", {}, 10000, 10500},
      {"earlier twice", {{Nudge::Earlier, 0}, {Nudge::Earlier, 0}}, 9980, 10480},
      {"later", {{Nudge::Later, 0}}, 10010, 10510},
      {"faster pivots on now", {{Nudge::Faster, 10000}}, 10000, 10497.5},
      {"slower pivots on now", {{Nudge::Slower, 10000}}, 10000, 10502.5},
      {"faster, then later", {{Nudge::Faster, 10000}, {Nudge::Later, 10100}}, 10010, 10507.5},
      {"reset", {{Nudge::Later, 0}, {Nudge::Slower, 10000}, {Nudge::Reset, 0}}, 10000, 10500},
      {"a tapped tempo", {{std::nullopt, 10010}}, 10010, 10500},
  };
  for (const Case& c : cases) {
    StepCorrection correction;
    for (const Press& press : c.presses) {
      if (press.nudge) {
        correction.Apply(*press.nudge, kPeriod, press.nowMs);
      } else {
        correction.Tapped(TappedTempo{490, press.nowMs}, 10000, kPeriod);
      }
    }
    EXPECT_NEAR(correction.Map(10000), c.at10000, 1e-6) << c.what;
    EXPECT_NEAR(correction.Map(10500), c.at10500, 1e-6) << c.what;
    // The search for the next step runs the other way.
    EXPECT_NEAR(correction.Unmap(correction.Map(12345)), 12345, 1e-6) << c.what;
    EXPECT_EQ(correction.Active(), !c.presses.empty() && c.presses.back().nudge != Nudge::Reset)
        << c.what;
  }
}

TEST(StepCorrection, EndsWhenTheTrackerLocksFarAway) {
  StepCorrection correction;
  correction.Apply(Nudge::Later, 500, 0);
  correction.Locked(519);  // under 4 %: still the same tempo
  EXPECT_TRUE(correction.Active());
  EXPECT_EQ(correction.ShiftMs(), 10);
  correction.Locked(479);
  EXPECT_FALSE(correction.Active());
  EXPECT_EQ(correction.Map(1000), 1000);
}

TEST(NudgeClock, MovesTheNextTickOrChangesThePeriod) {
  struct Case {
    const char* what;
    Nudge nudge;
    uint32_t period;
    int64_t remaining;
    double exact;  // before
    std::optional<ClockChange> want;
    double exactAfter;
  };
  const Case cases[] = {
      {"earlier", Nudge::Earlier, 500, 200, 0, ClockChange{500, 190, false, false}, 500},
      {"later", Nudge::Later, 500, 200, 0, ClockChange{500, 210, false, false}, 500},
      {"earlier than now: at once", Nudge::Earlier, 500, 5, 0, ClockChange{500, 1, false, false},
       500},
      {"faster keeps the next tick's distance from the last", Nudge::Faster, 500, 200, 0,
       ClockChange{498, 198, false, true}, 497.5},
      {"slower", Nudge::Slower, 400, 200, 0, ClockChange{402, 202, false, true}, 402},
      {"presses add up below a millisecond", Nudge::Faster, 498, 300, 497.5,
       ClockChange{495, 297, false, true}, 495.0125},
      {"a period set elsewhere is taken afresh", Nudge::Faster, 400, 300, 497.5,
       ClockChange{398, 298, false, true}, 398},
      {"reset: nothing kept", Nudge::Reset, 500, 200, 0, std::nullopt, 500},
  };
  for (const Case& c : cases) {
    double exact = c.exact;
    const std::optional<ClockChange> got = NudgeClock(c.nudge, c.period, c.remaining, exact);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    EXPECT_NEAR(exact, c.exactAfter, 1e-9) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->periodMs, c.want->periodMs) << c.what;
    EXPECT_EQ(got->firstMs, c.want->firstMs) << c.what;
    EXPECT_EQ(got->retune, c.want->retune) << c.what;
  }
}

// A tempo clock that knows its next expiry, fired by the test.
struct DueTimer : Timer {
  const testing::FakeClock& clock;
  bool enabled = false;
  uint32_t interval = 1000;
  int64_t due = 0;
  explicit DueTimer(const testing::FakeClock& c) : clock(c) {}
  void SetEnabled(bool on) override {
    enabled = on;
    if (on) due = clock.now + interval;
  }
  bool Enabled() const override { return enabled; }
  void SetInterval(uint32_t ms) override {
    interval = ms;
    if (enabled) due = clock.now + interval;
  }
  uint32_t Interval() const override { return interval; }
  int64_t RemainingMs() const override { return enabled ? due - clock.now : -1; }
};

struct ClockRig {
  testing::FakeView view;
  testing::FakePanel panel;
  testing::FakeClock clock;
  DueTimer timer{clock};
  testing::FakeKeys keys;
  testing::FakePort port;
  testing::FakeAudio audio;
  LightOrgan organ{view, panel, clock, timer, keys, port, audio};
  struct Recorder : LightOrganObserver {
    const testing::FakeClock& clock;
    std::vector<int64_t> ticks;
    std::vector<int32_t> retunes;
    explicit Recorder(const testing::FakeClock& c) : clock(c) {}
    void OnTick() override { ticks.push_back(clock.now); }
    void OnRetune(int32_t period) override { retunes.push_back(period); }
  } recorder{clock};

  ClockRig() {
    organ.FormCreate();
    organ.SetObserver(&recorder);
  }
  // The timer's ticks up to t, as the front end's loop runs them.
  void RunUntil(int64_t t) {
    while (timer.enabled && timer.due <= t) {
      clock.now = timer.due;
      timer.due += timer.interval;
      organ.SyncTimerTimer();
    }
    clock.now = t;
  }
  std::vector<int64_t> TicksFrom(int64_t from) const {
    std::vector<int64_t> out;
    for (int64_t t : recorder.ticks) {
      if (t >= from) out.push_back(t - from);
    }
    return out;
  }
};

TEST(HandTempoOnTheClock, TapsStartTheClockAndNudgesMoveItsTicks) {
  ClockRig rig;
  const int64_t t0 = rig.clock.now;
  // Not running yet: nothing to nudge.
  EXPECT_FALSE(rig.organ.HandNudge(Nudge::Later));
  for (int64_t t : {0, 500, 1000, 1500}) {
    rig.clock.now = t0 + t;
    EXPECT_TRUE(rig.organ.HandTap());
  }
  // The fourth tap: the period, a tick on the tap, the next one a period later.
  EXPECT_EQ(rig.recorder.retunes, std::vector<int32_t>{500});
  EXPECT_EQ(rig.TicksFrom(t0), std::vector<int64_t>{1500});
  EXPECT_EQ(rig.organ.HandTaps(), 4);
  rig.RunUntil(t0 + 2600);
  EXPECT_EQ(rig.TicksFrom(t0), (std::vector<int64_t>{1500, 2000, 2500}));

  // Earlier: the next tick 10 ms sooner, and every later one; the period stays.
  EXPECT_TRUE(rig.organ.HandNudge(Nudge::Earlier));
  rig.RunUntil(t0 + 4100);
  EXPECT_EQ(rig.TicksFrom(t0 + 2600), (std::vector<int64_t>{390, 890, 1390}));
  EXPECT_EQ(rig.timer.interval, 500u);

  // Slower: the next tick one new period after the last; the new period is announced.
  EXPECT_TRUE(rig.organ.HandNudge(Nudge::Slower));  // at 4100, the last tick at 3990
  EXPECT_EQ(rig.recorder.retunes.back(), 502);      // 502.5 in floating point is just below
  rig.RunUntil(t0 + 5100);
  EXPECT_EQ(rig.TicksFrom(t0 + 4100), (std::vector<int64_t>{392, 894}));

  // A new run of taps retunes again; a tick that just came is not repeated on the tap.
  const int64_t t1 = t0 + 5100;
  for (int64_t t : {0, 400, 800, 1200}) {
    rig.RunUntil(t1 + t);
    rig.organ.HandTap();
  }
  EXPECT_EQ(rig.recorder.retunes.back(), 400);
  EXPECT_EQ(rig.timer.due, t1 + 1600);
}

TEST(HandTempoOnTheClock, NothingWhileAnOutsideSourceHoldsTheBeats) {
  ClockRig rig;
  rig.organ.TakeOutsideBeats(500);
  for (int64_t t : {0, 500, 1000, 1500}) {
    rig.clock.now += t == 0 ? 0 : 500;
    EXPECT_FALSE(rig.organ.HandTap());
  }
  EXPECT_FALSE(rig.organ.HandNudge(Nudge::Earlier));
  EXPECT_TRUE(rig.recorder.retunes.empty());
  EXPECT_FALSE(rig.timer.enabled);
}

}  // namespace
}  // namespace kolibri
