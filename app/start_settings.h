#pragma once
// What the program starts with beyond its defaults: the command line over the settings file
// Kolibri.conf. The file's groups are [input] (source), [panel] (the panel's values at start),
// [osc] (targets), [link] (mode), [dmx] (olad_port), [tempo] (tracker, lead_ms) and [web] (listen).
// Mistakes in the file are reported as the DMX patch file's are: each with its line on standard
// error, all of them in one message box; a group with a mistake is left out whole, and the program
// starts without it.

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/tempo_sharing.h"
#include "core/simulation.h"
#include "remote/access.h"
#include "settings/settings_file.h"

namespace kolibri {

// The beat tracker at start: --tracker, or [tempo] tracker=true; lead_ms: how far ahead of the
// predicted beat its steps go out.
struct TrackerOptions {
  // The steps are placed by the earliest arrival of the sound, less what the capture knows
  // the server holds back unseen (PipeWire's fragments), which leaves out the capture's delay
  // on both servers alike: without a lead the DMX frame came 4.8 to 5.4 ms before the beat of a
  // made-up drum track and 4.6 to 5.2 ms after that of a rendered song, on PulseAudio and
  // PipeWire, with whole and with quarter fragments (medians, docs/performance.md). The two
  // tracks lie about 10 ms apart at the tracker itself; no lead brings both closer than 0 does.
  static constexpr int32_t kDefaultLeadMs = 0;
  static constexpr int32_t kMaxLeadMs = 200;

  bool on = false;
  bool given = false;  // on or off was given (the file's tracker=, or --tracker)
  int32_t leadMs = kDefaultLeadMs;
};

struct StartSettings {
  PanelSetting panel;  // the panel's values, the mode and the pattern at start
  TempoSharingOptions sharing;
  uint16_t oladPort = 9010;
  TrackerOptions tracker;
  // Where the browser remote listens: --web over [web] listen=; nothing when it is off.
  std::optional<remote::ListenAddress> web;
  // The sound input: --source over [input] source= (see ParseSoundSource); empty: the default.
  std::string source;

  QString file;             // the settings file read
  SettingsReport mistakes;  // in that file
};

// $XDG_CONFIG_HOME/Kolibri/Kolibri.conf (default ~/.config/Kolibri/Kolibri.conf).
QString SettingsFilePath();

// Reads the settings file (the one --config names, else usualFile; the usual one need not
// exist) and puts the command line over it.
StartSettings ReadStartSettings(const CommandLine& line, const QString& usualFile);

// The file's mistakes, one line each on standard error, and which groups are left out.
void PrintSettingsMistakes(const StartSettings& settings);

// The same in one message box over the main window, shown without blocking so that the lights
// run on while it is open. Nothing when the file has no mistake.
void ShowSettingsMistakes(const StartSettings& settings, QWidget* mainWindow);

}  // namespace kolibri
