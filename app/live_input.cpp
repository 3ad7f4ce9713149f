#include "app/live_input.h"

#include <algorithm>

#include "app/pulse_audio_input.h"

namespace kolibri {

namespace {

// Long enough for a busy server to answer, short enough not to hold a start noticeably.
constexpr int kSurveyTimeoutMs = 2000;

}  // namespace

AlsaAudioInput::AlsaAudioInput(std::string device, BufferDelivery::Sink sink, QObject* parent)
    : QObject(parent),
      delivery_(std::move(sink)),
      input_(std::move(device), [this](const uint8_t* buffer) { delivery_.Post(buffer); }) {}

AlsaAudioInput::~AlsaAudioInput() {
  Stop();
}

bool AlsaAudioInput::Start() {
  if (input_.IsRunning()) return true;
  delivery_.Open();
  if (!input_.Start()) {
    delivery_.Close();
    return false;
  }
  return true;
}

void AlsaAudioInput::Stop() {
  if (!input_.IsRunning()) return;
  input_.Stop();
  delivery_.Close();
}

std::unique_ptr<AudioInput> OpenLiveInput(const std::string& source, BufferDelivery::Sink sink,
                                          BufferDelivery::Forward forward) {
  std::string error;
  const std::optional<SoundSource> chosen = ParseSoundSource(source, error);
  if (chosen && chosen->alsa) {
    std::fprintf(stderr, "kolibri: sound input: ALSA device %s\n", chosen->name.c_str());
    auto input = std::make_unique<AlsaAudioInput>(chosen->name, std::move(sink));
    input->ForwardTo(std::move(forward));
    return input;
  }
  const std::string name = chosen ? chosen->name : std::string();
  const SoundServerSurvey server = SurveySoundServer(kSurveyTimeoutMs);
  if (server.running) {
    if (!name.empty()) {
      const bool known =
          std::any_of(server.sources.begin(), server.sources.end(),
                      [&name](const SoundServerSource& s) { return s.name == name; });
      std::fprintf(stderr, "kolibri: sound input: %s of the sound server%s\n", name.c_str(),
                   known ? "" : " (not there now; kolibri --list-sources names those that are)");
    }
  } else if (name.empty()) {
    // A box without a desktop session: the sound card itself.
    std::string alsaError;
    if (AlsaInput::CanCapture("default", alsaError)) {
      std::fprintf(stderr, "kolibri: no sound server (%s); sound input: ALSA device default\n",
                   server.error.c_str());
      auto input = std::make_unique<AlsaAudioInput>("default", std::move(sink));
      input->ForwardTo(std::move(forward));
      return input;
    }
    std::fprintf(stderr,
                 "kolibri: no sound server (%s), and ALSA's default device does not capture "
                 "(%s); waiting for a sound server\n",
                 server.error.c_str(), alsaError.c_str());
  }
  auto input = std::make_unique<PulseAudioInput>(std::move(sink));
  input->SetSource(name);
  input->ForwardTo(std::move(forward));
  return input;
}

int ListSources(std::FILE* out) {
  const SoundServerSurvey server = SurveySoundServer(kSurveyTimeoutMs);
  const std::vector<AlsaDeviceName> alsa = ListAlsaCaptureDevices();
  if (server.running) {
    std::fprintf(out, "Sources of the sound server (%s), for --source NAME:\n",
                 server.serverName.c_str());
    for (const SoundServerSource& source : server.sources) {
      const bool isDefault = source.name == server.defaultSource;
      std::fprintf(out, "%s %s\t%s%s\n", isDefault ? "*" : " ", source.name.c_str(),
                   source.description.c_str(), isDefault ? " (default)" : "");
    }
    if (server.sources.empty()) std::fputs("  (none)\n", out);
  } else {
    std::fprintf(out,
                 "No sound server runs (%s): without --source, Kolibri captures from ALSA's "
                 "default device when it can.\n",
                 server.error.c_str());
  }
  std::fputs("ALSA capture devices, for --source alsa:DEVICE:\n", out);
  for (const AlsaDeviceName& device : alsa) {
    std::fprintf(out, "  alsa:%s\t%s\n", device.name.c_str(), device.description.c_str());
  }
  if (alsa.empty()) std::fputs("  (none)\n", out);
  return server.running || !alsa.empty() ? 0 : 1;
}

}  // namespace kolibri
