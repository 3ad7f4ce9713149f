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
    : main_(new TMainform(port, audio, engineThread)) {
  main_->winId();
  panel_ = new TConfigForm(main_);
  // The panel's context menu offers the tracker too: the tempo figure is there.
  panel_->addAction(main_->TrackerAction());
  panel_->setContextMenuPolicy(Qt::ActionsContextMenu);
  main_->ShowTrackerState();
}

void KolibriWindows::TakePanelSettings(const PanelSetting& settings) {
  panel_->SetStartValues(settings);
  if (settings.pattern) {
    main_->Submit({EngineCommand::Kind::Key, vk::NUMPAD0 + *settings.pattern, {}});
  }
}

KolibriWindows::~KolibriWindows() {
  delete panel_;
  delete main_;
}

void AnnounceInputEnd(const FileAudioInput& input, const std::string& name) {
  const int64_t seconds =
      (input.Posted() * 256 + AudioFileReader::kFrameRate / 2) / AudioFileReader::kFrameRate;
  char played[32];
  std::snprintf(played, sizeof played, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  const std::string what = input.ReadError() ? std::string("the input ended at ") + played +
                                                   ": the file cannot be read further"
                                             : std::string("played to its end (") + played + ")";
  std::fprintf(stderr, "kolibri: %s: %s\n", name.c_str(), what.c_str());
  if (Mainform != nullptr) {
    Mainform->SetInputToolTip(QStringLiteral("Sound input %1: %2")
                                  .arg(QString::fromStdString(name), QString::fromStdString(what)));
  }
}

int RunKolibri(QApplication& app, std::unique_ptr<AudioFileReader> file, const CommandLine& line) {
  SetApplicationTitle(app);
  // First, so that it goes last: a signal ends the event loop, and everything below closes as
  // it does when the window is closed.
  CloseSignals closeOnSignal([] { QCoreApplication::quit(); });
  const StartSettings settings = ReadStartSettings(line, SettingsFilePath());
  PrintSettingsMistakes(settings);
  // Tempo sharing outlives the windows: the main window's last output step goes out too.
  TempoSharing sharing(settings.sharing);
  ParallelPort parallelPort;
  // DMX beside the parallel port; both are declared before the windows, which write the dark
  // byte as they close.
  DmxSetup dmxSetup(line.dmx, settings.oladPort);
  // The browser remote outlives the windows too: pages hear nothing once they are gone.
  std::unique_ptr<WebRemote> remote;
  if (settings.web) {
    std::vector<std::string> webErrors;
    remote = std::make_unique<WebRemote>(*settings.web, webErrors);
    for (const std::string& error : webErrors) std::fprintf(stderr, "kolibri: %s\n", error.c_str());
  }
  if (remote && remote->Listening()) {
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
  FanOutPort port{&parallelPort, dmxSetup.Output()};
  // Buffers arrive through the event loop, which runs only once both windows exist.
  const BufferDelivery::Sink sink = [](const uint8_t* data, int size) {
    if (Mainform != nullptr) Mainform->BufferFilled(data, size);
  };
  // The buffers go straight to the engine's thread. Until it runs (and if the system gave it no
  // timers) they go to the window, which lets them go until the panel exists (or, without an
  // engine thread, handles them itself).
  std::atomic<EngineThread*> engine{nullptr};
  const BufferDelivery::Forward forward = [&engine](const uint8_t* data) {
    EngineThread* target = engine.load(std::memory_order_acquire);
    if (target == nullptr) return false;
    target->Post(data);
    return true;
  };
  std::unique_ptr<AudioInput> audio;
  if (file) {
    auto input = std::make_unique<FileAudioInput>(std::move(file), sink);
    input->SetOnEnd(
        [input = input.get(), name = line.inputFile] { AnnounceInputEnd(*input, name); });
    input->ForwardTo(forward);
    audio = std::move(input);
  } else {
    audio = OpenLiveInput(settings.source, sink, forward);
  }
  KolibriWindows windows(port, *audio, true);
  windows.TakePanelSettings(settings.panel);
  if (!line.inputFile.empty()) {
    windows.Main().SetInputToolTip(
        QStringLiteral("Sound input %1: playing").arg(QString::fromStdString(line.inputFile)));
  }
  windows.Main().SetLeadMs(settings.tracker.leadMs);
  if (settings.tracker.on) windows.Main().SetTrackerMode(true);
  sharing.Attach(windows.Main());
  if (remote) remote->Attach(windows.Main(), windows.Panel());
  windows.Main().SetRemoteDialog(
      [&windows, shown = remote.get()] { ShowRemoteDialog(&windows.Main(), shown); });
  windows.Main().RunEngineThread();
  engine.store(windows.Main().Engine(), std::memory_order_release);
  windows.Main().show();
  dmxSetup.Attach(&windows.Main());
  ShowSettingsMistakes(settings, &windows.Main());
  return app.exec();
}

}  // namespace kolibri
