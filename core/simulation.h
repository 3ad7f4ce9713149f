#pragma once
// The light organ run over recorded sound in simulated time, exactly and reproducibly.
//
// A Simulation owns a LightOrgan wired to a simulated clock and tempo-clock timer, NumLock on
// throughout, a port and lamps that only record, a sound input that does nothing, and a
// headless main window and panel that keep their texts. Time is whole milliseconds:
//
//  - Start() is the main window's creation at t = 0 (its output step is the first lights
//    event); the band is set afterwards, then the pattern key, if any, is pressed.
//  - Feed() hands over buffer n (n = 0, 1, ...) at t = BufferTime(n). Before it, every tick of
//    the tempo clock due at or before t runs, in order, each at its own due time. A timer
//    enabled at e with period P is due at e + P, e + 2P, ...; a retune disables and re-enables
//    it at the current time.
//  - With tracker mode on (switched on at start-up, no lead) the step timer fires the same
//    way: at its due time, or at once if that has passed, before the next buffer and in time
//    order with the ticks (a tick first when both are due at the same time).
//  - Finish() destroys the main window at the last buffer's time (0 when no buffer came); no
//    tick runs after the last buffer.
//  - A panel text that is not a number ends that buffer's handling where it arose and is
//    reported as an error event; the next buffer is handled normally.
//
// Events go to a SimulationEvents sink as they happen. There is no file I/O and no printing
// here. After Start() no memory is obtained per buffer as long as the panel texts are at most
// 15 characters long (the panel hands out copies of its texts) and convert (an error is an
// exception).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_format.h"
#include "core/interfaces.h"
#include "core/light_organ.h"
#include "core/panel_setting.h"
#include "tempo/trend_series.h"

namespace kolibri {

struct SimulationSettings {
  PanelSetting panel;    // the panel at start-up; its pattern key is pressed after start-up
  bool tracker = false;  // tracker mode from start-up on
  BeatTrackerSettings trackerSettings;
};

// What happens, with the simulated time t in milliseconds. All hooks default to nothing.
class SimulationEvents {
 public:
  virtual ~SimulationEvents() = default;
  // Every output step.
  virtual void OnLights(int64_t /*t*/, uint8_t /*value*/) {}
  // Once per buffer, after its threshold is known (not limited to the gauge's range).
  virtual void OnLevel(int64_t /*t*/, int32_t /*level*/, int32_t /*threshold*/) {}
  // As a retune begins, with the new period.
  virtual void OnRetune(int64_t /*t*/, int32_t /*period*/) {}
  // Every tick of the tempo clock, before its output step; period = the timer's then.
  virtual void OnTick(int64_t /*t*/, uint32_t /*period*/) {}
  // At the end of an accepted beat's sequence: elapsed as measured at the gate and the texts of
  // BPMLbl, Label1 and MinBPM as they are then.
  virtual void OnBeat(int64_t /*t*/, int32_t /*elapsed*/, std::string_view /*bpm*/,
                      std::string_view /*accuracy*/, std::string_view /*minBPM*/) {}
  // A panel text that is not a number (the message, without a closing full stop).
  virtual void OnError(int64_t /*t*/, std::string_view /*text*/) {}
};

// The main window's components, kept in memory.
class HeadlessView : public MainView {
 public:
  HeadlessView();
  void DrawSpectrum(const SpectrumPicture&) override {}
  void SetLevelBar(int32_t position) override { levelBar_ = position; }
  void SetThresholdGauge(int32_t value) override { thresholdGauge_ = value; }
  Rgb BeatFill() const override { return beatFill_; }
  void SetBeatFill(Rgb fill) override { beatFill_ = fill; }
  Rgb ClockFill() const override { return clockFill_; }
  void SetClockFill(Rgb fill) override { clockFill_ = fill; }
  void SetLampFill(int channel, Rgb fill) override;
  void SetStateText(std::string_view text) override { stateText_.assign(text); }
  void SetAccuracyText(std::string_view text) override { accuracyText_.assign(text); }
  void AppendTrend(int32_t interval) override { trend_.Append(interval); }

  int32_t LevelBar() const { return levelBar_; }
  int32_t ThresholdGauge() const { return thresholdGauge_; }
  uint8_t Lamps() const { return lamps_; }  // bit n-1 = lamp n lit
  const std::string& StateText() const { return stateText_; }
  const std::string& AccuracyText() const { return accuracyText_; }  // Label1
  const TrendSeries& Trend() const { return trend_; }

 private:
  int32_t levelBar_ = 0;
  int32_t thresholdGauge_ = 0;
  Rgb beatFill_ = kWhite;
  Rgb clockFill_ = kWhite;
  uint8_t lamps_ = 0;
  std::string stateText_;
  std::string accuracyText_;
  TrendSeries trend_;
};

// The configuration panel's values, kept in memory as a PanelSetting (the band and the pattern
// key are the light organ's to keep once it runs), with BPMLbl beside them.
class HeadlessPanel : public PanelView {
 public:
  explicit HeadlessPanel(const PanelSetting& setting);
  std::string MinBPMText() const override { return setting_.minBPM; }
  void SetMinBPMText(std::string_view text) override { setting_.minBPM.assign(text); }
  std::string MinBerText() const override { return setting_.minBer; }
  std::string MaxBerText() const override { return setting_.maxBer; }
  std::string StdBerText() const override { return setting_.stdBer; }
  bool AutoChecked() const override { return setting_.autoChecked; }
  bool DirectModeChosen() const override { return setting_.directMode; }
  bool SyncModeChosen() const override { return !setting_.directMode; }
  void SetBPMText(std::string_view text) override { bpm_.assign(text); }

  // The panel's controls changed by the user.
  void SetMinBerText(std::string_view text) { setting_.minBer.assign(text); }
  void SetMaxBerText(std::string_view text) { setting_.maxBer.assign(text); }
  void SetStdBerText(std::string_view text) { setting_.stdBer.assign(text); }
  void SetAutoChecked(bool checked) { setting_.autoChecked = checked; }
  void SetDirectMode(bool direct) { setting_.directMode = direct; }

  const std::string& MinBPM() const { return setting_.minBPM; }
  const std::string& BPM() const { return bpm_; }  // BPMLbl

 private:
  PanelSetting setting_;
  std::string bpm_;
};

class EngineCore;

class Simulation {
 public:
  static constexpr int kBufferBytes = capture_format::kBufferBytes;

  // The time at which buffer n is handled: floor((n + 1) * 256 * 1000 / 11025) ms.
  static constexpr int64_t BufferTime(int64_t n) { return capture_format::BufferEndMs(n); }

  explicit Simulation(const SimulationSettings& settings, SimulationEvents* events = nullptr);
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;
  ~Simulation();

  // Start-up at t = 0. Feed() and Finish() start up first when this was not called.
  void Start();
  // Handles the next buffer of kBufferBytes bytes. Nothing happens after Finish().
  void Feed(const uint8_t* buffer);
  // Handles the next buffer from its band level alone, as Feed() does after the spectrum:
  // the same ticks, beats and events, without the transform (the panel search computes each
  // buffer's spectrum once for many bands). Only the level bar and the spectrum are not drawn.
  void FeedLevel(int32_t level);
  // Shuts down at the last buffer's time. Only the first call does anything.
  void Finish();

  int64_t Now() const { return clock_.now; }
  int64_t Buffers() const { return buffers_; }
  int64_t Beats() const { return beats_; }
  int64_t Ticks() const { return ticks_; }
  int64_t Retunes() const { return retunes_; }
  int64_t Errors() const { return errors_; }
  int64_t Steps() const { return steps_; }  // of the tracker
  bool ClockRunning() const { return timer_.Enabled(); }
  uint32_t ClockPeriod() const { return timer_.Interval(); }
  bool Finished() const { return finished_; }

  const LightOrgan& Organ() const;
  const HeadlessView& View() const;
  const HeadlessPanel& Panel() const;

 private:
  struct SimulatedClock : Clock {
    int64_t now = 0;
    int64_t NowMs() const override { return now; }
  };

  class SimulatedTimer : public Timer {
   public:
    explicit SimulatedTimer(const SimulatedClock& clock) : clock_(clock) {}
    // Enabling starts a fresh period; so does a new period while enabled.
    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return enabled_; }
    void SetInterval(uint32_t ms) override;
    uint32_t Interval() const override { return interval_; }
    int64_t RemainingMs() const override { return enabled_ ? nextDue_ - clock_.now : -1; }
    int64_t NextDue() const { return nextDue_; }
    void Advance() { nextDue_ += interval_; }

   private:
    const SimulatedClock& clock_;
    bool enabled_ = false;
    uint32_t interval_ = 1000;
    int64_t nextDue_ = 0;
  };

  class SimulatedStepTimer : public StepTimer {
   public:
    void StartAt(int64_t dueMs) override {
      armed_ = true;
      due_ = dueMs;
    }
    void Stop() override { armed_ = false; }
    bool Armed() const { return armed_; }
    int64_t Due() const { return due_; }

   private:
    bool armed_ = false;
    int64_t due_ = 0;
  };

  struct SilentInput : AudioInput {
    bool Start() override { return true; }
    void Stop() override {}
  };

  class RecordingPort : public Port {
   public:
    explicit RecordingPort(Simulation& owner) : owner_(owner) {}
    void Write(uint16_t address, uint8_t value) override;

   private:
    Simulation& owner_;
  };

  class Observer : public LightOrganObserver {
   public:
    explicit Observer(Simulation& owner) : owner_(owner) {}
    void OnLevel(int32_t level, int32_t threshold) override;
    void OnRetune(int32_t period) override;
    void OnTick() override;
    void OnBeat(int32_t elapsed, int32_t bpm) override;

   private:
    Simulation& owner_;
  };

  // Runs the ticks and tracker steps due at or before t, in time order.
  void RunTimersUntil(int64_t t);
  // Runs one buffer's handler at its time; an unconvertible panel text ends it as an error.
  template <typename Handler>
  void Handle(Handler&& handler);
  LightOrgan& organ();

  SimulationSettings settings_;
  SimulationEvents* events_;
  SimulatedClock clock_;
  SimulatedTimer timer_{clock_};
  SimulatedStepTimer stepTimer_;
  RecordingPort port_{*this};
  SilentInput audio_;
  Observer observer_{*this};
  // The same core as the desktop program's engine runs, without readers.
  std::unique_ptr<EngineCore> core_;

  bool started_ = false;
  bool finished_ = false;
  int64_t buffers_ = 0;
  int64_t beats_ = 0;
  int64_t ticks_ = 0;
  int64_t steps_ = 0;
  int64_t retunes_ = 0;
  int64_t errors_ = 0;
};

}  // namespace kolibri
