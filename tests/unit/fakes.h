/*
 * Each fake implements one core interface by keeping what was last set, or by counting or listing
 * the calls, in public members that a test reads and writes directly. Rig builds a LightOrgan on
 * references to a set of them. A test sets inputs such as the clock, the panel texts or the Num
 * Lock state, calls the organ, and then looks at what reached the view, the port and the timer.
 * Nothing happens by itself: no timer fires, and time stands still until a test changes it.
 */
#pragma once
// Plain-memory stand-ins for everything the light organ touches, for the core's unit tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/interfaces.h"
#include "core/light_organ.h"

namespace kolibri::testing {

struct FakeView : MainView {
  SpectrumPicture lastPicture;
  int pictures = 0;
  int32_t levelBar = 0;
  int32_t thresholdGauge = 100;
  Rgb beatFill = kWhite;
  Rgb clockFill = kWhite;
  // Indexed by channel number, so element 0 is spare; a channel above 8 makes at() in SetLampFill
  // throw.
  std::array<Rgb, 9> lamps{};  // 1..8
  int lampRefreshes = 0;
  std::string stateText;
  std::string accuracyText = "Genauigkeit:";
  int accuracyWrites = 0;
  std::vector<int32_t> trend;

  void DrawSpectrum(const SpectrumPicture& picture) override {
    lastPicture = picture;
    ++pictures;
  }
  void SetLevelBar(int32_t position) override { levelBar = position; }
  void SetThresholdGauge(int32_t value) override { thresholdGauge = value; }
  Rgb BeatFill() const override { return beatFill; }
  void SetBeatFill(Rgb fill) override { beatFill = fill; }
  Rgb ClockFill() const override { return clockFill; }
  void SetClockFill(Rgb fill) override { clockFill = fill; }
  void SetLampFill(int channel, Rgb fill) override {
    lamps.at(channel) = fill;
    // Counting channel 8 alone makes one pass over all eight lamps count as one refresh.
    if (channel == 8) ++lampRefreshes;
  }
  void SetStateText(std::string_view text) override { stateText = text; }
  void SetAccuracyText(std::string_view text) override {
    accuracyText = text;
    ++accuracyWrites;
  }
  void AppendTrend(int32_t interval) override { trend.push_back(interval); }

  // The lamps as a byte, bit n-1 for channel n.
  uint8_t LampByte() const {
    // Only exactly kRed counts as lit. With lamps 1 and 3 red the result is 0b101.
    uint8_t byte = 0;
    for (int channel = 1; channel <= 8; ++channel) {
      if (lamps[channel] == kRed) byte |= static_cast<uint8_t>(1 << (channel - 1));
    }
    return byte;
  }
};

struct FakePanel : PanelView {
  std::string minBPM = "350", minBer = "100", maxBer = "300", stdBer = "200", bpm;
  bool autoChecked = false;
  bool direct = false;
  std::string MinBPMText() const override { return minBPM; }
  void SetMinBPMText(std::string_view text) override { minBPM = text; }
  std::string MinBerText() const override { return minBer; }
  std::string MaxBerText() const override { return maxBer; }
  std::string StdBerText() const override { return stdBer; }
  bool AutoChecked() const override { return autoChecked; }
  bool DirectModeChosen() const override { return direct; }
  // Derived from the same flag as DirectModeChosen, so exactly one of the two modes is chosen at a
  // time.
  bool SyncModeChosen() const override { return !direct; }
  void SetBPMText(std::string_view text) override { bpm = text; }
};

struct FakeClock : Clock {
  int64_t now = 1'000'000;
  int64_t NowMs() const override { return now; }
};

struct FakeTimer : Timer {
  bool enabled = false;
  uint32_t interval = 1000;
  int enables = 0;
  void SetEnabled(bool on) override {
    enabled = on;
    // Counts every call that switches on, even when the timer was already enabled.
    if (on) ++enables;
  }
  bool Enabled() const override { return enabled; }
  void SetInterval(uint32_t ms) override { interval = ms; }
  uint32_t Interval() const override { return interval; }
};

struct FakeStepTimer : StepTimer {
  bool armed = false;
  int64_t due = 0;
  void StartAt(int64_t dueMs) override {
    armed = true;
    due = dueMs;
  }
  // Leaves due as it was, so due means something only while armed is true.
  void Stop() override { armed = false; }
};

struct FakeKeys : KeyState {
  int16_t state = 1;
  int16_t NumLockState() const override { return state; }
};

struct FakePort : Port {
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  void Write(uint16_t address, uint8_t value) override { writes.emplace_back(address, value); }
};

struct FakeAudio : AudioInput {
  int starts = 0, stops = 0;
  double hiddenDelayMs = 0.0;  // what HiddenDelayMs says
  // Reports failure although the call is counted.
  bool Start() override {
    ++starts;
    return false;
  }
  void Stop() override { ++stops; }
  double HiddenDelayMs() const override { return hiddenDelayMs; }
};

// A light organ wired to fakes, created as the main window creates it.
struct Rig {
  FakeView view;
  FakePanel panel;
  FakeClock clock;
  FakeTimer timer;
  FakeKeys keys;
  FakePort port;
  FakeAudio audio;
  // Declared last because it is built on the members above: they are constructed before it and
  // destroyed after it.
  LightOrgan organ{view, panel, clock, timer, keys, port, audio};

  // With create false the organ exists but FormCreate has not run, so a test can change the fakes
  // first and call it itself.
  explicit Rig(bool create = true) {
    if (create) organ.FormCreate();
  }
};

}  // namespace kolibri::testing
