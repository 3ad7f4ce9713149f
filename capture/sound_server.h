#pragma once
// What the sound server offers for capture: whether one runs, its sources and its default, as
// `kolibri --list-sources` names them and as the capture's choice at start needs them.

#include <optional>
#include <string>
#include <vector>

namespace kolibri {

struct SoundServerSource {
  std::string name;  // what --source and [input] source= take
  std::string description;
  bool monitor = false;  // the monitor of an output: what the machine plays
};

struct SoundServerSurvey {
  bool running = false;
  std::string error;       // why not, when no server answered
  std::string serverName;  // e.g. "pulseaudio", "PulseAudio (on PipeWire 0.3.65)"
  std::string defaultSource;
  std::vector<SoundServerSource> sources;
};

// Where the sound comes from, as --source and [input] source= name it: "alsa:DEVICE" is an ALSA
// device (alsa:default, alsa:hw:1, ...), any other name a source of the sound server, and
// nothing the server's default source, or ALSA's default device when no server runs.
struct SoundSource {
  bool alsa = false;
  std::string name;  // the ALSA device or the server's source; empty: the default
};

// The text checked; nothing and `error` when it names no source.
std::optional<SoundSource> ParseSoundSource(const std::string& text, std::string& error);

// Asks the sound server of this session (PULSE_SERVER, or the user's), without starting one;
// gives up after timeoutMs. With no server running it returns at once.
SoundServerSurvey SurveySoundServer(int timeoutMs);

}  // namespace kolibri
