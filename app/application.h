#pragma once
// Program start and end: the port, the capture, the two windows and the event loop.

#include <QApplication>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "core/interfaces.h"
#include "core/simulation.h"
#include "media/audio_file.h"

class TConfigForm;
class TMainform;

namespace kolibri {

// Sets the application title: the caption of error boxes and of the task-bar entry.
void SetApplicationTitle(QApplication& app);

// Both windows in the order of a run: the main window (whose creation starts capture on
// audio), then the panel, visible at once. Destroyed in reverse: the panel first, then the
// main window, whose FormDestroy clears the lights and stops capture. Port and audio input
// must outlive it.
class KolibriWindows {
 public:
  // With engineThread the lights run on a thread of their own (see TMainform).
  KolibriWindows(Port& port, AudioInput& audio, bool engineThread = false);
  ~KolibriWindows();
  KolibriWindows(const KolibriWindows&) = delete;
  KolibriWindows& operator=(const KolibriWindows&) = delete;

  // The panel's values at start (the command line over the settings file): the panel shows
  // them, and a pattern is chosen by its keypad key with NumLock on, as right after start-up.
  void TakePanelSettings(const PanelSetting& settings);

  TMainform& Main() const { return *main_; }
  TConfigForm& Panel() const { return *panel_; }

 private:
  TMainform* main_;
  TConfigForm* panel_;
};

class FileAudioInput;

// The end of a file played in with --input, on standard error and in the spectrum's tooltip.
void AnnounceInputEnd(const FileAudioInput& input, const std::string& name);

// The whole program on the parallel port and the default sound input, or the given file played
// in real time instead, sharing the tempo as the command line and the settings file say;
// returns when the main window has been closed, or SIGINT, SIGTERM or SIGHUP came (see
// CloseSignals), with the event loop's exit code. DMX runs
// beside the port with the simple patch of --dmx when given, else with the patch file when
// there is one (see DmxSetup).
int RunKolibri(QApplication& app, std::unique_ptr<AudioFileReader> file = nullptr,
               const CommandLine& line = {});

}  // namespace kolibri
