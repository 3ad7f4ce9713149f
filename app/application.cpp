#include "app/application.h"

#include <cstdio>
#include <optional>

#include "app/close_signals.h"
#include "app/config_form.h"
#include "app/dmx_setup.h"
#include "app/error_report.h"
#include "app/file_audio_input.h"
#include "app/main_form.h"
#include "app/pulse_audio_input.h"
#include "app/remote_dialog.h"
#include "app/tempo_sharing.h"
#include "app/web_remote.h"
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
KolibriWindows::KolibriWindows(Port& port, AudioInput& audio) : main_(new TMainform(port, audio)) {
  main_->winId();
  panel_ = new TConfigForm(main_);
}

KolibriWindows::~KolibriWindows() {
  delete panel_;
  delete main_;
}

int RunKolibri(QApplication& app, std::unique_ptr<AudioFileReader> file, const CommandLine& line) {
  SetApplicationTitle(app);
  // First, so that it goes last: a signal ends the event loop, and everything below closes as
  // it does when the window is closed.
  CloseSignals closeOnSignal([] { QCoreApplication::quit(); });
  // Tempo sharing outlives the windows: the main window's last output step goes out too.
  std::vector<std::string> sharingErrors;
  const TempoSharingOptions sharingOptions =
      ReadTempoSharing(line, SettingsFilePath(), sharingErrors);
  for (const std::string& error : sharingErrors)
    std::fprintf(stderr, "kolibri: %s\n", error.c_str());
  TempoSharing sharing(sharingOptions);
  ParallelPort parallelPort;
  // DMX beside the parallel port; both are declared before the windows, which write the dark
  // byte as they close.
  DmxSetup dmxSetup(line.dmx);
  // The browser remote outlives the windows too: pages hear nothing once they are gone.
  std::vector<std::string> webErrors;
  std::unique_ptr<WebRemote> remote;
  if (const auto listen = ReadWebListen(line, SettingsFilePath(), webErrors)) {
    remote = std::make_unique<WebRemote>(*listen, webErrors);
  }
  for (const std::string& error : webErrors) std::fprintf(stderr, "kolibri: %s\n", error.c_str());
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
  std::unique_ptr<AudioInput> audio;
  if (file) {
    audio = std::make_unique<FileAudioInput>(std::move(file), sink);
  } else {
    audio = std::make_unique<PulseAudioInput>(sink);
  }
  KolibriWindows windows(port, *audio);
  sharing.Attach(windows.Main());
  if (remote) remote->Attach(windows.Main(), windows.Panel());
  windows.Main().SetRemoteDialog(
      [&windows, shown = remote.get()] { ShowRemoteDialog(&windows.Main(), shown); });
  windows.Main().show();
  dmxSetup.Attach(&windows.Main());
  return app.exec();
}

}  // namespace kolibri
