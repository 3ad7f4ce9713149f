// A day and a night of generated music through the light organ in simulated time: kick-like
// thumps at tempi from 90 to 174 BPM over a bed of tones and noise, with silences, clipping
// bursts, DC offset and breaks without drums. It checks what an unattended night needs: no
// memory obtained per buffer once running, histories that stay in their ranges, a tempo clock
// that never stops or skips once started, and event counts that fit the music.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "capture/capture_format.h"
#include "core/light_organ.h"
#include "core/simulation.h"
#include "engine/engine_thread.h"
#include "lights/key_table.h"
#include "tests/support/allocation_counter.h"

// Every allocation of the test binary is counted; the core must make none after warm-up.
using kolibri::testing::AllocationCount;

namespace kolibri {
namespace {

constexpr int kFrames = kolibri::capture_format::kFramesPerBuffer;
constexpr double kRate = kolibri::capture_format::kFrameRate;
constexpr int64_t kDayMs = 24 * 3'600'000;
constexpr int64_t kWarmUpMs = 10 * 60'000;

// The sound's building blocks, computed once: a kick over three buffers and a bed of buffers of
// tones and noise per channel. Each buffer of the day mixes them, which costs far less than the
// transform it feeds.
struct SoundBank {
  static constexpr int kKickBuffers = 3;
  static constexpr int kBedBuffers = 61;  // prime: the bed does not repeat with the beat
  std::array<std::array<float, kFrames>, kKickBuffers> kick{};
  std::array<std::array<std::array<float, kFrames>, 2>, kBedBuffers> bed{};

  explicit SoundBank(std::mt19937& random) {
    // A sine falling from 110 to 45 Hz that dies away within about 70 ms: bins 1 to 3.
    double phase = 0;
    for (int n = 0; n < kKickBuffers * kFrames; ++n) {
      const double t = n / kRate;
      const double frequency = 45.0 + 65.0 * std::exp(-t / 0.03);
      phase += 2 * std::numbers::pi * frequency / kRate;
      kick[n / kFrames][n % kFrames] = static_cast<float>(std::sin(phase) * std::exp(-t / 0.025));
    }
    // A bass drone in the watched band, chords of mid and high tones, and hiss: quieter than
    // the kicks but enough to lift the band level well off the threshold's floor. Every tone
    // fits the bed's length a whole number of times, so the bed loops without a click that
    // would count as an onset.
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const double loop = kRate / (kBedBuffers * kFrames);
    auto seamless = [loop](double f) { return std::round(f / loop) * loop; };
    const double tones[] = {330.0, 415.0, 494.0, 880.0, 1250.0};
    for (int b = 0; b < kBedBuffers; ++b) {
      for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < kFrames; ++i) {
          const double t = (b * kFrames + i) / kRate;
          double s =
              0.35 * noise(random) + 0.4 * std::sin(2 * std::numbers::pi * seamless(73.4) * t);
          for (double f : tones)
            s += 0.13 * std::sin(2 * std::numbers::pi * seamless(f) * t + side);
          bed[b][side][i] = static_cast<float>(s);
        }
      }
    }
  }
};

// What the generator plays for a while.
struct Segment {
  enum Kind { Music, Silence, Clipping, Offset, Break } kind = Music;
  int64_t endMs = 0;
  double bpm = 120;
};

// Generates the day buffer by buffer into one reused array.
class DayOfMusic {
 public:
  explicit DayOfMusic(std::mt19937& random) : random_(random), bank_(random) {}

  // Fills buffer n, handled at time t. Returns true when a kick starts in it.
  bool Fill(int64_t n, int64_t t, uint8_t* out) {
    while (t >= segment_.endMs) NextSegment(t);
    bool onset = false;
    const bool beats = segment_.kind == Segment::Music || segment_.kind == Segment::Clipping ||
                       segment_.kind == Segment::Offset;
    if (beats && t >= nextKickMs_) {
      onset = true;
      kickBuffer_ = 0;
      kickGain_ = std::uniform_real_distribution<float>(0.75f, 1.0f)(random_);
      // Swing of a few milliseconds, as played music has.
      nextKickMs_ +=
          60'000.0 / segment_.bpm + std::uniform_real_distribution<double>(-4, 4)(random_);
    }
    if (!beats) nextKickMs_ = static_cast<double>(t);

    float kickGain = 0, bedGain = 0.18f, dc = 0, drive = 1;
    switch (segment_.kind) {
      case Segment::Music:
        break;
      case Segment::Silence:
        bedGain = 0;
        break;
      case Segment::Clipping:
        drive = 4;  // far past full scale: square-topped thumps and a clipped bed
        break;
      case Segment::Offset:
        dc = offset_;
        break;
      case Segment::Break:
        bedGain = 0.25f;  // the bed alone, a little louder
        break;
    }
    if (kickBuffer_ < SoundBank::kKickBuffers) kickGain = kickGain_ * 0.9f;

    const auto& bed = bank_.bed[static_cast<size_t>(n % SoundBank::kBedBuffers)];
    for (int i = 0; i < kFrames; ++i) {
      const float k =
          kickBuffer_ < SoundBank::kKickBuffers ? kickGain * bank_.kick[kickBuffer_][i] : 0.0f;
      for (int side = 0; side < 2; ++side) {
        const float s = 128.0f + dc + 127.0f * drive * (k + bedGain * bed[side][i]);
        out[2 * i + side] = static_cast<uint8_t>(std::clamp(s, 0.0f, 255.0f) + 0.5f);
      }
    }
    if (kickBuffer_ < SoundBank::kKickBuffers) ++kickBuffer_;
    return onset;
  }

  bool Clipping() const { return segment_.kind == Segment::Clipping; }
  double LowestBpm() const { return kTempi[0]; }
  double HighestBpm() const { return kTempi[kTempoCount - 1]; }

 private:
  static constexpr int kTempoCount = 12;
  static constexpr double kTempi[kTempoCount] = {90,  96,  100, 110, 120, 124,
                                                 128, 132, 140, 150, 160, 174};

  void NextSegment(int64_t t) {
    std::uniform_int_distribution<int> pick(0, 99);
    const int p = pick(random_);
    auto lasting = [&](int fromS, int toS) {
      return t + 1000 * std::uniform_int_distribution<int64_t>(fromS, toS)(random_);
    };
    if (p < 62) {
      // The set walks up and down the tempi, a step or two at a time.
      tempoIndex_ =
          std::clamp(tempoIndex_ + direction_ * std::uniform_int_distribution<int>(1, 2)(random_),
                     0, kTempoCount - 1);
      if (tempoIndex_ == 0 || tempoIndex_ == kTempoCount - 1) direction_ = -direction_;
      segment_ = {Segment::Music, lasting(120, 480), kTempi[tempoIndex_]};
    } else if (p < 74) {
      segment_ = {Segment::Silence, lasting(5, 180), segment_.bpm};
    } else if (p < 84) {
      segment_ = {Segment::Clipping, lasting(3, 30), segment_.bpm};
    } else if (p < 92) {
      offset_ = std::uniform_int_distribution<int>(0, 1)(random_) ? 60.0f : -60.0f;
      segment_ = {Segment::Offset, lasting(30, 240), segment_.bpm};
    } else {
      segment_ = {Segment::Break, lasting(20, 120), segment_.bpm};
    }
  }

  std::mt19937& random_;
  SoundBank bank_;
  Segment segment_{Segment::Silence, 2'000, 120};
  int tempoIndex_ = 4;
  int direction_ = 1;
  float offset_ = 0;
  double nextKickMs_ = 0;
  int kickBuffer_ = SoundBank::kKickBuffers;
  float kickGain_ = 0;
};

// Follows the tempo clock: how long it went without a tick, and how many ticks its periods
// call for (each stretch between retunes at its own period).
class ClockWatch : public SimulationEvents {
 public:
  void OnRetune(int64_t t, int32_t period) override {
    AccountUntil(t);
    period_ = period;
    widestSinceTick_ = std::max<int64_t>(widestSinceTick_, period);
    ++retunes_;
  }
  void OnTick(int64_t t, uint32_t period) override {
    if (lastTick_ >= 0) {
      // A retune without a tick comes within 3/4 of its period after the last tick and the next
      // tick one period later; so no gap may exceed 1.75 times the widest period in force.
      const int64_t gap = t - lastTick_;
      if (4 * gap > 7 * widestSinceTick_) ++skips_;
      longestGap_ = std::max(longestGap_, gap);
    }
    lastTick_ = t;
    widestSinceTick_ = period;
    ++ticks_;
  }
  void AccountUntil(int64_t t) {
    if (period_ > 0) expectedTicks_ += static_cast<double>(t - since_) / period_;
    since_ = t;
  }

  int64_t ticks_ = 0, retunes_ = 0, skips_ = 0, longestGap_ = 0;
  double expectedTicks_ = 0;

 private:
  int64_t lastTick_ = -1, since_ = 0, widestSinceTick_ = 0;
  int32_t period_ = 0;
};

// Which kick each accepted beat answers: the latest one, if it began shortly before.
class KickLedger {
 public:
  // Longer than a kick and a buffer of delay, shorter than the fastest kick interval (345 ms).
  static constexpr int64_t kAnswerMs = 200;

  void Kick(int64_t t, bool clipped) {
    Close();
    onsetMs_ = t;
    clipped_ = clipped;
    answers_ = 0;
    ++(clipped ? clippedKicks : plainKicks);
  }
  // clipped: the sound is clipped now (a burst may begin between two kicks).
  void Beat(int64_t t, bool clipped) {
    if (onsetMs_ < 0 || t - onsetMs_ > kAnswerMs) {
      ++(clipped || clipped_ ? strayClipped : strayPlain);
    } else {
      ++answers_;
    }
  }
  void Close() {
    if (onsetMs_ < 0) return;
    if (answers_ == 0) ++(clipped_ ? missedClipped : missedPlain);
    if (answers_ > 1) (clipped_ ? extraClipped : extraPlain) += answers_ - 1;
  }

  int64_t plainKicks = 0, missedPlain = 0, extraPlain = 0, strayPlain = 0;
  int64_t clippedKicks = 0, missedClipped = 0, extraClipped = 0, strayClipped = 0;

 private:
  int64_t onsetMs_ = -1;
  bool clipped_ = false;
  int answers_ = 0;
};

TEST(Soak, TwentyFourHoursOfMusicInSimulatedTime) {
  std::mt19937 random(20240611);
  DayOfMusic day(random);
  ClockWatch watch;
  KickLedger ledger;
  SimulationSettings settings;
  // Adaptation on: MinBPM is rewritten on every beat and stays within max_ber (300 ms) or is
  // std_ber (200 ms), below the fastest kick interval, so the gate passes every kick.
  settings.panel.autoChecked = true;
  settings.panel.pattern = 3;
  Simulation simulation(settings, &watch);
  simulation.Start();

  int64_t allocationsAfterWarmUp = 0, firstAllocationMs = -1;
  int64_t clockStartedMs = -1, clockStoppedMs = -1, badHistoryMs = -1;
  int32_t shortestPeriod = INT32_MAX, longestPeriod = 0;
  std::array<uint8_t, Simulation::kBufferBytes> buffer{};

  for (int64_t n = 0;; ++n) {
    const int64_t t = Simulation::BufferTime(n);
    if (t >= kDayMs) break;
    if (day.Fill(n, t, buffer.data())) ledger.Kick(t, day.Clipping());

    const int64_t beatsBefore = simulation.Beats();
    const int64_t allocationsBefore = AllocationCount();
    simulation.Feed(buffer.data());
    const int64_t obtained = AllocationCount() - allocationsBefore;
    if (simulation.Beats() != beatsBefore) ledger.Beat(t, day.Clipping());

    if (t >= kWarmUpMs && obtained > 0) {
      allocationsAfterWarmUp += obtained;
      if (firstAllocationMs < 0) firstAllocationMs = t;
    }
    if (simulation.ClockRunning()) {
      if (clockStartedMs < 0) clockStartedMs = t;
      const auto period = static_cast<int32_t>(simulation.ClockPeriod());
      shortestPeriod = std::min(shortestPeriod, period);
      longestPeriod = std::max(longestPeriod, period);
    } else if (clockStartedMs >= 0 && clockStoppedMs < 0) {
      clockStoppedMs = t;
    }

    // Once a simulated minute: the histories hold values the sound and the clock allow.
    if (n % 2584 == 0 && badHistoryMs < 0) {
      const LightOrgan& organ = simulation.Organ();
      for (int32_t level : organ.Trigger().LevelHistory) {
        // 256 samples of at most 65280 give |X| <= 16,711,680, i.e. 2089 after scaling.
        if (level < 0 || level > 2089) badHistoryMs = t;
      }
      for (int32_t interval : organ.Intervals().IntervalHistory) {
        if (interval < 0 || interval > LightOrgan::kMaxElapsedMs) badHistoryMs = t;
      }
      for (int32_t value : simulation.View().Trend().Values()) {
        if (value < TrendSeries::kMinVal || value > TrendSeries::kMaxVal) badHistoryMs = t;
      }
      // The texts stay short enough to live inside their strings.
      if (simulation.Panel().MinBPM().size() > 15) badHistoryMs = t;
    }
  }
  ledger.Close();
  watch.AccountUntil(simulation.Now());
  simulation.Finish();

  EXPECT_EQ(simulation.Errors(), 0);
  EXPECT_EQ(allocationsAfterWarmUp, 0) << "first at " << firstAllocationMs << " ms";
  EXPECT_EQ(badHistoryMs, -1);

  // The clock starts within the first minutes of music and neither stops nor skips after.
  ASSERT_GE(clockStartedMs, 0);
  EXPECT_LT(clockStartedMs, kWarmUpMs);
  EXPECT_EQ(clockStoppedMs, -1);
  EXPECT_EQ(watch.skips_, 0) << "longest gap " << watch.longestGap_ << " ms";
  EXPECT_EQ(watch.ticks_, simulation.Ticks());
  // Ticks as the periods call for: each retune may add one tick at once or cut one period
  // short, but on the whole they come on time.
  EXPECT_NEAR(static_cast<double>(watch.ticks_), watch.expectedTicks_, 0.02 * watch.expectedTicks_);
  // The period follows the kicks: all ten intervals lie within 20 % of their mean when it is
  // set, so it cannot leave the kick intervals (345 to 667 ms) by more than that.
  EXPECT_GE(shortestPeriod, 60'000 / day.HighestBpm() * 0.8);
  EXPECT_LE(longestPeriod, 60'000 / day.LowestBpm() * 1.2);

  // Clean sound: one beat per kick, none without. Silence, the bed, hiss and an offset invent
  // no beats.
  EXPECT_GT(ledger.plainKicks, 100'000);
  EXPECT_EQ(ledger.missedPlain, 0);
  EXPECT_EQ(ledger.extraPlain, 0);
  EXPECT_EQ(ledger.strayPlain, 0);
  // Clipping flattens kicks and their bed: a kick may be lost or split in two, but most are
  // still found.
  EXPECT_GT(ledger.clippedKicks, 500);
  EXPECT_LE(ledger.extraClipped + ledger.strayClipped, ledger.clippedKicks);
  EXPECT_LE(4 * ledger.missedClipped, ledger.clippedKicks);

  std::printf(
      "24 h: %lld buffers, %lld beats; %lld clean kicks; %lld clipped kicks (%lld lost, %lld "
      "extra beats); %lld ticks (%.0f called for), %lld retunes, period %d..%d ms, longest "
      "tick gap %lld ms\n",
      static_cast<long long>(simulation.Buffers()), static_cast<long long>(simulation.Beats()),
      static_cast<long long>(ledger.plainKicks), static_cast<long long>(ledger.clippedKicks),
      static_cast<long long>(ledger.missedClipped),
      static_cast<long long>(ledger.extraClipped + ledger.strayClipped),
      static_cast<long long>(watch.ticks_), watch.expectedTicks_,
      static_cast<long long>(watch.retunes_), shortestPeriod, longestPeriod,
      static_cast<long long>(watch.longestGap_));
}

// Tracker mode through the same day: the tracker's steps drive the clock.
class StepWatch : public SimulationEvents {
 public:
  void OnTick(int64_t t, uint32_t period) override {
    // The tick reports the period the tracker announced last, rounded to whole ms; no two
    // steps for one beat, none closer than half a period.
    if (lastTick_ >= 0 && 2 * (t - lastTick_) + 2 < static_cast<int64_t>(period)) ++crowded_;
    lastTick_ = t;
    ++ticks_;
  }
  void OnBeat(int64_t, int32_t, std::string_view bpm, std::string_view accuracy,
              std::string_view) override {
    const int value = std::atoi(std::string(bpm).c_str());
    lowestBpm_ = std::min(lowestBpm_, value);
    highestBpm_ = std::max(highestBpm_, value);
    if (accuracy.size() < 17 || accuracy.substr(0, 13) != "Genauigkeit: ") ++badLabels_;
    ++beats_;
  }

  int64_t ticks_ = 0, beats_ = 0, crowded_ = 0, badLabels_ = 0;
  int lowestBpm_ = INT32_MAX, highestBpm_ = 0;

 private:
  int64_t lastTick_ = -1;
};

TEST(Soak, TwentyFourHoursOfMusicInTrackerMode) {
  std::mt19937 random(20240611);
  DayOfMusic day(random);
  StepWatch watch;
  SimulationSettings settings;
  settings.tracker = true;
  settings.panel.pattern = 3;
  Simulation simulation(settings, &watch);
  simulation.Start();

  int64_t allocationsAfterWarmUp = 0, firstAllocationMs = -1, clockRanMs = -1;
  std::array<uint8_t, Simulation::kBufferBytes> buffer{};
  for (int64_t n = 0;; ++n) {
    const int64_t t = Simulation::BufferTime(n);
    if (t >= kDayMs) break;
    day.Fill(n, t, buffer.data());
    const int64_t allocationsBefore = AllocationCount();
    simulation.Feed(buffer.data());
    const int64_t obtained = AllocationCount() - allocationsBefore;
    if (t >= kWarmUpMs && obtained > 0) {
      allocationsAfterWarmUp += obtained;
      if (firstAllocationMs < 0) firstAllocationMs = t;
    }
    if (simulation.ClockRunning() && clockRanMs < 0) clockRanMs = t;
  }
  simulation.Finish();

  EXPECT_EQ(simulation.Errors(), 0);
  EXPECT_EQ(allocationsAfterWarmUp, 0) << "first at " << firstAllocationMs << " ms";
  EXPECT_EQ(clockRanMs, -1);  // the clock's own timer never runs in tracker mode
  EXPECT_EQ(watch.ticks_, simulation.Steps());
  EXPECT_EQ(watch.crowded_, 0);
  EXPECT_EQ(watch.badLabels_, 0);
  // Steps for most of the day's kicks; heard beats at tempi the kicks have or an octave of them.
  EXPECT_GT(watch.ticks_, 100'000);
  EXPECT_GT(watch.beats_, 80'000);
  EXPECT_GE(watch.lowestBpm_, day.LowestBpm() / 2 - 1);
  EXPECT_LE(watch.highestBpm_, day.HighestBpm() * 2 + 1);

  std::printf("24 h in tracker mode: %lld steps, %lld heard beats, tempo shown %d..%d BPM\n",
              static_cast<long long>(watch.ticks_), static_cast<long long>(watch.beats_),
              watch.lowestBpm_, watch.highestBpm_);
}

// The engine's own thread: buffers of music, the tempo clock's ticks on steady time and keys
// from another thread. After the warm-up the engine's thread obtains no memory at all.
TEST(Soak, EngineThreadObtainsNoMemoryPerBuffer) {
  struct NoPort : Port {
    void Write(uint16_t, uint8_t) override {}
  } port;
  struct NoInput : AudioInput {
    bool Start() override { return true; }
    void Stop() override {}
  } input;
  // Called on the engine's thread at every buffer: what that thread obtained so far.
  struct ThreadCount : LightOrganObserver {
    std::atomic<int64_t> allocations{0};
    void OnLevel(int32_t, int32_t) override {
      allocations.store(kolibri::testing::ThreadAllocationCount(), std::memory_order_relaxed);
    }
  } counted;

  PanelSetting panel;
  panel.autoChecked = true;
  EngineThread engine(panel, port, input);
  ASSERT_TRUE(engine.Valid());
  engine.Core().AddObserver(&counted);
  engine.Core().WatchInputLevel(43, 10);
  engine.Core().Apply({EngineCommand::Kind::NumLock, 1, {}});
  engine.Core().Create();
  // Buffers come faster than in real time here, so that the gate finds no beats: the tempo
  // clock is started by hand, with a short period (SyncMode: every tick steps the pattern).
  engine.Core().Apply({EngineCommand::Kind::TakeOutsideBeats, 20, {}});
  engine.Core().Apply({EngineCommand::Kind::ReleaseOutsideBeats, 0, {}});
  engine.Start();

  std::mt19937 random(20240611);
  DayOfMusic day(random);
  std::array<uint8_t, Simulation::kBufferBytes> buffer{};
  constexpr int64_t kWarmUpBuffers = 3000, kBuffers = 30000;
  int64_t atWarmUp = 0;
  for (int64_t n = 0; n < kBuffers; ++n) {
    day.Fill(n, Simulation::BufferTime(n), buffer.data());
    const uint64_t before = engine.Core().Snapshot().buffers;
    engine.Post(buffer.data());
    // A pattern now and then, and a channel toggled by hand.
    if (n % 500 == 0) {
      engine.Submit(
          {EngineCommand::Kind::Key, static_cast<int32_t>(vk::NUMPAD0 + (n / 500) % 10), {}});
    }
    if (n % 700 == 0) engine.Submit({EngineCommand::Kind::Key, vk::END, {}});
    while (engine.Core().Snapshot().buffers == before) std::this_thread::yield();
    if (n == kWarmUpBuffers) atWarmUp = counted.allocations.load();
  }
  engine.Stop();
  EXPECT_EQ(engine.DroppedBuffers(), 0u);
  EXPECT_EQ(counted.allocations.load() - atWarmUp, 0);
  EXPECT_TRUE(engine.Core().Snapshot().clockRunning);
}

}  // namespace
}  // namespace kolibri
