#include "app/application.h"

#include <atomic>
#include <cstdio>
#include <optional>

#include "app/close_signals.h"
#include "app/config_form.h"
#include "app/dmx_setup.h"
#include "app/error_report.h"
#include "app/file_audio_input.h"
#include "app/live_input.h"
#include "app/main_form.h"
#include "app/remote_dialog.h"
#include "app/start_settings.h"
#include "app/tempo_sharing.h"
#include "app/web_remote.h"
#include "lights/key_table.h"
#include "outputs/fan_out_port.h"
#include "outputs/parallel_port.h"

namespace kolibri {

void SetApplicationTitle(QApplication& app) {
  app.setApplicationName(QString::fromLatin1(kApplicationTitle));
  // Lets desktops match the windows with the menu entry and its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.kolibri_team.Kolibri"));
}

// The panel is the main window's dialog; the main window's X window must exist for the window
// manager to learn that (WM_TRANSIENT_FOR).
KolibriWindows::KolibriWindows(Port& port, AudioInput& audio, bool engineThread)
    : host_(std::make_unique<EngineHost>(
          PanelSetting{}, port, audio,
          engineThread ? EngineHost::Drive::Thread : EngineHost::Drive::Inline)),
      main_(new TMainform(*host_)) {
  main_->winId();
  panel_ = new TConfigForm(*host_, main_);
  // The panel's context menu offers the tracker too: the tempo figure is there.
  panel_->addAction(main_->TrackerAction());
  panel_->setContextMenuPolicy(Qt::ActionsContextMenu);
  main_->ShowTrackerState();
  // Buffers are handled once the panel exists, as its values are read.
  host_->AcceptBuffers();
}

void KolibriWindows::TakePanelSettings(const PanelSetting& settings) {
  panel_->SetStartValues(settings);
  if (settings.pattern) {
    host_->Submit({EngineCommand::Kind::Key, vk::NUMPAD0 + *settings.pattern, {}});
  }
}

KolibriWindows::~KolibriWindows() {
  delete panel_;
  delete main_;
}

void AnnounceInputEnd(const FileAudioInput& input, const std::string& name, EngineHost* host) {
  const int64_t seconds =
      (input.Posted() * 256 + AudioFileReader::kFrameRate / 2) / AudioFileReader::kFrameRate;
  char played[32];
  std::snprintf(played, sizeof played, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  const std::string what = input.ReadError() ? std::string("the input ended at ") + played +
                                                   ": the file cannot be read further"
                                             : std::string("played to its end (") + played + ")";
  std::fprintf(stderr, "kolibri: %s: %s\n", name.c_str(), what.c_str());
  if (host != nullptr) {
    host->SetInputNote(QStringLiteral("Sound input %1: %2")
                           .arg(QString::fromStdString(name), QString::fromStdString(what)));
  }
}

namespace {

StartSettings ReadAndReport(const CommandLine& line) {
  StartSettings settings = ReadStartSettings(line, SettingsFilePath());
  PrintSettingsMistakes(settings);
  return settings;
}

}  // namespace

ProgramParts::~ProgramParts() = default;

ProgramParts::ProgramParts(const CommandLine& line)
    : settings(ReadAndReport(line)),
      sharing(settings.sharing),
      dmx(line.dmx, settings.oladPort),
      port{&parallelPort, dmx.Output()},
      remote(settings.web) {
  // Its mistakes go to standard error; the address is told by the program that runs it.
  if (settings.web) remote.On(false);
}

void ProgramParts::OpenInput(std::unique_ptr<AudioFileReader> file, const CommandLine& line) {
  // The buffers go straight to the engine's thread. Until it runs (and if the system gave it no
  // timers) they go to the owner on the main thread, which lets them go until the panel exists
  // (or, without an engine thread, handles them itself).
  const BufferDelivery::Forward forward = [this](const uint8_t* data) {
    EngineThread* target = engine.load(std::memory_order_acquire);
    if (target == nullptr) return false;
    target->Post(data);
    return true;
  };
  if (file) {
    auto input = std::make_unique<FileAudioInput>(std::move(file), target.Sink());
    input->SetOnEnd([this, input = input.get(), name = line.inputFile] {
      AnnounceInputEnd(*input, name, attached_);
    });
    input->ForwardTo(forward);
    audio = std::move(input);
  } else {
    audio = OpenLiveInput(settings.source, target.Sink(), forward);
  }
}

void ProgramParts::Attach(EngineHost& host, const CommandLine& line) {
  attached_ = &host;
  target.Set(&host);
  if (!line.inputFile.empty()) {
    host.SetInputNote(
        QStringLiteral("Sound input %1: playing").arg(QString::fromStdString(line.inputFile)));
  }
  host.SetLeadMs(settings.tracker.leadMs);
  sharing.Attach(host);
  remote.SetAttach([&host](WebRemote& web) { web.Attach(host); });
  dmx.Attach(host);
}

void ProgramParts::Run(EngineHost& host) {
  host.Run();
  engine.store(host.Thread(), std::memory_order_release);
}

int RunKolibri(QApplication& app, std::unique_ptr<AudioFileReader> file, const CommandLine& line) {
  SetApplicationTitle(app);
  // First, so that it goes last: a signal ends the event loop, and everything below closes as
  // it does when the window is closed.
  CloseSignals closeOnSignal([] { QCoreApplication::quit(); });
  // Tempo sharing, the port, DMX and the browser remote outlive the windows: the main window's
  // last output step (lights off) goes out to all of them; pages hear nothing once it is gone.
  ProgramParts parts(line);
  const WebRemote* remote = parts.remote.Remote();
  if (remote != nullptr && remote->Listening()) {
    if (remote->NeedsToken()) {
      std::fprintf(stderr,
                   "kolibri: browser remote on port %u; its address with the token: right click "
                   "on the main window, \"Browser remote...\"\n",
                   static_cast<unsigned>(remote->Port()));
    } else {
      std::fprintf(stderr, "kolibri: browser remote at %s\n",
                   qPrintable(remote->PageAddresses().value(0)));
    }
  }
  parts.OpenInput(std::move(file), line);
  KolibriWindows windows(parts.port, *parts.audio, true);
  windows.TakePanelSettings(parts.settings.panel);
  parts.Attach(windows.Host(), line);
  if (parts.settings.tracker.on) windows.Main().SetTrackerMode(true);
  // The dialog switches the remote on and off while the program runs.
  windows.Main().SetRemoteDialog(
      [&windows, &parts] { ShowRemoteDialog(&windows.Main(), parts.remote); });
  parts.Run(windows.Host());
  windows.Main().show();
  parts.dmx.ShowMistakes(&windows.Main());
  ShowSettingsMistakes(parts.settings, &windows.Main());
  return app.exec();
}

}  // namespace kolibri
