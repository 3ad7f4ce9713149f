#include "app/command_line.h"

#include "capture/sound_server.h"
#include "kolibri_version.h"
#include "outputs/dmx_patch.h"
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
    if (argument == "--list-sources") {
      line.action = CommandLine::Action::ListSources;
      return line;
    }
    if (argument == "--tracker") {
      line.tracker = true;
      continue;
    }
    if (argument == "--headless") {
      line.headless = true;
      continue;
    }
    if (const auto mistake = TakePanelOption(arguments, i, line.panel)) {
      if (!mistake->empty()) return fail(*mistake);
      continue;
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
    if (argument == "--osc" || argument == "--link" || argument == "--web" ||
        argument == "--source" || argument == "--config") {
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
    if (optionValue("--source", value)) {
      if (!line.source.empty()) return fail("option --source given twice");
      std::string error;
      if (!ParseSoundSource(value, error)) return fail("option --source: " + error);
      line.source = value;
      continue;
    }
    if (optionValue("--config", value)) {
      if (!line.configFile.empty()) return fail("option --config given twice");
      if (value.empty()) return fail("option --config needs a file");
      line.configFile = value;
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
  return "Usage: kolibri [OPTION]...\n"
         "\n"
         "Kolibri listens to the sound input and turns the music into light-organ control:\n"
         "spectrum, beats, tempo, tempo clock and chase patterns on eight channels, shown as\n"
         "lamps and put out on the parallel port (/dev/parport0).\n"
         "To get the lights on the beat: press T in the window (or start with --tracker), and\n"
         "NumLock on (\"Auto\"). On a machine without a screen: kolibri --headless.\n"
         "\n"
         "Options:\n"
         "  --headless            run without a display or window, e.g. as a service on a box\n"
         "                        by the mixer: the sound input, every output (parallel port,\n"
         "                        DMX, OSC, Link) and the browser remote, which is then the\n"
         "                        face of the program. It starts with \"Auto\" on (NumLock plays\n"
         "                        no part), pattern 1 and the beat tracker on, unless --pattern,\n"
         "                        [panel] pattern or [tempo] tracker=false say otherwise; it\n"
         "                        prints the remote's address with its token, and as a QR code\n"
         "                        to scan with a phone, and what happens (the tracker finding\n"
         "                        the beat, tempo changes, errors) as lines on standard error.\n"
         "                        SIGTERM, SIGINT or SIGHUP end it with every output dark\n"
         "  --source NAME         listen to NAME, a source of the sound server (PulseAudio, or\n"
         "                        PipeWire's PulseAudio service) as --list-sources names it,\n"
         "                        or alsa:DEVICE, an ALSA device captured straight, without a\n"
         "                        sound server (alsa:default, or a card: alsa:hw:1, which is\n"
         "                        opened as plughw:1 to convert its format). Replaces [input]\n"
         "                        source of the settings file. Without either, Kolibri listens\n"
         "                        to the sound server's default source, or, when no sound\n"
         "                        server runs at start, to ALSA's default device. PULSE_SOURCE\n"
         "                        is not needed\n"
         "  --list-sources        name the sound server's sources and ALSA's capture devices,\n"
         "                        and exit\n"
         "  --config FILE         read the settings from FILE instead of the settings file\n"
         "                        below (the service reads /etc/kolibri/Kolibri.conf)\n"
         "  --input FILE          play FILE into the program as its sound input, in real time,\n"
         "                        instead of listening to the sound server; the input ends with\n"
         "                        the file. Any file libsndfile reads (WAV, FLAC, Ogg, ...); it\n"
         "                        is converted to stereo, unsigned 8-bit, 11025 frames/s\n"
         "  --dmx UNIVERSE[:ADDRESS]\n"
         "                        also send the eight channels as DMX through olad (the Open\n"
         "                        Lighting Architecture's daemon) to UNIVERSE, on the eight\n"
         "                        slots from ADDRESS (default 1), 255 on, 0 off. Without it,\n"
         "                        the patch file ~/.config/Kolibri/dmx.ini switches DMX on\n"
         "                        when it exists\n"
         "  --osc HOST:PORT       send beats, ticks, output steps and retunes as OSC messages\n"
         "                        over UDP to HOST:PORT (an IPv6 address in brackets); may be\n"
         "                        given several times. Replaces the targets of the settings\n"
         "                        file\n"
         "  --link lead|follow|off\n"
         "                        join the Ableton Link session on the local network: lead\n"
         "                        (the tempo clock sets the session's tempo and beats) or\n"
         "                        follow (the clock ticks on the session's beats while other\n"
         "                        peers are there). Off unless given here or in the settings\n"
         "                        file\n"
         "  --tracker             start with the beat tracker driving the tempo clock: the\n"
         "                        lights step on the beats it predicts, as the sound plays\n"
         "                        them ([tempo] lead_ms sends them earlier for slow lamps).\n"
         "                        T or the window's context menu (\"Beat-Tracker\") switches\n"
         "                        it on and off while the program runs\n"
         "  --web [ADDRESS:]PORT  serve the remote for a browser or phone on PORT: the lamps,\n"
         "                        beat, tempo, patterns, channels, modes, beat tracker and a\n"
         "                        blackout. PORT alone listens on 127.0.0.1 only; for phones\n"
         "                        give an address of this machine or * (all of them). Beyond\n"
         "                        loopback every request needs the token that the main\n"
         "                        window's context menu (right click, \"Browser remote...\")\n"
         "                        shows with the address and a QR code (--headless prints\n"
         "                        them). off: not even as the settings file says\n"
         "  --help                show this text and exit\n"
         "  --version             show the version and exit\n"
         "\n"
         "Panel options (as kolibri-analyze takes them; its --suggest prints them):\n"
         "  --band FIRST-LAST     spectrum bins of the beat band, \"Verwendete Kanäle:\",\n"
         "                        1 <= FIRST <= LAST <= 127 (default 1-7); bin k is centred on\n"
         "                        k x 11025/256 Hz (43.07 Hz)\n"
         "  --min-interval TEXT   \"MinBPM:\", the minimum beat interval in ms, as typed into\n"
         "                        the panel (default 350)\n"
         "  --auto                tick \"Auto\": the minimum interval follows the tempo\n"
         "  --bounds MIN,MAX,STD  the three texts beside \"Auto\" (default 100,300,200)\n"
         "  --direct              \"DirectMode\": step the pattern on every beat; without it\n"
         "                        \"SyncMode\", on every tick of the tempo clock\n"
         "  --pattern N           press keypad digit N (0-9), NumLock on, after start-up:\n"
         "                        pattern N from its first step; without it pattern 0\n"
         "The panel shows these values at start and can be changed as usual. --band,\n"
         "--min-interval, --auto and --bounds are one setting: given on the command line,\n"
         "they replace the settings file's [panel] band, min_interval, auto and bounds as a\n"
         "whole; --direct and --pattern replace direct and pattern.\n"
         "\n"
         "Settings file:\n"
         "  $XDG_CONFIG_HOME/Kolibri/Kolibri.conf (default ~/.config/Kolibri/Kolibri.conf),\n"
         "  with the groups [input] (source), [panel], [osc] (targets), [link] (mode),\n"
         "  [dmx] (olad_port), [tempo] (tracker, lead_ms) and [web] (listen).\n"
         "  A group with a mistake is left out whole; its mistakes are shown at start.\n"
         "\n"
         "Exit status:\n"
         "  0 after the main window was closed, 1 for a sound file that cannot be read or a\n"
         "  display that is missing or does not answer (--headless needs none), 2 for a bad\n"
         "  command line; ended by SIGINT, SIGTERM or SIGHUP, the shell reports that signal\n"
         "  (130, 143, 129).\n";
}

std::string VersionText() {
  return "kolibri (Kolibri für Lichtorgel) " KOLIBRI_VERSION "\n";
}

}  // namespace kolibri
