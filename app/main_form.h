#pragma once
// The main window: spectrum, level bar, threshold gauge, beat and clock indicators, lamps,
// state and accuracy labels and the trend chart. It owns the light organ and hands it every
// buffer, timer tick and key; it draws what the light organ tells it.

#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "analysis/input_level.h"
#include "app/numlock_state.h"
#include "app/steady_timer.h"
#include "core/interfaces.h"
#include "core/light_organ.h"
#include "core/observer_fan_out.h"

class QAction;
class QLabel;

namespace kolibri {
class GaugeSlider;
class LevelBar;
class RectangleShape;
class SpectrumBox;
class TrendChart;

// The tempo clock: a precise Qt timer that starts a fresh period whenever it is enabled.
class TempoTimer : public QTimer, public Timer {
 public:
  explicit TempoTimer(QObject* parent = nullptr);
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return isActive(); }
  void SetInterval(uint32_t ms) override;
  uint32_t Interval() const override { return static_cast<uint32_t>(interval()); }
};

class SteadyClock : public Clock {
 public:
  int64_t NowMs() const override;
};

// The light organ's view of the panel: whatever ConfigForm shows at the moment of reading.
class ConfigFormPanel : public PanelView {
 public:
  std::string MinBPMText() const override;
  void SetMinBPMText(std::string_view text) override;
  std::string MinBerText() const override;
  std::string MaxBerText() const override;
  std::string StdBerText() const override;
  bool AutoChecked() const override;
  bool DirectModeChosen() const override;
  bool SyncModeChosen() const override;
  void SetBPMText(std::string_view text) override;
};

}  // namespace kolibri

class TMainform : public QWidget, public kolibri::MainView {
 public:
  // Runs FormCreate, which starts capture on audio.
  TMainform(kolibri::Port& port, kolibri::AudioInput& audio, QWidget* parent = nullptr);
  // Runs FormDestroy while every component still exists.
  ~TMainform() override;

  kolibri::LightOrgan& Organ() { return *organ_; }
  // Tempo sharing reads the clock's period and writes the session's state on its indicator.
  const kolibri::Timer& TempoClock() const { return *SyncTimer; }
  void SetClockToolTip(const QString& text);

  // One filled 512-byte capture buffer. Buffers are handled only once the panel exists.
  void BufferFilled(const uint8_t* data, int size);
  // The sound played in with --input ended: the spectrum's tooltip says so.
  void SetInputToolTip(const QString& text);

  // Another listener to the light organ's events (tempo sharing, the browser remote).
  void AddObserver(kolibri::LightOrganObserver* observer);
  void RemoveObserver(kolibri::LightOrganObserver* observer);
  // The window's key handling for one virtual-key code, as a key press in the window runs it.
  void PressKey(uint16_t code);
  // NumLock switched on or off as its key switches it: the X server's lock where there is one
  // (every program sees it, and the keyboard's lamp), then what the key does to the lights.
  // Nothing when it already is so.
  void SetNumLock(bool on);
  // The blackout of every output, shown at the front of the title while it is held.
  void SetBlackout(bool held);
  // What the lamps, the state label and the accuracy label show.
  uint8_t LampByte() const;
  QString StateText() const;
  QString AccuracyText() const;
  // Hears of the window's own changes that no light-organ event tells: a key, the state label,
  // the blackout, the beat tracker switched.
  void SetChangeWatcher(std::function<void()> watcher) { changed_ = std::move(watcher); }
  // Adds the context menu's entry that opens the browser remote's dialog.
  void SetRemoteDialog(std::function<void()> open);
  // The beat tracker drives the tempo clock while on (LightOrgan::SetTrackerMode). The checkable
  // "Beat-Tracker" entry of the windows' context menus and the key T switch it as well; every
  // switch goes through the entry, whose toggled signal follows the mode.
  void SetTrackerMode(bool on);
  QAction* TrackerAction() const { return TrackerAction_; }
  // The step timer of tracker mode; while a step runs, its due time.
  const kolibri::TrackerStepTimer& StepTimer() const { return *stepTimer_; }
  // The menu entry's tick and the tooltips of the tempo figures follow the mode.
  void ShowTrackerState();

  // MainView
  void DrawSpectrum(const kolibri::SpectrumPicture& picture) override;
  void SetLevelBar(int32_t position) override;
  void SetThresholdGauge(int32_t value) override;
  kolibri::Rgb BeatFill() const override;
  void SetBeatFill(kolibri::Rgb fill) override;
  kolibri::Rgb ClockFill() const override;
  void SetClockFill(kolibri::Rgb fill) override;
  void SetLampFill(int channel, kolibri::Rgb fill) override;
  void SetStateText(std::string_view text) override;
  void SetAccuracyText(std::string_view text) override;
  void AppendTrend(int32_t interval) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void PlaceCentred();
  void Changed() {
    if (changed_) changed_();
  }
  // Once a second: the input's loud level in the band-level gauge's tooltip, and once on
  // standard error when it is too quiet to find beats.
  void CheckInputLevel();

  kolibri::SpectrumBox* PaintBox;
  kolibri::LevelBar* BDBar;
  kolibri::GaugeSlider* Slider;
  kolibri::RectangleShape* Shape;
  kolibri::RectangleShape* SyncShape;
  std::array<kolibri::RectangleShape*, 8> lamps_{};  // OnOff1..OnOff8
  QLabel* StateLbl;
  QLabel* Label1;
  kolibri::TrendChart* Trend;
  QTimer* StateTimer;
  kolibri::TempoTimer* SyncTimer;
  QAction* TrackerAction_;
  QAction* BlackoutAction_;

  kolibri::SteadyClock clock_;
  kolibri::NumLockKeyState numLock_;
  kolibri::ConfigFormPanel panel_;
  std::unique_ptr<kolibri::TrackerStepTimer> stepTimer_;
  std::unique_ptr<kolibri::LightOrgan> organ_;
  kolibri::ObserverFanOut observers_;
  std::function<void()> changed_;
  bool centred_ = false;

  static constexpr int kBuffersPerSecond = 43;
  static constexpr int kLevelSeconds = 10;
  kolibri::InputLevel inputLevel_{kBuffersPerSecond * kLevelSeconds};
  std::array<int, kLevelSeconds> beatsPerSecond_{};  // the beats of the level's window, a ring
  int second_ = 0;
  int buffersThisSecond_ = 0;
  bool quietReported_ = false;
};

extern TMainform* Mainform;
