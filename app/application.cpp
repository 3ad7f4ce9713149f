#include "app/application.h"

#include <optional>

#include "app/config_form.h"
#include "app/dmx_setup.h"
#include "app/error_report.h"
#include "app/file_audio_input.h"
#include "app/main_form.h"
#include "app/pulse_audio_input.h"
#include "outputs/fan_out_port.h"
#include "outputs/parallel_port.h"

namespace kolibri {

void SetApplicationTitle(QApplication& app) {
  app.setApplicationName(QString::fromLatin1(kApplicationTitle));
}

KolibriWindows::KolibriWindows(Port& port, AudioInput& audio)
    : main_(new TMainform(port, audio)), panel_(new TConfigForm) {}

KolibriWindows::~KolibriWindows() {
  delete panel_;
  delete main_;
}

int RunKolibri(QApplication& app, std::unique_ptr<AudioFileReader> file, const std::string& dmx) {
  SetApplicationTitle(app);
  ParallelPort parallelPort;
  // DMX beside the parallel port; both are declared before the windows, which write the dark
  // byte as they close.
  std::optional<DmxPatch> simplePatch;
  if (!dmx.empty()) {
    DmxPatch patch;
    std::string error;
    if (ParseDmxOption(dmx, patch, error)) simplePatch = patch;
  }
  DmxSetup dmxSetup(simplePatch);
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
  windows.Main().show();
  dmxSetup.Attach(&windows.Main());
  return app.exec();
}

}  // namespace kolibri
