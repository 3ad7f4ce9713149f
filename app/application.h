#pragma once
// Program start and end: the port, the capture, the two windows and the event loop.

#include <QApplication>
#include <QPointer>
#include <atomic>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/dmx_setup.h"
#include "app/engine_host.h"
#include "app/remote_dialog.h"
#include "app/start_settings.h"
#include "app/tempo_sharing.h"
#include "capture/buffer_delivery.h"
#include "core/interfaces.h"
#include "core/simulation.h"
#include "media/audio_file.h"
#include "outputs/fan_out_port.h"
#include "outputs/parallel_port.h"

class TConfigForm;
class TMainform;

namespace kolibri {

// Sets the application title: the caption of error boxes and of the task-bar entry.
void SetApplicationTitle(QApplication& app);

// Where capture buffers handed over on the main thread go: to the engine's owner once there
// is one, and nowhere before it or after it is gone.
class BufferTarget {
 public:
  void Set(EngineHost* host) { host_ = host; }
  BufferDelivery::Sink Sink() {
    return [this](const uint8_t* data, int size) {
      if (host_ != nullptr) host_->BufferFilled(data, size);
    };
  }

 private:
  QPointer<EngineHost> host_;
};

// The engine's owner and both windows in the order of a run: the owner, the main window
// (whose creation starts capture on audio), then the panel, visible at once. Destroyed in
// reverse: the panel first, then the main window, whose FormDestroy clears the lights and
// stops capture, then the owner. Port and audio input must outlive it.
class KolibriWindows {
 public:
  // With engineThread the lights run on a thread of their own (see EngineHost), started by
  // Host().Run(); without it inline on this thread.
  KolibriWindows(Port& port, AudioInput& audio, bool engineThread = false);
  ~KolibriWindows();
  KolibriWindows(const KolibriWindows&) = delete;
  KolibriWindows& operator=(const KolibriWindows&) = delete;

  // The panel's values at start (the command line over the settings file): the panel shows
  // them, and a pattern is chosen by its keypad key with NumLock on, as right after start-up.
  void TakePanelSettings(const PanelSetting& settings);

  EngineHost& Host() const { return *host_; }
  TMainform& Main() const { return *main_; }
  TConfigForm& Panel() const { return *panel_; }

 private:
  std::unique_ptr<EngineHost> host_;
  TMainform* main_;
  TConfigForm* panel_;
};

class FileAudioInput;
class WebRemote;

// The parts of a run beside the engine's owner, in the order they are made: the settings (their
// mistakes on standard error), tempo sharing, the parallel port, DMX, the browser remote (on
// when configured; the windowed program's dialog switches it while the program runs) and the
// capture. They outlive the owner, so that its last output step (lights off) reaches every
// output; the pages hear nothing once the owner is gone.
struct ProgramParts {
  explicit ProgramParts(const CommandLine& line);
  ~ProgramParts();
  ProgramParts(const ProgramParts&) = delete;
  ProgramParts& operator=(const ProgramParts&) = delete;

  // The sound input: the file played in real time, else the live source of the settings.
  void OpenInput(std::unique_ptr<AudioFileReader> file, const CommandLine& line);
  // The owner takes the buffers, the lead, tempo sharing, the remote and DMX's note.
  void Attach(EngineHost& host, const CommandLine& line);
  // Starts the engine's thread; the capture hands it the buffers from then on.
  void Run(EngineHost& host);

  StartSettings settings;
  TempoSharing sharing;
  ParallelPort parallelPort;
  DmxSetup dmx;
  FanOutPort port;
  RemoteSwitch remote;
  BufferTarget target;
  std::atomic<EngineThread*> engine{nullptr};
  std::unique_ptr<AudioInput> audio;

 private:
  EngineHost* attached_ = nullptr;
};

// The end of a file played in with --input, on standard error and as the input's note (the
// spectrum's tooltip).
void AnnounceInputEnd(const FileAudioInput& input, const std::string& name, EngineHost* host);

// The whole program on the parallel port and the default sound input, or the given file played
// in real time instead, sharing the tempo as the command line and the settings file say;
// returns when the main window has been closed, or SIGINT, SIGTERM or SIGHUP came (see
// CloseSignals), with the event loop's exit code. DMX runs
// beside the port with the simple patch of --dmx when given, else with the patch file when
// there is one (see DmxSetup).
int RunKolibri(QApplication& app, std::unique_ptr<AudioFileReader> file = nullptr,
               const CommandLine& line = {});

// `kolibri --headless`: the engine's owner with the capture, every output and the browser
// remote, with no display and no window, in a core application. Starts in "Auto" with the
// beat tracker on and pattern 1 running unless the settings or the command line say otherwise;
// prints the remote's address (and its QR code) and what happens on standard error. Returns
// after SIGINT, SIGTERM or SIGHUP, once every output is dark.
int RunHeadless(QCoreApplication& app, std::unique_ptr<AudioFileReader> file,
                const CommandLine& line);

}  // namespace kolibri
