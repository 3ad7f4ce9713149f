#pragma once
// The main window: spectrum, level bar, threshold gauge, beat and clock indicators, lamps,
// state and accuracy labels and the trend chart. It owns the engine (the light organ with every
// value it reads and writes) and is one of its readers: it sends keys and the panel's changes
// as commands and draws the engine's snapshot and events. The engine runs on a thread of its
// own in the desktop program (RunEngineThread), so that a window that cannot draw (a stopped X
// server, a long nested loop) never holds the lights up; without it (the window tests) it runs
// on the window's thread with Qt timers, one command, buffer and tick at a time as before.

#include <QTimer>
#include <QWidget>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "analysis/input_level.h"
#include "app/numlock_state.h"
#include "app/steady_timer.h"
#include "core/engine_core.h"
#include "core/interfaces.h"
#include "core/light_organ.h"
#include "core/observer_fan_out.h"
#include "engine/engine_thread.h"

class QAction;
class QLabel;
class QSocketNotifier;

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
  int64_t RemainingMs() const override { return remainingTime(); }
};

}  // namespace kolibri

class TMainform : public QWidget {
 public:
  // Runs FormCreate, which starts capture on audio. With engineThread the engine gets a thread
  // of its own, started by RunEngineThread once its observers are attached.
  TMainform(kolibri::Port& port, kolibri::AudioInput& audio, bool engineThread = false,
            QWidget* parent = nullptr);
  // Stops the engine's thread, then runs FormDestroy while every component still exists.
  ~TMainform() override;

  // The light organ: on the engine's thread only once it runs (observers called there may look).
  kolibri::LightOrgan& Organ() { return core_->Organ(); }
  kolibri::EngineCore& Core() { return *core_; }
  // Null without a thread of its own.
  kolibri::EngineThread* Engine() { return engine_.get(); }
  void RunEngineThread();
  // Hands a command to the engine: at once without a thread, else through its queue.
  void Submit(kolibri::EngineCommand command);
  // The latest values the engine published.
  kolibri::EngineSnapshot Snapshot() const { return core_->Snapshot(); }
  // Draws the engine's latest snapshot and takes its events (the trend, the readers' events, the
  // conversion errors, shown in their boxes).
  void Refresh();

  // Tempo sharing reads the clock's period (on the engine's thread) and writes the session's
  // state on its indicator.
  const kolibri::Timer& TempoClock() const { return core_->SyncTimer(); }
  bool ClockRunning() const;
  uint32_t ClockPeriod() const;
  // While a tracker step runs (engine's thread): its due time.
  int64_t StepDueMs() const;
  void SetClockToolTip(const QString& text);
  // An outside beat source (Link's follow mode) holds the tempo clock's beats.
  void TakeOutsideBeats(uint32_t period);
  void ReleaseOutsideBeats();
  void OutsideBeat();
  bool OutsideBeats() const { return outsideBeats_; }
  void SetLeadMs(int32_t leadMs);
  bool TrackerMode() const { return trackerMode_; }
  bool Blackout() const { return blackout_; }
  // The panel's changes.
  void SetStartKan(int32_t value);
  void SetEndKan(int32_t value);
  void PanelTextChanged(kolibri::EngineCommand::Kind field, const std::string& text);
  void SetAutoChecked(bool checked);
  void SetDirectMode(bool direct);
  // A tap of the tap-tempo button, a nudge (core/hand_tempo.h).
  void HandTap();
  void HandNudge(kolibri::Nudge nudge);

  // One filled 512-byte capture buffer, on the window's thread (without an engine thread of its
  // own). Buffers are handled only once the panel exists.
  void BufferFilled(const uint8_t* data, int size);
  // The sound played in with --input ended: the spectrum's tooltip says so.
  void SetInputToolTip(const QString& text);

  // Another reader of the engine's events on the window's thread (the browser remote).
  void AddObserver(kolibri::LightOrganObserver* observer);
  void RemoveObserver(kolibri::LightOrganObserver* observer);
  // A listener called on the engine's thread as things happen (tempo sharing); added before
  // the engine's thread runs.
  void AddOutputObserver(kolibri::LightOrganObserver* observer);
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
  kolibri::Rgb BeatFill() const { return Snapshot().beatFill; }
  kolibri::Rgb ClockFill() const { return Snapshot().clockFill; }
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
  // The menu entry's tick and the tooltips of the tempo figures follow the mode.
  void ShowTrackerState();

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
  void CheckInputLevel(const kolibri::EngineSnapshot::Level& level);
  // Runs one of the engine's handlers on this thread (no thread of its own) and draws.
  void RunInline(const std::function<void()>& handler);
  // Buffers the engine let go because it fell behind, on standard error at most every 10 s.
  void ReportDroppedBuffers();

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
  std::unique_ptr<kolibri::TrackerStepTimer> stepTimer_;
  // Without a thread of its own the core runs here on the Qt timers above; with one, the
  // engine owns the core and its timers.
  std::unique_ptr<kolibri::EngineCore> inlineCore_;
  std::unique_ptr<kolibri::EngineThread> engine_;
  kolibri::EngineCore* core_ = nullptr;
  QSocketNotifier* engineNotifier_ = nullptr;
  kolibri::ObserverFanOut readers_;
  struct LampsNow : kolibri::LightOrganObserver {
    explicit LampsNow(TMainform& owner) : owner_(owner) {}
    void OnLights(uint8_t value) override;
    TMainform& owner_;
  } lampsNow_{*this};
  std::function<void()> changed_;
  bool centred_ = false;
  // What this window asked the engine for; the engine follows in the order asked.
  bool trackerMode_ = false;
  bool blackout_ = false;
  bool outsideBeats_ = false;
  // What was drawn last.
  uint64_t drawnBuffers_ = 0;
  uint32_t shownMinBPMWrites_ = 0;
  uint32_t shownPanelChanges_ = 0;
  kolibri::EngineSnapshot reported_;
  uint32_t checkedSeconds_ = 0;
  uint8_t shownPattern_ = 0;
  uint64_t reportedDrops_ = 0;
  std::chrono::steady_clock::time_point lastDropReport_{};

  static constexpr int kBuffersPerSecond = 43;
  static constexpr int kLevelSeconds = 10;
  bool quietReported_ = false;
};

extern TMainform* Mainform;
