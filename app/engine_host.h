#pragma once
// The owner of the engine, which is no window: it owns the engine's core (on a thread of its
// own, or inline on this thread with Qt timers), takes commands from any client (the windows,
// the browser remote, tempo sharing, the console) and hands out the snapshot and the events.
// The windows are readers that draw what it publishes; `kolibri --headless` runs it with no
// window at all. Lives on the thread that made it (the program's main thread); only its
// Submit may be called from other threads.

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/steady_timer.h"
#include "core/engine_core.h"
#include "core/interfaces.h"
#include "core/light_organ.h"
#include "core/observer_fan_out.h"
#include "engine/engine_thread.h"

class QSocketNotifier;

namespace kolibri {

// The tempo clock of the inline engine: a precise Qt timer that starts a fresh period whenever
// it is enabled.
class TempoTimer : public QTimer, public Timer {
 public:
  explicit TempoTimer(QObject* parent = nullptr);
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return isActive(); }
  void SetInterval(uint32_t ms) override;
  uint32_t Interval() const override { return static_cast<uint32_t>(interval()); }
  int64_t RemainingMs() const override { return remainingTime(); }
};

// A client that draws what the engine published (the main window, the panel).
class EngineView {
 public:
  virtual ~EngineView() = default;
  // The latest values, after every change.
  virtual void Show(const EngineSnapshot& snapshot) = 0;
  // A new bar of the trend.
  virtual void Trend(int32_t) {}
  // Once a second: the input's level over the last seconds.
  virtual void Level(const EngineSnapshot::Level&) {}
  // After Show and the events of one refresh.
  virtual void Shown() {}
  // A conversion error of a handler; true when the view showed it. Without a view that shows
  // it, it goes to standard error.
  virtual bool ShowError(const std::string&) { return false; }
};

class EngineHost : public QObject {
  Q_OBJECT

 public:
  enum class Drive {
    Inline,  // on this thread with Qt timers, one command, buffer and tick at a time
    Thread,  // on a thread of its own (falls back to Inline when the system gives no timers)
  };
  // The panel's values at start; the port gets every output step, audio is started by Open.
  EngineHost(const PanelSetting& panel, Port& port, AudioInput& audio, Drive drive);
  // Closes when not closed yet.
  ~EngineHost() override;
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // FormCreate: the defaults, the lights cleared through the output step, capture started.
  void Open();
  // Stops the engine's thread, then FormDestroy: the lights cleared (every output dark),
  // capture stopped. Once.
  void Close();
  // Starts the engine's thread (Drive::Thread), once every output observer is attached.
  void Run();
  bool Threaded() const { return engine_ != nullptr; }
  // Null without a thread of its own.
  EngineThread* Thread() { return engine_.get(); }

  // For the engine's thread (or this one, inline): observers called there may look.
  LightOrgan& Organ() { return core_->Organ(); }
  EngineCore& Core() { return *core_; }
  // The inline engine's tempo clock (null on a thread of its own).
  TempoTimer* InlineClock() const { return syncTimer_; }

  // Hands a command to the engine: at once inline, else through its queue. Any thread.
  void Submit(EngineCommand command);
  EngineSnapshot Snapshot() const { return core_->Snapshot(); }
  // One filled 512-byte capture buffer, on this thread (inline only: a thread of its own gets
  // them straight). Let go until AcceptBuffers.
  void BufferFilled(const uint8_t* data, int size);
  void AcceptBuffers() { acceptBuffers_ = true; }
  // Takes the engine's latest snapshot and events and hands them to the views and readers.
  void Refresh();

  // Where the NumLock key's state comes from (the window reads the X server; without a window
  // a fixed state). Sent to the engine before every key and state tick.
  void SetKeyState(std::function<int16_t()> state) { keyState_ = std::move(state); }
  int16_t KeyStateNow() const { return keyState_ ? keyState_() : 0; }
  // NumLock switched on or off as its key switches it, by whoever holds the lock (the window:
  // the X server's); nothing when it already is so.
  void SetNumLockSwitch(std::function<void(bool)> lockSwitch) {
    lockSwitch_ = std::move(lockSwitch);
  }
  void SetNumLock(bool on) {
    if (lockSwitch_) lockSwitch_(on);
  }
  // The state timer's tick (StateTimer, 100 ms): NumLock's state, then the tick.
  void StateTick();

  // Views and readers on this thread; output observers on the engine's thread, added before
  // Run.
  void AddView(EngineView* view);
  void RemoveView(EngineView* view);
  void AddObserver(LightOrganObserver* observer);
  void RemoveObserver(LightOrganObserver* observer);
  void AddOutputObserver(LightOrganObserver* observer);

  // Commands with what they mean to the clients.
  void PressKey(uint16_t code);
  void SetTrackerMode(bool on);
  bool TrackerMode() const { return trackerMode_; }
  void SetBlackout(bool held);
  bool Blackout() const { return blackout_; }
  void SetDirectMode(bool direct);
  bool DirectMode() const { return directMode_; }
  void SetStartKan(int32_t value);
  void SetEndKan(int32_t value);
  // The panel's texts and "Auto"; elsewhere: changed not on the panel (the browser remote), so
  // that the panel shows the change.
  void PanelTextChanged(EngineCommand::Kind field, const std::string& text, bool elsewhere = false);
  void SetAutoChecked(bool checked, bool elsewhere = false);
  // The band chosen elsewhere (the browser remote), both bins at once; the panel shows it.
  void SetBand(int32_t startKan, int32_t endKan);
  void SetLeadMs(int32_t leadMs);
  // Corrections by hand (core/hand_tempo.h): a tap of the tap-tempo button, a nudge.
  void HandTap();
  void HandNudge(Nudge nudge);

  // The tempo clock as tempo sharing reads it (on the engine's thread).
  const Timer& TempoClock() const { return core_->SyncTimer(); }
  bool ClockRunning() const;
  uint32_t ClockPeriod() const;
  // While a tracker step runs (engine's thread): its due time.
  int64_t StepDueMs() const;
  // An outside beat source (Link's follow mode) holds the tempo clock's beats. Any thread.
  void TakeOutsideBeats(uint32_t period);
  void ReleaseOutsideBeats();
  void OutsideBeat();
  bool OutsideBeats() const { return outsideBeats_.load(std::memory_order_acquire); }
  // A timer whose `fired` runs where the engine runs (its thread, or inline this one), so that
  // an outside source's beats keep time whatever the window does. Made before Run; owned here.
  AlarmTimer* AddAlarm(std::function<void()> fired);

  // Notes for whoever shows them: the tempo clock's (Link's session), the sound input's, DMX's.
  void SetClockNote(const QString& text);
  void SetInputNote(const QString& text);
  void SetDmxNote(const QString& text);
  QString ClockNote() const { return clockNote_; }
  QString InputNote() const { return inputNote_; }
  QString DmxNote() const { return dmxNote_; }

  // Beats came in for this long while no light stepped: the notice (once per run).
  void SetStepNoticeAfter(std::chrono::milliseconds wait) { noticeAfter_ = wait; }

 signals:
  void trackerSwitched(bool on);
  void blackoutSwitched(bool held);
  void modeChosen(bool direct);
  // Anything the remote's pages show changed (a key, the state label, the lamps, the mode, the
  // blackout, the tracker, the panel's values, an error, the level, the hand's corrections).
  void changed();
  void clockNoteChanged(const QString& text);
  void inputNoteChanged(const QString& text);
  void dmxNoteChanged(const QString& text);
  // Beats come in but no light has stepped for a while: what would make them step (once a
  // run); empty once the lights step again.
  void stepsMissing(const QString& hint);

 private:
  void RunInline(const std::function<void()>& handler);
  void ReportDroppedBuffers();
  void CheckInputLevel(const EngineSnapshot::Level& level);
  void WatchSteps(bool beat, bool stepped);

  std::unique_ptr<EngineThread> engine_;
  SteadyClock clock_;
  TempoTimer* syncTimer_ = nullptr;
  std::unique_ptr<TrackerStepTimer> stepTimer_;
  std::vector<std::unique_ptr<SteadyTimer>> inlineAlarms_;
  std::unique_ptr<EngineCore> inlineCore_;
  EngineCore* core_ = nullptr;
  QSocketNotifier* engineNotifier_ = nullptr;
  QTimer dropTimer_;
  std::vector<EngineView*> views_;
  ObserverFanOut readers_;
  std::function<int16_t()> keyState_;
  std::function<void(bool)> lockSwitch_;
  bool opened_ = false;
  bool closed_ = false;
  bool acceptBuffers_ = false;
  bool refreshing_ = false;

  // What the clients asked for; the engine follows in the order asked.
  bool trackerMode_ = false;
  bool blackout_ = false;
  bool directMode_ = false;
  std::atomic<bool> outsideBeats_{false};
  QString clockNote_, inputNote_, dmxNote_;

  // What was handed out last.
  uint32_t checkedSeconds_ = 0;
  uint8_t shownPattern_ = 0;
  uint8_t shownLamps_ = 0;
  std::string shownState_;
  EngineSnapshot reported_;
  uint64_t reportedDrops_ = 0;
  std::chrono::steady_clock::time_point lastDropReport_{};
  bool quietReported_ = false;
  // Conversion errors already told on standard error (no view showed them); forgotten when a
  // panel text changes.
  std::set<std::string> toldErrors_;

  // The step notice.
  std::chrono::milliseconds noticeAfter_{15000};
  std::chrono::steady_clock::time_point lastStep_{};
  std::chrono::steady_clock::time_point firstBeatSinceStep_{};
  bool beatSinceStep_ = false;
  bool noticeGiven_ = false;
  bool noticeShown_ = false;

 public:
  static constexpr int kBuffersPerSecond = 43;
  static constexpr int kLevelSeconds = 10;
};

}  // namespace kolibri
