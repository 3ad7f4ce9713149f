#pragma once
// The main window: spectrum, level bar, threshold gauge, beat and clock indicators, lamps,
// state and accuracy labels and the trend chart. It is a client of the engine's owner
// (EngineHost): it sends keys, NumLock's state and the tracker, blackout and mode as commands,
// and draws the snapshot and the events the owner hands out. The window holds no state of
// the sequence; a window that cannot draw never holds the lights up.

#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "app/engine_host.h"
#include "app/numlock_state.h"
#include "core/engine_core.h"
#include "core/light_organ.h"

class QAction;
class QLabel;

namespace kolibri {
class GaugeSlider;
class LevelBar;
class RectangleShape;
class SpectrumBox;
class TrendChart;
}  // namespace kolibri

class TMainform : public QWidget, public kolibri::EngineView {
 public:
  // Runs FormCreate through the host (host.Open), which starts capture.
  explicit TMainform(kolibri::EngineHost& host, QWidget* parent = nullptr);
  // Runs FormDestroy through the host (host.Close) while every component still exists.
  ~TMainform() override;

  kolibri::EngineHost& Host() const { return host_; }
  // The light organ: on the engine's thread only once it runs (observers called there may look).
  kolibri::LightOrgan& Organ() { return host_.Organ(); }
  // The latest values the engine published.
  kolibri::EngineSnapshot Snapshot() const { return host_.Snapshot(); }
  // One filled 512-byte capture buffer handed in on this thread (inline engine only).
  void BufferFilled(const uint8_t* data, int size) { host_.BufferFilled(data, size); }

  // The window's key handling for one virtual-key code, as a key press in the window runs it.
  void PressKey(uint16_t code);
  // NumLock switched on or off as its key switches it: the X server's lock where there is one
  // (every program sees it, and the keyboard's lamp), then what the key does to the lights.
  // Nothing when it already is so.
  void SetNumLock(bool on);
  // The blackout of every output, shown at the front of the title while it is held.
  void SetBlackout(bool held) { host_.SetBlackout(held); }
  // What the lamps, the state label and the accuracy label show.
  uint8_t LampByte() const;
  kolibri::Rgb BeatFill() const { return Snapshot().beatFill; }
  kolibri::Rgb ClockFill() const { return Snapshot().clockFill; }
  QString StateText() const;
  QString AccuracyText() const;
  // Adds the context menu's entry that opens the browser remote's dialog.
  void SetRemoteDialog(std::function<void()> open);
  // The beat tracker drives the tempo clock while on. The checkable "Beat-Tracker" entry of the
  // windows' context menus and the key T switch it as well; the entry follows the host.
  void SetTrackerMode(bool on) { host_.SetTrackerMode(on); }
  QAction* TrackerAction() const { return TrackerAction_; }
  // The menu entry's tick, the title and the tooltips of the tempo figures follow the mode.
  void ShowTrackerState();
  // The hint on the tempo figures, for the panel's too.
  static QString TempoHint(bool trackerOn);

  // EngineView
  void Show(const kolibri::EngineSnapshot& snapshot) override;
  void Trend(int32_t interval) override;
  void Level(const kolibri::EngineSnapshot::Level& level) override;
  void Shown() override;
  bool ShowError(const std::string& text) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void PlaceCentred();
  void ShowTitle();

  kolibri::EngineHost& host_;
  kolibri::SpectrumBox* PaintBox;
  kolibri::LevelBar* BDBar;
  kolibri::GaugeSlider* Slider;
  kolibri::RectangleShape* Shape;
  kolibri::RectangleShape* SyncShape;
  std::array<kolibri::RectangleShape*, 8> lamps_{};  // OnOff1..OnOff8
  QLabel* StateLbl;
  QLabel* Label1;
  kolibri::TrendChart* Trend_;
  QTimer* StateTimer;
  QAction* TrackerAction_;
  QAction* BlackoutAction_;

  kolibri::NumLockKeyState numLock_;
  // The lamps at the output step itself, on this window's thread (inline, or at the close):
  // whoever is told of the step (the capture's stop) may look at them.
  struct LampsNow : kolibri::LightOrganObserver {
    explicit LampsNow(TMainform& owner) : owner_(owner) {}
    void OnLights(uint8_t value) override;
    TMainform& owner_;
  } lampsNow_{*this};
  bool centred_ = false;
  // What was drawn last.
  uint64_t drawnBuffers_ = 0;
  bool drew_ = false;
  // Beats came in while no light stepped: the title says what would make them step, until
  // the next step.
  QString missingSteps_;
};
