// The light organ in tracker mode: steps at the tracker's predicted beats through the step
// timer, its beat sequence where it hears the beat, the flywheel, the stream-to-clock mapping
// with its lead, and handing back to the clock's own timer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/light_organ.h"
#include "fakes.h"
#include "tests/unit/rhythm.h"

namespace kolibri {
namespace {

using testing::Rhythm;

constexpr int64_t kStart = 1'000'000;  // the fake clock at start-up

struct Recorder : LightOrganObserver {
  const testing::FakeClock& clock;
  std::vector<int64_t> ticks, beats;
  std::vector<int32_t> retunes, bpms;
  explicit Recorder(const testing::FakeClock& c) : clock(c) {}
  void OnTick() override { ticks.push_back(clock.now); }
  void OnBeat(int32_t, int32_t bpm) override {
    beats.push_back(clock.now);
    bpms.push_back(bpm);
  }
  void OnRetune(int32_t period) override { retunes.push_back(period); }
};

// A rig whose buffers arrive at their stream time (plus a delay), with the step timer fired
// at its due time before the next buffer, as a front end's event loop would.
struct TrackerRig : testing::Rig {
  testing::FakeStepTimer steps;
  Recorder recorder{clock};
  int64_t buffers = 0;

  TrackerRig() {
    organ.SetObserver(&recorder);
    organ.SetStepTimer(&steps);
  }
  void Feed(const std::vector<uint8_t>& bytes, int64_t lateMs = 0) {
    for (size_t i = 0; i + 512 <= bytes.size(); i += 512) {
      const int64_t t = kStart + kolibri::capture_format::BufferEndMs(buffers);
      RunStepsUntil(t + lateMs);
      clock.now = t + lateMs;
      int32_t size = 512;
      organ.AudioinBufferFilled(bytes.data() + i, size);
      ++buffers;
    }
  }
  void RunStepsUntil(int64_t t) {
    while (steps.armed && steps.due <= t) {
      clock.now = std::max(clock.now, steps.due);
      steps.armed = false;
      organ.TrackerStep();
    }
  }
};

std::vector<double> Kicks(Rhythm& rhythm, double bpm, double from, double to) {
  std::vector<double> beats;
  for (double t = from; t < to - 0.01; t += 60.0 / bpm) {
    rhythm.Kick(t);
    rhythm.Hat(t + 30.0 / bpm, 0.7);
    beats.push_back(t);
  }
  return beats;
}

// The distance in ms from a clock time to the nearest beat (seconds of stream time).
double Off(int64_t clockMs, const std::vector<double>& beats) {
  double best = 1e9;
  for (double b : beats) {
    const double d = static_cast<double>(clockMs - kStart) - b * 1000;
    if (std::abs(d) < std::abs(best)) best = d;
  }
  return best;
}

TEST(TrackerMode, StepsOnThePredictedBeatsInsteadOfTheDetectedOnes) {
  Rhythm rhythm(20);
  const std::vector<double> beats = Kicks(rhythm, 120, 0.5, 20);
  TrackerRig rig;
  rig.organ.SetTrackerMode(true);
  rig.Feed(rhythm.Capture(0.7));

  EXPECT_FALSE(rig.timer.enabled);  // the clock's own timer stays off
  EXPECT_EQ(rig.timer.enables, 0);
  ASSERT_GT(rig.recorder.ticks.size(), 30u);
  for (size_t i = 1; i < rig.recorder.ticks.size(); ++i) {
    EXPECT_GE(rig.recorder.ticks[i] - rig.recorder.ticks[i - 1], 250);  // never two for a beat
  }
  for (int64_t tick : rig.recorder.ticks) {
    // From 5 s on, up to the last kick (the grid may run on past it).
    if (tick - kStart > 5000 && tick - kStart < beats.back() * 1000 + 250) {
      EXPECT_LE(std::abs(Off(tick, beats)), 15) << tick - kStart;
    }
  }
  // Every heard beat comes with a tick, and shows the tracker's figures.
  EXPECT_GE(rig.recorder.beats.size(), rig.recorder.ticks.size() - 2);
  for (int64_t beat : rig.recorder.beats) {
    EXPECT_NE(std::find(rig.recorder.ticks.begin(), rig.recorder.ticks.end(), beat),
              rig.recorder.ticks.end());
  }
  EXPECT_EQ(rig.panel.bpm, "120");
  EXPECT_EQ(rig.recorder.bpms.back(), 120);
  ASSERT_EQ(rig.view.accuracyText.substr(0, 13), "Genauigkeit: ");
  EXPECT_GE(std::stoi(rig.view.accuracyText.substr(13)), 6);
  EXPECT_EQ(rig.view.accuracyText.substr(rig.view.accuracyText.size() - 3), "/10");
  EXPECT_NEAR(rig.view.trend.back(), 500, 15);
  EXPECT_EQ(rig.organ.Intervals().IntervalHistory[9], 0);  // the detected chain was not fed
  EXPECT_EQ(rig.panel.minBPM, "350");
  // The lock is announced once, at a step, with the period; the clock keeps it for later.
  ASSERT_EQ(rig.recorder.retunes.size(), 1u);
  EXPECT_NEAR(rig.recorder.retunes[0], 500, 5);
  EXPECT_NEAR(rig.timer.interval, 500, 5);
  // In SyncMode every step moves the running light on.
  EXPECT_EQ(rig.port.writes.size(), rig.recorder.ticks.size() + 1);
}

TEST(TrackerMode, DirectModeStepsOnHeardBeatsAndTheFlywheelStopsAfterAboutEightSeconds) {
  // 15 s of beat, 5 s of silence, 15 s of beat, 12 s of silence.
  Rhythm rhythm(47);
  const double period = 60.0 / 100;
  std::vector<double> beats = Kicks(rhythm, 100, 0.5, 15);
  const double back = 0.5 + period * 33;  // 20.3 s, on the grid
  for (double b : Kicks(rhythm, 100, back, back + 15)) beats.push_back(b);
  TrackerRig rig;
  rig.panel.direct = true;
  rig.organ.SetTrackerMode(true);
  rig.Feed(rhythm.Capture(0.7));

  const auto count = [](const std::vector<int64_t>& times, double from, double to) {
    return std::count_if(times.begin(), times.end(), [&](int64_t t) {
      return t - kStart >= from * 1000 && t - kStart < to * 1000;
    });
  };
  // Through the short break the clock ticks on the grid, but nothing is heard and, in
  // DirectMode, the lights stand still. (The first step into the break still comes as a
  // beat: it is due before the tracker can know that no kick comes with it.)
  EXPECT_GE(count(rig.recorder.ticks, 15.5, back - 0.2), 7);
  EXPECT_EQ(count(rig.recorder.beats, 16, back - 0.2), 0);
  for (int64_t tick : rig.recorder.ticks) {
    if (tick - kStart > 5000 && tick - kStart < (back + 15) * 1000) {
      EXPECT_LE(std::abs(Off(tick,
                             [&] {
                               std::vector<double> grid;
                               for (int k = 0; k < 80; ++k) grid.push_back(0.5 + k * period);
                               return grid;
                             }())),
                20)
          << tick - kStart;
    }
  }
  // Beats again within two seconds of their return.
  EXPECT_GE(count(rig.recorder.beats, back, back + 2), 2);
  // After the last beat the grid runs on for about 8 s, then stepping stops.
  const double end = back + 15;
  EXPECT_GE(count(rig.recorder.ticks, end + 6, end + 7.5), 2);
  EXPECT_EQ(count(rig.recorder.ticks, end + 9, 47), 0);
  EXPECT_FALSE(rig.steps.armed);
  // In DirectMode each heard beat, and nothing else, stepped the lights.
  EXPECT_EQ(rig.port.writes.size(), rig.recorder.beats.size() + 1);
}

// The median distance of the steps from 6 s on to the beats of a 128 BPM kick track, with the
// given lead, each buffer handled `lateMs` after its sound played (every fifth 18 ms later still
// with `jitter`), and the capture saying that `hiddenMs` of that delay does not show.
double MedianStepOffset(int32_t lead, int64_t lateMs, bool jitter, double hiddenMs) {
  Rhythm rhythm(20);
  const std::vector<double> beats = Kicks(rhythm, 128, 0.4, 20);
  const std::vector<uint8_t> bytes = rhythm.Capture(0.7);
  TrackerRig rig;
  rig.organ.SetLeadMs(lead);
  rig.organ.SetTrackerMode(true);
  rig.audio.hiddenDelayMs = hiddenMs;
  for (size_t i = 0; i + 512 <= bytes.size(); i += 512) {
    const std::vector<uint8_t> one(bytes.begin() + i, bytes.begin() + i + 512);
    rig.Feed(one, lateMs + (jitter && (i / 512) % 5 == 0 ? 18 : 0));
  }
  std::vector<double> offs;
  for (int64_t tick : rig.recorder.ticks) {
    if (tick - kStart > 6000) offs.push_back(Off(tick, beats));
  }
  std::sort(offs.begin(), offs.end());
  return offs.empty() ? 1e9 : offs[offs.size() / 2];
}

TEST(TrackerMode, LateBuffersDoNotDelayTheStepsAndTheLeadBringsThemForward) {
  const double plain = MedianStepOffset(0, 0, false, 0);
  EXPECT_LE(std::abs(plain), 10);
  EXPECT_NEAR(MedianStepOffset(0, 0, true, 0), plain, 1.5);
  EXPECT_NEAR(MedianStepOffset(25, 0, false, 0), plain - 25, 1.5);
}

TEST(TrackerMode, TheCapturesHiddenDelayBringsTheStepsBackOnTheBeat) {
  const double plain = MedianStepOffset(0, 0, false, 0);
  // A delay that every buffer has and nobody knows of shows in the steps; the part the capture
  // knows of is taken off, and the lead still counts.
  EXPECT_NEAR(MedianStepOffset(0, 30, false, 0), plain + 30, 1.5);
  EXPECT_NEAR(MedianStepOffset(0, 30, true, 20), plain + 10, 1.5);
  EXPECT_NEAR(MedianStepOffset(10, 30, true, 30), plain - 10, 1.5);
}

TEST(TrackerMode, SwitchingOffHandsTheBeatBackToTheClocksOwnTimer) {
  Rhythm rhythm(12);
  Kicks(rhythm, 120, 0.5, 12);
  const std::vector<uint8_t> bytes = rhythm.Capture(0.7);
  TrackerRig rig;
  rig.organ.SetTrackerMode(true);
  rig.Feed(bytes);
  ASSERT_TRUE(rig.steps.armed);
  const size_t ticks = rig.recorder.ticks.size();

  rig.organ.SetTrackerMode(false);
  EXPECT_FALSE(rig.organ.TrackerMode());
  EXPECT_FALSE(rig.steps.armed);
  EXPECT_TRUE(rig.timer.enabled);
  EXPECT_NEAR(rig.timer.interval, 500, 5);
  EXPECT_EQ(rig.organ.Tempo().SyncHold(), 10);
  // A step that was already on its way does nothing now, and buffers go to detection again.
  rig.organ.TrackerStep();
  EXPECT_EQ(rig.recorder.ticks.size(), ticks);
  rig.Feed(bytes);
  EXPECT_GT(rig.organ.Intervals().IntervalHistory[9], 0);

  // On again: the tracker starts afresh (no grid before it has heard a few seconds).
  rig.organ.SetTrackerMode(true);
  EXPECT_FALSE(rig.timer.enabled);
  ASSERT_NE(rig.organ.Tracker(), nullptr);
  EXPECT_FALSE(rig.organ.Tracker()->Locked());
  EXPECT_EQ(rig.organ.Tracker()->Buffers(), 0);
}

TEST(TrackerMode, NeedsAStepTimerAndYieldsToAnOutsideSource) {
  testing::Rig bare;
  bare.organ.SetTrackerMode(true);
  EXPECT_FALSE(bare.organ.TrackerMode());
  EXPECT_EQ(bare.organ.Tracker(), nullptr);

  Rhythm rhythm(10);
  Kicks(rhythm, 120, 0.5, 10);
  TrackerRig rig;
  rig.organ.SetTrackerMode(true);
  rig.Feed(rhythm.Capture(0.7));
  ASSERT_FALSE(rig.recorder.ticks.empty());
  ASSERT_EQ(rig.recorder.retunes.size(), 1u);
  // A shared session that leads the beat wins: the tracker's steps no longer tick, and the
  // clock keeps the session's period (its ticks report it).
  rig.organ.TakeOutsideBeats(476);
  const size_t ticks = rig.recorder.ticks.size();
  rig.organ.TrackerStep();
  EXPECT_EQ(rig.recorder.ticks.size(), ticks);
  EXPECT_EQ(rig.timer.interval, 476u);
  // Released in tracker mode, the clock's own timer stays off: the tracker ticks again, and
  // its first step gives the clock the tracker's period back.
  rig.organ.ReleaseOutsideBeats();
  EXPECT_FALSE(rig.timer.enabled);
  rig.organ.TrackerStep();
  EXPECT_EQ(rig.recorder.ticks.size(), ticks + 1);
  ASSERT_EQ(rig.recorder.retunes.size(), 2u);
  EXPECT_NEAR(rig.recorder.retunes[1], 500, 5);
  EXPECT_NEAR(rig.timer.interval, 500, 5);

  // A session there before the tracker locks: its lock retunes nothing while the session holds.
  TrackerRig held;
  held.organ.SetTrackerMode(true);
  held.organ.TakeOutsideBeats(476);
  held.Feed(rhythm.Capture(0.7));
  ASSERT_TRUE(held.organ.Tracker()->Locked());
  EXPECT_TRUE(held.recorder.ticks.empty());
  EXPECT_TRUE(held.recorder.retunes.empty());
  EXPECT_EQ(held.timer.interval, 476u);
}

// The hand's correction (core/hand_tempo.h): later moves the steps off the tracker's beats,
// faster shortens the period the clock shares, a tap puts a step on the tap, reset ends it.
TEST(TrackerMode, TheHandsCorrectionMovesTheStepsUntilReset) {
  Rhythm rhythm(30);
  const std::vector<double> beats = Kicks(rhythm, 120, 0.5, 30);
  const std::vector<uint8_t> bytes = rhythm.Capture(0.7);
  const auto part = [&bytes](double from, double to) {
    const auto at = [&bytes](double s) {
      return bytes.begin() +
             static_cast<std::ptrdiff_t>(std::min(bytes.size(), static_cast<size_t>(s * 43) * 512));
    };
    return std::vector<uint8_t>(at(from), at(to));
  };
  const auto meanOffset = [&](const TrackerRig& rig, int64_t fromMs, int64_t toMs) {
    double sum = 0;
    int n = 0;
    for (int64_t tick : rig.recorder.ticks) {
      if (tick - kStart >= fromMs && tick - kStart < toMs) {
        sum += Off(tick, beats);
        ++n;
      }
    }
    EXPECT_GE(n, 5) << fromMs;
    return n == 0 ? 0.0 : sum / n;
  };
  TrackerRig rig;
  rig.organ.SetTrackerMode(true);
  // Before the tracker has the beat there is nothing to correct.
  EXPECT_FALSE(rig.organ.HandNudge(Nudge::Later));
  rig.Feed(part(0, 8));
  ASSERT_TRUE(rig.organ.Tracker()->Locked());
  const double plain = meanOffset(rig, 4000, 8000);

  ASSERT_TRUE(rig.organ.HandNudge(Nudge::Later));
  ASSERT_TRUE(rig.organ.HandNudge(Nudge::Later));
  rig.Feed(part(8, 14));
  EXPECT_NEAR(meanOffset(rig, 8500, 14000), plain + 20, 4);
  EXPECT_TRUE(rig.organ.Correction().Active());
  EXPECT_EQ(rig.organ.Correction().ShiftMs(), 20);

  // Five presses faster: 2.5 % off the tracker's period, which the clock now shares.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.organ.HandNudge(Nudge::Faster));
  rig.Feed(part(14, 18));
  EXPECT_NEAR(rig.recorder.retunes.back(), 500 * 0.995 * 0.995 * 0.995 * 0.995 * 0.995, 2);
  EXPECT_NEAR(rig.timer.interval, 488, 2);

  rig.organ.HandNudge(Nudge::Reset);
  EXPECT_FALSE(rig.organ.Correction().Active());
  rig.Feed(part(18, 24));
  EXPECT_NEAR(meanOffset(rig, 19000, 24000), plain, 4);

  // Four taps 30 ms after the beats: a step on the taps.
  double fed = 24;
  for (int i = 0; i < 4; ++i) {
    const double tap = 24.53 + 0.5 * i;
    rig.Feed(part(fed, tap));
    fed = tap;
    const int64_t at = kStart + std::llround(tap * 1000);
    rig.RunStepsUntil(at);
    rig.clock.now = at;
    ASSERT_TRUE(rig.organ.HandTap());
  }
  EXPECT_TRUE(rig.organ.Correction().Active());
  rig.Feed(part(fed, 29.5));
  EXPECT_NEAR(meanOffset(rig, 26000, 29500), 30, 6);
}

}  // namespace
}  // namespace kolibri
