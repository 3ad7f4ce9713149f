// Beat trigger, interval statistics and the tempo clock, driven through the light organ.

#include <gtest/gtest.h>

#include "analysis/beat_trigger.h"
#include "buffers.h"
#include "core/integer_text.h"
#include "fakes.h"
#include "lights/key_table.h"
#include "tempo/sync_clock.h"
#include "tempo/trend_series.h"

namespace kolibri {
namespace {

using testing::Rig;

const testing::Buffer kSilence = testing::Silence();
const testing::Buffer kThump = testing::Tone(3, 120);  // band level about 70

void Feed(Rig& rig, const testing::Buffer& buffer) {
  int32_t size = 512;
  EXPECT_TRUE(rig.organ.AudioinBufferFilled(buffer.data(), size));
}

// A quiet buffer, then a loud one `ms` after the last accepted beat.
void Beat(Rig& rig, int64_t ms) {
  rig.clock.now = rig.organ.Gate().LastBeat() + ms;
  Feed(rig, kSilence);
  Feed(rig, kThump);
}

void FillHistory(Rig& rig, std::initializer_list<int32_t> intervals) {
  for (int32_t interval : intervals) rig.organ.PushInterval(interval);
}

// ---- beat trigger ----

TEST(BeatTrigger, ThresholdWarmsUpFromAnEmptyHistory) {
  BeatTrigger trigger;
  for (int n = 1; n <= 60; ++n) {
    EXPECT_EQ(trigger.Threshold(100), std::max(20, std::min(100, 2 * n))) << "buffer " << n;
  }
}

TEST(BeatTrigger, TheNewLevelRaisesItsOwnThreshold) {
  BeatTrigger trigger;
  for (int i = 0; i < 49; ++i) trigger.PushLevel(100);
  EXPECT_EQ(trigger.Threshold(150), 101);  // 5050 / 50
  bool armed = true;
  EXPECT_TRUE(BeatTrigger::IsCandidate(150, 101, armed));
  EXPECT_FALSE(armed);
}

TEST(BeatTrigger, Hysteresis) {
  struct Case {
    int32_t level, threshold;
    bool armedBefore, candidate, armedAfter;
  };
  const Case cases[] = {
      {101, 101, false, false, true},   // equal arms, is no candidate
      {102, 101, true, true, false},    // one above is one
      {102, 101, false, false, false},  // not armed: nothing
      {20, 20, false, false, true},     // the floor: never a candidate
      {0, 20, true, false, true},
  };
  for (const Case& c : cases) {
    bool armed = c.armedBefore;
    EXPECT_EQ(BeatTrigger::IsCandidate(c.level, c.threshold, armed), c.candidate);
    EXPECT_EQ(armed, c.armedAfter);
  }
}

TEST(BeatTrigger, LevelAverageSumsUnsigned) {
  BeatTrigger trigger;
  trigger.LevelHistory.fill(0);
  trigger.LevelHistory[0] = -50;  // 2^32 - 50 as an unsigned sum
  EXPECT_EQ(trigger.LevelAverage(), static_cast<int32_t>((uint32_t{0} - 50u) / 50u));
}

TEST(BeatSequence, TheFirstLoudBufferAfterStartIsNoBeat) {
  Rig rig;
  rig.clock.now += 1000;
  Feed(rig, kThump);
  EXPECT_FALSE(rig.organ.Gate().Armed());
  EXPECT_TRUE(rig.view.trend.empty());
  EXPECT_EQ(rig.view.thresholdGauge, 20);
  Feed(rig, kSilence);
  EXPECT_TRUE(rig.organ.Gate().Armed());
  Feed(rig, kThump);
  ASSERT_EQ(rig.view.trend.size(), 1u);
  EXPECT_EQ(rig.view.trend[0], 1000);  // measured from start-up
  EXPECT_EQ(rig.panel.bpm, "60000");   // history not full: the average is 1
  EXPECT_EQ(rig.view.beatFill, kRed);
  EXPECT_GT(rig.view.levelBar, 20);
}

TEST(BeatSequence, MinimumIntervalGate) {
  Rig rig;
  const int64_t start = rig.organ.Gate().LastBeat();
  Beat(rig, 349);
  EXPECT_TRUE(rig.view.trend.empty());
  EXPECT_EQ(rig.organ.Gate().LastBeat(), start);
  EXPECT_FALSE(rig.organ.Gate().Armed());
  Beat(rig, 350);
  ASSERT_EQ(rig.view.trend.size(), 1u);
  EXPECT_EQ(rig.view.trend[0], 350);
  EXPECT_EQ(rig.organ.Gate().LastBeat(), start + 350);
}

TEST(BeatSequence, ConversionErrorAtTheGateKeepsTheState) {
  Rig rig;
  rig.panel.minBPM = "abc";
  rig.clock.now += 500;
  const int64_t lastBeat = rig.organ.Gate().LastBeat();
  Feed(rig, kSilence);
  int32_t size = 512;
  try {
    rig.organ.AudioinBufferFilled(kThump.data(), size);
    FAIL() << "no error";
  } catch (const ConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  EXPECT_FALSE(rig.organ.Gate().Armed());
  EXPECT_EQ(rig.organ.Gate().LastBeat(), lastBeat);
  EXPECT_TRUE(rig.view.trend.empty());
  EXPECT_EQ(rig.view.beatFill, kWhite);
  // The next buffers are handled normally once the text is fixed.
  rig.panel.minBPM = "350";
  Beat(rig, 600);
  EXPECT_EQ(rig.view.trend.size(), 1u);
}

TEST(BeatSequence, ConversionErrorInTheAdaptation) {
  struct Case {
    bool full;  // a full history of 450 ms, so that the adapted value reaches min_ber
    const char* minBer;
    const char* maxBer;
    const char* error;  // empty: no error
  };
  const Case cases[] = {
      {false, "bad", "300", "'bad' is not a valid integer value"},
      {false, "100", "bad", ""},  // adapted 0 is below min_ber: max_ber is not read
      {true, "100", "bad", "'bad' is not a valid integer value"},
      {true, "", "300", "'' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.panel.autoChecked = true;
    rig.panel.minBer = c.minBer;
    rig.panel.maxBer = c.maxBer;
    rig.panel.stdBer = "std";
    if (c.full) FillHistory(rig, {450, 450, 450, 450, 450, 450, 450, 450, 450, 450});
    const int64_t lastBeat = rig.organ.Gate().LastBeat();
    rig.clock.now = lastBeat + 450;
    Feed(rig, kSilence);
    int32_t size = 512;
    std::string error;
    try {
      rig.organ.AudioinBufferFilled(kThump.data(), size);
    } catch (const ConvertError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    // The beat was recorded and shown before the adaptation.
    EXPECT_EQ(rig.view.beatFill, kRed);
    EXPECT_EQ(rig.view.trend.back(), 450);
    EXPECT_FALSE(rig.panel.bpm.empty());
    if (error.empty()) {
      EXPECT_EQ(rig.panel.minBPM, "std");
      EXPECT_EQ(rig.organ.Gate().LastBeat(), lastBeat + 450);
    } else {
      EXPECT_EQ(rig.panel.minBPM, "350");
      EXPECT_EQ(rig.organ.Gate().LastBeat(), lastBeat);
    }
  }
}

TEST(BeatSequence, AutoAdaptsTheMinimumInterval) {
  struct Case {
    int32_t interval;
    const char* minBPM;
  };
  const Case cases[] = {{450, "300"}, {453, "std ber"}, {150, "100"}, {147, "std ber"}};
  for (const Case& c : cases) {
    Rig rig;
    rig.panel.autoChecked = true;
    rig.panel.stdBer = "std ber";  // copied as typed, never converted here
    rig.panel.minBPM = "0";
    for (int i = 0; i < 10; ++i) rig.organ.PushInterval(c.interval);
    Beat(rig, c.interval);
    EXPECT_EQ(rig.panel.minBPM, c.minBPM) << c.interval;
  }
}

TEST(BeatSequence, BeatIndicatorFlipsAtEveryBeat) {
  Rig rig;
  rig.panel.direct = true;
  const Rgb expected[] = {kRed, kWhite, kRed, kWhite};
  for (Rgb fill : expected) {
    Beat(rig, 400);
    EXPECT_EQ(rig.view.beatFill, fill);
  }
}

TEST(BeatSequence, ElapsedTimeIsCappedBelowADay) {
  Rig rig;
  Beat(rig, 200'000'000);
  ASSERT_EQ(rig.view.trend.size(), 1u);
  EXPECT_EQ(rig.view.trend[0], 86'399'999);
}

// ---- interval statistics ----

TEST(IntervalAverage, FiguresAndClockCheckLeaveTheLabelAlone) {
  struct Case {
    std::vector<int32_t> history;
    int32_t average;
    int32_t inBand;  // -1: not full
    bool clockCheck;
  };
  const Case cases[] = {
      {{500, 500, 500, 500, 500, 500, 500, 500, 500}, 1, -1, false},
      {{500, 500, 500, 500, 500, 500, 500, 500, 500, 0}, 1, -1, false},
      {{500, 500, 500, 500, 500, 500, 500, 500, 500, 500}, 500, 10, true},
      {{500, 500, 500, 500, 400, 500, 500, 600, 500, 500}, 500, 8, false},
      {{300, 300, 300, 300, 300, 900, 900, 900, 900, 900}, 600, 0, false},
      {{500, 500, 500, 500, 500, 500, 500, 500, 500, 509}, 500, 10, true},
      {{503, 503, 503, 503, 503, 503, 503, 503, 403, 603}, 503, 10, true},
      {{503, 503, 503, 503, 503, 503, 503, 503, 402, 604}, 503, 8, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    for (int32_t interval : c.history) rig.organ.PushInterval(interval);
    const IntervalFigures figures = rig.organ.Tempo().Figures();
    EXPECT_EQ(figures.full, c.inBand >= 0);
    if (figures.full) {
      EXPECT_EQ(figures.inBand, c.inBand);
    }
    EXPECT_FALSE(rig.timer.enabled);  // the query checks nothing
    EXPECT_EQ(rig.organ.Tempo().IntervalAverage(), c.average);
    EXPECT_EQ(rig.timer.enabled, c.clockCheck);
    // Label1 is the beat sequence's to write, not the average's.
    EXPECT_EQ(rig.view.accuracyText, "Genauigkeit:");
    EXPECT_EQ(rig.view.accuracyWrites, 0);
  }
}

TEST(BeatSequence, WritesTheAccuracyLabelOnceWithTheFiguresOfTheStoredInterval) {
  struct Case {
    std::vector<int32_t> history;  // stored before the beat
    int64_t interval;              // of the beat
    bool autoOn;
    const char* label;  // nullptr: left as it was
  };
  const Case cases[] = {
      {{500, 500, 500, 500, 500, 500, 500, 500}, 500, false, nullptr},  // nine: not full
      {{500, 500, 500, 500, 500, 500, 500, 500, 500}, 500, false, "Genauigkeit: 10/10"},
      {{500, 500, 500, 500, 500, 500, 500, 500, 500}, 650, true, "Genauigkeit: 9/10"},
      {{500, 500, 500, 500, 500, 500, 500, 500, 500, 500}, 380, false, "Genauigkeit: 9/10"},
      // A zero interval empties the figures: the label keeps those the beat read before it.
      {{500, 500, 500, 500, 500, 500, 500, 500, 400, 600}, 0, false, "Genauigkeit: 8/10"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.panel.minBPM = "0";
    rig.panel.autoChecked = c.autoOn;
    rig.view.accuracyText = "before";
    for (int32_t interval : c.history) rig.organ.PushInterval(interval);
    ASSERT_EQ(rig.view.accuracyWrites, 0);
    Beat(rig, c.interval);
    ASSERT_EQ(rig.view.trend.size(), c.history.size() + 1) << c.interval;
    EXPECT_EQ(rig.view.accuracyText, c.label ? c.label : "before") << c.interval;
    EXPECT_EQ(rig.view.accuracyWrites, c.label ? 1 : 0) << c.interval;
  }
}

TEST(PushInterval, ReplacesOnlyIntervalsOverTwiceTheAverage) {
  struct Case {
    int32_t historyValue;  // all ten entries; 0 leaves the history empty
    int32_t interval;
    int32_t stored;
    int calls;  // reads of the average before storing, each a clock check (seen in SyncHold)
  };
  const Case cases[] = {
      {500, 1001, 500, 3}, {500, 1000, 1000, 2}, {100, 5000, 5000, 1},
      {0, 5000, 5000, 0},  {500, 2500, 500, 3},
  };
  for (const Case& c : cases) {
    Rig rig;
    if (c.historyValue > 0) {
      for (int i = 0; i < 10; ++i) rig.organ.PushInterval(c.historyValue);
    }
    ASSERT_EQ(rig.organ.Tempo().SyncHold(), SyncClock::kRetuneAt);
    rig.organ.PushInterval(c.interval);
    EXPECT_EQ(rig.organ.Intervals().IntervalHistory.back(), c.stored) << c.interval;
    EXPECT_EQ(rig.view.trend.back(), c.stored);
    // The first check retunes (SyncHold 1), every further one confirms.
    EXPECT_EQ(rig.organ.Tempo().SyncHold(), c.calls == 0 ? SyncClock::kRetuneAt : c.calls)
        << c.interval;
    EXPECT_EQ(rig.view.accuracyWrites, 0);
  }
}

TEST(TrendSeries, KeepsTenClampedValuesAndPlacesTheBars) {
  TrendSeries trend;
  for (int32_t value : {2500, -5, 1000, 2000}) trend.Append(value);
  const std::array<int32_t, 10> expected = {0, 0, 0, 0, 0, 0, 2000, 0, 1000, 2000};
  EXPECT_EQ(trend.Values(), expected);
  // 641 x 73: bars 63.5 pixels wide, at most 67 tall, inside a 3-pixel margin.
  const TrendSeries::Bar first = trend.BarAt(0, 641, 73);
  const TrendSeries::Bar full = trend.BarAt(9, 641, 73);
  const TrendSeries::Bar half = trend.BarAt(8, 641, 73);
  EXPECT_EQ(first.left, 3);
  EXPECT_EQ(first.top, first.bottom);
  EXPECT_EQ(full.right, 638);
  EXPECT_EQ(full.bottom, 70);
  EXPECT_EQ(full.bottom - full.top, 67);
  EXPECT_EQ(half.bottom - half.top, 33);
  EXPECT_EQ(half.right, full.left);
}

// ---- tempo clock ----

TEST(SyncClock, PeriodToleranceAndConfirmations) {
  struct Case {
    uint8_t hold;
    uint32_t period;
    int32_t A;
    bool retune;
  };
  const Case cases[] = {{5, 500, 417, false}, {5, 500, 625, false}, {5, 500, 416, true},
                        {5, 500, 626, true},  {5, 500, 500, false}, {10, 500, 500, true},
                        {9, 500, 500, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(SyncClock::NeedsRetune(c.hold, c.period, c.A), c.retune) << c.A;
  }
}

TEST(SyncClock, FirstClockCheckStartsTheClockWithATick) {
  Rig rig;
  for (int i = 0; i < 10; ++i) rig.organ.PushInterval(480);
  EXPECT_FALSE(rig.timer.enabled);
  EXPECT_EQ(rig.view.clockFill, kWhite);
  const size_t writes = rig.port.writes.size();
  rig.organ.Tempo().IntervalAverage();
  EXPECT_TRUE(rig.timer.enabled);
  EXPECT_EQ(rig.timer.interval, 480u);
  EXPECT_EQ(rig.organ.Tempo().SyncHold(), 1);
  EXPECT_EQ(rig.view.clockFill, kRed);
  EXPECT_EQ(rig.organ.Tempo().LastSyncTick(), rig.clock.now);
  EXPECT_EQ(rig.port.writes.size(), writes + 1);  // SyncMode steps the pattern
}

TEST(SyncClock, RetuneTicksAtOnceOnlyAfterThreeQuartersOfThePeriod) {
  for (int64_t since : {375, 376}) {
    Rig rig;
    for (int i = 0; i < 10; ++i) rig.organ.PushInterval(500);
    rig.organ.Tempo().SetLastSyncTick(rig.clock.now - since);
    rig.organ.Tempo().IntervalAverage();
    EXPECT_EQ(rig.view.clockFill, since > 375 ? kRed : kWhite) << since;
    EXPECT_EQ(rig.timer.enables, 1);
    EXPECT_TRUE(rig.timer.enabled);
    EXPECT_EQ(rig.timer.interval, 500u);
  }
}

TEST(SyncClock, SteadyBeatsConfirmThreeTimesPerBeatThenRetune) {
  Rig rig;
  for (int i = 0; i < 10; ++i) rig.organ.PushInterval(500);
  rig.organ.Tempo().IntervalAverage();  // starts the clock
  ASSERT_EQ(rig.organ.Tempo().SyncHold(), 1);
  for (int expected : {4, 7, 10}) {
    Beat(rig, 500);
    EXPECT_EQ(rig.organ.Tempo().SyncHold(), expected);
    EXPECT_EQ(rig.timer.enables, 1);
  }
  Beat(rig, 500);
  EXPECT_EQ(rig.timer.enables, 2);  // the fourth beat's first call retuned
  EXPECT_EQ(rig.organ.Tempo().SyncHold(), 3);
  EXPECT_EQ(rig.panel.bpm, "120");
  EXPECT_EQ(rig.view.accuracyText, "Genauigkeit: 10/10");
}

TEST(SyncClock, KeepsRunningWhenBeatsStopOrDisagree) {
  Rig rig;
  for (int i = 0; i < 10; ++i) rig.organ.PushInterval(500);
  rig.organ.Tempo().IntervalAverage();
  for (int i = 0; i < 200; ++i) Feed(rig, kSilence);
  for (int32_t interval : {300, 900, 700}) Beat(rig, interval);
  EXPECT_TRUE(rig.timer.enabled);
  EXPECT_EQ(rig.timer.interval, 500u);
  const uint8_t before = rig.organ.Pattern().Lights();
  rig.organ.SyncTimerTimer();
  EXPECT_NE(rig.organ.Pattern().Lights(), before);
}

TEST(SyncClock, OutsideBeatsDriveTheClockUntilReleased) {
  Rig rig;
  for (int i = 0; i < 10; ++i) rig.organ.PushInterval(500);
  rig.organ.Tempo().IntervalAverage();  // the clock runs at 500 ms
  ASSERT_TRUE(rig.timer.enabled);
  rig.organ.TakeOutsideBeats(476);
  EXPECT_FALSE(rig.timer.enabled);
  EXPECT_EQ(rig.timer.interval, 476u);
  // Detected beats no longer retune nor confirm, however long they disagree with the source.
  const uint8_t hold = rig.organ.Tempo().SyncHold();
  for (int i = 0; i < 15; ++i) Beat(rig, 500);
  EXPECT_EQ(rig.panel.bpm, "120");
  EXPECT_FALSE(rig.timer.enabled);
  EXPECT_EQ(rig.timer.interval, 476u);
  EXPECT_EQ(rig.organ.Tempo().SyncHold(), hold);
  const uint8_t lights = rig.organ.Pattern().Lights();
  rig.organ.SyncTimerTimer();  // the source's beat steps the pattern as a tick would
  EXPECT_NE(rig.organ.Pattern().Lights(), lights);

  // Released: the timer runs on at once with the source's period; the next check retunes.
  rig.organ.ReleaseOutsideBeats();
  EXPECT_TRUE(rig.timer.enabled);
  EXPECT_EQ(rig.timer.interval, 476u);
  const int enables = rig.timer.enables;
  Beat(rig, 500);
  EXPECT_EQ(rig.timer.enables, enables + 1);
  EXPECT_EQ(rig.timer.interval, 500u);
  rig.organ.ReleaseOutsideBeats();  // a second release changes nothing
  EXPECT_EQ(rig.timer.enables, enables + 1);
}

TEST(Observer, StepsAndBeatsAreReportedAsTheWindowShowsThem) {
  // What the programs beside Kolibri receive must match the lamps and "BPM:" at that moment.
  struct Recorder : LightOrganObserver {
    testing::Rig* rig = nullptr;
    std::vector<std::pair<int, int>> lights;             // byte, lamps shown
    std::vector<std::pair<int32_t, std::string>> beats;  // bpm, label
    void OnLights(uint8_t value) override { lights.emplace_back(value, rig->view.LampByte()); }
    void OnBeat(int32_t, int32_t bpm) override { beats.emplace_back(bpm, rig->panel.bpm); }
  } recorder;
  Rig rig;
  recorder.rig = &rig;
  rig.organ.SetObserver(&recorder);
  rig.panel.direct = true;
  for (int i = 0; i < 12; ++i) Beat(rig, 500);
  uint16_t key = vk::PRIOR;  // keypad 9 with NumLock off: every channel on
  rig.organ.FormKeyDown(key);
  ASSERT_EQ(recorder.beats.size(), 12u);
  for (const auto& [bpm, label] : recorder.beats) EXPECT_EQ(std::to_string(bpm), label);
  EXPECT_EQ(recorder.beats.back().first, 120);
  ASSERT_EQ(recorder.lights.size(), 13u);  // a step per beat, one by key
  for (const auto& [value, shown] : recorder.lights) EXPECT_EQ(value, shown);
  EXPECT_EQ(recorder.lights.back().first, 0xFF);
}

TEST(Modes, DirectStepsOnBeatsAndSyncOnTicks) {
  for (bool direct : {true, false}) {
    Rig rig;
    rig.panel.direct = direct;
    size_t writes = rig.port.writes.size();
    Beat(rig, 500);
    EXPECT_EQ(rig.port.writes.size(), writes + (direct ? 1 : 0));
    writes = rig.port.writes.size();
    const Rgb clockFill = rig.view.clockFill;
    rig.organ.SyncTimerTimer();
    EXPECT_EQ(rig.port.writes.size(), writes + (direct ? 0 : 1));
    EXPECT_NE(rig.view.clockFill, clockFill);  // the tick flips the indicator in both modes
    EXPECT_EQ(rig.organ.Tempo().LastSyncTick(), rig.clock.now);
  }
}

}  // namespace
}  // namespace kolibri
