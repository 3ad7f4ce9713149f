#pragma once
// The desktop program's few options. Without any, it reads no command line at all.

#include <optional>
#include <string>
#include <vector>

#include "outputs/dmx_patch.h"
#include "settings/panel_options.h"

namespace kolibri {

struct CommandLine {
  enum class Action { Run, Help, Version, ListSources, Error };
  Action action = Action::Run;
  std::string inputFile;  // --input FILE: play this file as the sound input
  // --source NAME: the sound server's source, or alsa:DEVICE; empty: as the settings file says
  std::string source;
  std::string configFile;  // --config FILE: the settings file to read instead of the usual one
  // Tempo sharing: --osc HOST:PORT (any number of times), --link lead|follow|off.
  std::vector<std::string> oscTargets;
  std::string linkMode;  // empty: as the settings file says
  // --dmx UNIVERSE[:ADDRESS]: DMX with the simple patch from there, read here once
  std::optional<DmxPatch> dmx;
  PanelOptions panel;     // --band, --min-interval, --auto, --bounds, --direct, --pattern
  bool headless = false;  // --headless: no window; the engine, the outputs and the remote only
  bool tracker = false;   // --tracker: the beat tracker drives the tempo clock from the start
  std::string web;        // --web [ADDRESS:]PORT or off; empty: as the settings file says
  std::string error;      // one line, for Action::Error
};

CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// Texts of --help and --version.
std::string UsageText();
std::string VersionText();

}  // namespace kolibri
