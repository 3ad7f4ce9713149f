#include "app/command_line.h"

#include "outputs/osc_sender.h"
#include "remote/access.h"

namespace kolibri {

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  auto fail = [&line](std::string message) {
    line.action = CommandLine::Action::Error;
    line.error = std::move(message) + " (see kolibri --help)";
    return line;
  };
  bool haveInput = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      line.action = CommandLine::Action::Help;
      return line;
    }
    if (argument == "--version") {
      line.action = CommandLine::Action::Version;
      return line;
    }
    // Tempo sharing: --osc and --link, each with its value as the next argument or after '='.
    const auto optionValue = [&](std::string_view name, std::string& value) {
      if (argument == name) {
        if (i + 1 == arguments.size()) return false;
        value = arguments[++i];
        return true;
      }
      if (argument.size() > name.size() && argument.compare(0, name.size(), name) == 0 &&
          argument[name.size()] == '=') {
        value = argument.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (argument == "--osc" || argument == "--link" || argument == "--web") {
      if (i + 1 == arguments.size()) return fail("option " + argument + " needs a value");
    }
    std::string value;
    if (optionValue("--osc", value)) {
      std::string error;
      if (!ParseOscTarget(value, error)) return fail("option --osc: " + error);
      line.oscTargets.push_back(value);
      continue;
    }
    if (optionValue("--link", value)) {
      if (value != "lead" && value != "follow" && value != "off") {
        return fail("option --link takes lead, follow or off, not '" + value + "'");
      }
      if (!line.linkMode.empty()) return fail("option --link given twice");
      line.linkMode = value;
      continue;
    }
    if (optionValue("--web", value)) {
      if (!line.web.empty()) return fail("option --web given twice");
      std::string error;
      if (value != "off" && !remote::ParseListenAddress(value, error))
        return fail("option --web: " + error);
      line.web = value;
      continue;
    }

    // --dmx UNIVERSE[:ADDRESS]
    if (argument == "--dmx" || argument.rfind("--dmx=", 0) == 0) {
      std::string value;
      if (argument == "--dmx") {
        if (i + 1 == arguments.size()) return fail("option --dmx needs UNIVERSE[:ADDRESS]");
        value = arguments[++i];
      } else {
        value = argument.substr(6);
      }
      if (line.dmx) return fail("option --dmx given twice");
      DmxPatch patch;
      std::string error;
      if (!ParseDmxOption(value, patch, error)) return fail(error);
      line.dmx = std::move(patch);
      continue;
    }
    std::string file;
    if (argument == "--input") {
      if (i + 1 == arguments.size()) return fail("option --input needs a file");
      file = arguments[++i];
    } else if (argument.rfind("--input=", 0) == 0) {
      file = argument.substr(8);
    } else if (!argument.empty() && argument[0] == '-') {
      return fail("unknown option '" + argument + "'");
    } else {
      return fail("unexpected argument '" + argument + "'");
    }
    if (file.empty()) return fail("option --input needs a file");
    if (haveInput) return fail("option --input given twice");
    haveInput = true;
    line.inputFile = file;
  }
  return line;
}

std::string UsageText() {
  return "Usage: kolibri [--input FILE] [--dmx UNIVERSE[:ADDRESS]] [--osc HOST:PORT]...\n"
         "                      [--link lead|follow|off] [--web [ADDRESS:]PORT]\n"
         "\n"
         "Kolibri listens to the default sound input and turns the music into light-organ\n"
         "control: spectrum, beats, tempo, tempo clock and chase patterns on eight channels,\n"
         "shown as lamps and put out on the parallel port (/dev/parport0).\n"
         "\n"
         "  --input FILE  play FILE into the program as its sound input, in real time, instead\n"
         "                of listening to the sound server; the input ends with the file.\n"
         "                Any file libsndfile reads (WAV, FLAC, Ogg, ...); it is converted to\n"
         "                stereo, unsigned 8-bit, 11025 frames/s.\n"
         "  --dmx UNIVERSE[:ADDRESS]\n"
         "                also send the eight channels as DMX through olad (the Open Lighting\n"
         "                Architecture's daemon) to UNIVERSE, on the eight slots from ADDRESS\n"
         "                (default 1), 255 on, 0 off. Without it, the patch file\n"
         "                ~/.config/Kolibri/dmx.ini switches DMX on when it exists.\n"
         "  --osc HOST:PORT\n"
         "                send beats, ticks, output steps and retunes as OSC messages over\n"
         "                UDP to HOST:PORT (an IPv6 address in brackets); may be given\n"
         "                several times. Replaces the targets of the settings file.\n"
         "  --link lead|follow|off\n"
         "                join the Ableton Link session on the local network: lead (the\n"
         "                tempo clock sets the session's tempo and beats) or follow (the\n"
         "                clock ticks on the session's beats while other peers are there).\n"
         "                Off unless given here or in the settings file.\n"
         "  --web [ADDRESS:]PORT\n"
         "                serve the remote for a browser or phone on PORT: the lamps, beat,\n"
         "                tempo, patterns, channels, modes and a blackout. PORT alone\n"
         "                listens on 127.0.0.1 only; for phones give an address of this\n"
         "                machine or * (all of them). Beyond loopback every request needs\n"
         "                the token that the main window's context menu (right click,\n"
         "                \"Browser remote...\") shows with the address and a QR code.\n"
         "                off: not even as the settings file says.\n"
         "  --help        show this text\n"
         "  --version     show the version\n"
         "\n"
         "Settings file: $XDG_CONFIG_HOME/Kolibri/Kolibri.conf (default ~/.config/Kolibri/),\n"
         "[osc] targets=HOST:PORT, HOST:PORT, [link] mode=lead|follow|off and\n"
         "[web] listen=[ADDRESS:]PORT.\n";
}

std::string VersionText() {
  return "Kolibri für Lichtorgel\nfile version 1.1.0.0, product version 1.0.0.0\n";
}

}  // namespace kolibri
