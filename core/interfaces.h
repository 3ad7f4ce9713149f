#pragma once
// What the light organ's handlers touch outside themselves. The Qt windows implement these
// for the desktop program; the analyser and the unit tests implement them with simulated
// time and plain memory. Nothing here may include Qt.

#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/spectrum_picture.h"
#include "outputs/light_output.h"

namespace kolibri {

// The main window's components.
class MainView {
 public:
  virtual ~MainView() = default;
  virtual void DrawSpectrum(const SpectrumPicture& picture) = 0;  // PaintBox
  virtual void SetLevelBar(int32_t position) = 0;                 // BDBar, shows 0..500
  virtual void SetThresholdGauge(int32_t value) = 0;              // Slider, clamps to 0..500
  virtual Rgb BeatFill() const = 0;                               // Shape
  virtual void SetBeatFill(Rgb fill) = 0;
  virtual Rgb ClockFill() const = 0;  // SyncShape
  virtual void SetClockFill(Rgb fill) = 0;
  virtual void SetLampFill(int channel, Rgb fill) = 0;      // OnOff1..OnOff8, channel 1..8
  virtual void SetStateText(std::string_view text) = 0;     // StateLbl
  virtual void SetAccuracyText(std::string_view text) = 0;  // Label1
  virtual void AppendTrend(int32_t interval) = 0;           // Trend (clamps for the chart)
};

// The configuration panel's controls. Texts are handed over exactly as typed (UTF-8); the
// core converts them only at the moment it uses them.
class PanelView {
 public:
  virtual ~PanelView() = default;
  virtual std::string MinBPMText() const = 0;
  virtual void SetMinBPMText(std::string_view text) = 0;
  virtual std::string MinBerText() const = 0;  // min_ber
  virtual std::string MaxBerText() const = 0;  // max_ber
  virtual std::string StdBerText() const = 0;  // std_ber
  virtual bool AutoChecked() const = 0;
  virtual bool DirectModeChosen() const = 0;
  virtual bool SyncModeChosen() const = 0;
  virtual void SetBPMText(std::string_view text) = 0;  // BPMLbl
};

// A monotonic millisecond clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;
};

// The longest time the handlers measure: intervals stay below a day so that sums of ten fit in
// 32 bits however long the program ran without a beat.
constexpr int64_t kMaxElapsedMs = 86'399'999;

// Milliseconds from then to the clock's now, 0..kMaxElapsedMs.
inline int32_t ElapsedMs(const Clock& clock, int64_t then) {
  const int64_t elapsed = clock.NowMs() - then;
  return static_cast<int32_t>(elapsed < 0 ? 0 : elapsed > kMaxElapsedMs ? kMaxElapsedMs : elapsed);
}

// The tempo-clock timer. A disabled timer does not tick; enabling it starts a fresh period,
// so its first tick comes one full period later. Its ticks go to LightOrgan::SyncTimerTimer.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetInterval(uint32_t ms) = 0;
  virtual uint32_t Interval() const = 0;
  // Milliseconds until the next expiry while enabled (negative: not known, or not enabled).
  virtual int64_t RemainingMs() const { return -1; }
};

// A one-shot timer for the beat tracker's steps, on the Clock's millisecond time base.
// StartAt arms it for dueMs, replacing any due time armed before; when the Clock reaches dueMs
// it fires once, and the front end then calls LightOrgan::TrackerStep(). A due time already
// past fires as soon as the front end can. Stop disarms it; a disarmed timer never fires.
class StepTimer {
 public:
  virtual ~StepTimer() = default;
  virtual void StartAt(int64_t dueMs) = 0;
  virtual void Stop() = 0;
};

// A one-shot timer on microseconds of the steady clock (CLOCK_MONOTONIC) for a client of the
// engine, whose handler runs where the engine runs (its own thread, or inline). StartAtUs
// replaces any arming before; a time already past fires at once. Stop disarms it.
class AlarmTimer {
 public:
  virtual ~AlarmTimer() = default;
  virtual void StartAtUs(int64_t steadyUs) = 0;
  virtual void Stop() = 0;
};

// The NumLock key's state: bit 0 set while NumLock is toggled on, bit 15 while the key is
// held down; zero when neither.
class KeyState {
 public:
  virtual ~KeyState() = default;
  virtual int16_t NumLockState() const = 0;
};

// Sound capture as the main window's creation and destruction see it.
class AudioInput {
 public:
  virtual ~AudioInput() = default;
  virtual bool Start() = 0;  // false when capture cannot start; the caller does not look
  virtual void Stop() = 0;   // at once; nothing when not running
  // The part of the capture's delay (ms) that the buffers' earliest arrival does not show:
  // how long a sound server holds captured sound back in a way the program cannot see (until
  // a whole fragment is full, for instance); 0 where the input knows of none.
  virtual double HiddenDelayMs() const { return 0.0; }
};

}  // namespace kolibri
