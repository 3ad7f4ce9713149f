#pragma once
// The configuration panel: a borderless window docked under the main window with the band of
// bins, the minimum beat interval and its adaptation, the light mode and the tempo figure.
// It keeps no state beyond its controls: every change goes to the engine's owner as a command,
// and the engine's values (the tempo figure, MinBPM as adapted) come back as its snapshot.

#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

#include "app/engine_host.h"
#include "core/panel_setting.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;

namespace kolibri {
class SpinEdit;
}

class TConfigForm : public QWidget, public kolibri::EngineView {
 public:
  // Visible at once at its design position; docks under its parent, the main window, from the
  // first PosTimer tick on. Its changes go to the engine's owner as commands.
  explicit TConfigForm(kolibri::EngineHost& host, QWidget* parent = nullptr);
  ~TConfigForm() override;

  // The controls' values: the band, the texts exactly as typed (UTF-8), "Auto" and the mode;
  // no pattern (that is a key of the main window).
  kolibri::PanelSetting Values() const;

  // Chooses DirectMode or SyncMode as a click on its radio button does.
  void ChooseMode(bool direct);
  // Hears of every change of the mode, by a click or by ChooseMode.
  void SetModeWatcher(std::function<void()> watcher) { modeChanged_ = std::move(watcher); }
  QString BPMText() const;
  // The engine's values: the tempo figure, and MinBPM as the adaptation wrote it (not sent back).
  void ShowBPMText(const QString& text);
  void ShowMinBPMText(const QString& text);
  // The band, "Auto" and the mode as the engine holds them, after a change made elsewhere (the
  // browser remote): shown without being sent back.
  void ShowPanelValues(int startKan, int endKan, bool autoChecked, bool directMode);
  // EngineView: the tempo figure and MinBPM as the engine wrote them, and the panel's values
  // after a change made elsewhere.
  void Show(const kolibri::EngineSnapshot& snapshot) override;

  // The hint on the tempo figure ("BPM:" and its value): where the tempo comes from.
  void SetTempoToolTip(const QString& text);
  // The values the panel starts with when they are not the start-up ones: the band (through
  // the spin edits and their handlers), the texts, "Auto" and the mode.
  void SetStartValues(const kolibri::PanelSetting& settings);

  // Change handlers of the spin edits and the docking tick.
  void start_kanChange();
  void end_kanChange();
  void PosTimerTimer();

 private:
  kolibri::EngineHost& host_;
  kolibri::SpinEdit* start_kan;
  kolibri::SpinEdit* end_kan;
  QRadioButton* DirectMode;
  QRadioButton* SyncMode;
  QLabel* BPMCaption;
  QLabel* BPMLbl;
  QLineEdit* MinBPM;
  QCheckBox* Auto;
  QLineEdit* min_ber;
  QLineEdit* max_ber;
  QLineEdit* std_ber;
  QTimer* PosTimer;
  std::function<void()> modeChanged_;
  bool showingEngine_ = false;
  uint32_t shownMinBPMWrites_ = 0;
  uint32_t shownPanelChanges_ = 0;
};
