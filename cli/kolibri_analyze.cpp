// kolibri-analyze: the light organ over a recorded track in simulated time.

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/json_lines.h"
#include "cli/suggest.h"
#include "cli/summary.h"
#include "core/simulation.h"
#include "kolibri_version.h"
#include "media/audio_file.h"
#include "settings/panel_options.h"

namespace {

constexpr const char* kName = "kolibri-analyze";

constexpr const char* kHelp = R"(Usage: kolibri-analyze [OPTION]... FILE
  or:  kolibri-analyze --suggest [--json] [--direct] [--pattern N] FILE|FOLDER...

Runs the light organ over a recorded track in simulated time, exactly as the desktop
program follows live sound: spectrum, band level, beats, tempo, tempo clock, patterns and
the output step. Prints a short summary, or every event with --events. The same file and
options always give the same output, byte for byte. When the sound was too quiet to find
beats, the summary ends with a line that says so, with the level measured: the peak that
one buffer in twenty reaches, in dBFS (beats take about -18 dBFS).

Options:
  --band FIRST-LAST     spectrum bins of the beat band, 1 <= FIRST <= LAST <= 127
                        (default 1-7); bin k is centred on k x 11025/256 Hz (43.07 Hz)
  --min-interval TEXT   the minimum beat interval in ms, as typed into the panel's field
                        (default "350"); a text that is not a whole number gives error
                        events, as in the program
  --auto                tick "Auto": the minimum interval follows the tempo
  --bounds MIN,MAX,STD  the panel's texts min_ber, max_ber, std_ber (default 100,300,200)
  --direct              step the pattern on every beat ("DirectMode"); without it, on every
                        tick of the tempo clock ("SyncMode")
  --pattern N           press keypad digit N (0-9), NumLock on, after start-up: pattern N
                        from its first step; without it pattern 0
  --tracker             tracker mode: the beat tracker drives the tempo clock in place of
                        the beats detected in the band. Ticks (SyncMode steps) come at its
                        predicted beats, with no lead; where it hears the beat (not only
                        carries its grid on through a break) a beat follows at the same
                        time, with its tempo on the BPM label and its confidence as
                        "Genauigkeit: n/10". --band still chooses the band of the level
                        events; --min-interval, --auto, --bounds and --suggest do not go
                        with it
  --tracker-set NAME=VALUE,...
                        with --tracker, for measuring: the tracker's settings changed from
                        its own. forwardPhase=1 places the beat by a forward filter over the
                        position within the beat (its evidenceGain, phaseJump and
                        phaseDriftBeats per beat), forwardPhase=0 at the strongest sum of
                        accents one period apart; further priorBpm, priorOctaves (the
                        preferred tempo and its width), switchMargin, switchSeconds,
                        subdivisionWeight, bassWeight, continuity, changeFit,
                        drumsChangeFit, offBeatBass. Repeatable
  --events              write every event as JSON Lines instead of the summary
  --levels              also write a level event for every buffer (implies --events)
  --suggest             find the panel setting under which the light organ locks onto
                        the track: runs the chain over a few hundred settings of --band,
                        --min-interval, --auto and --bounds, judges each by what the program
                        shows (accuracy, a steady BPM label and clock, beats coming in as
                        the tempo calls for, a tempo a dancer steps to) and prints
                        "Setting:" with the options that reproduce the best run, that run's
                        summary, whether it locks (shows its tempo steadily; when no
                        setting does, why: too quiet, too few beats, no steady tempo), a
                        tempo outside 85-145 BPM whose half or double locks too, and the
                        next best settings. Several files or folders (their sound files,
                        searched below) are analysed in parallel, one block each, then the
                        one setting that locks most of them and which it locks. A file
                        that cannot be read gets its line on standard error, the others go
                        on. "kolibri" takes the options printed after "Setting:"
  --json                with --suggest: one JSON object a line for each file ("scope":"file")
                        and one for the whole list ("scope":"list")
  --help                show this help and exit
  --version             show the version and exit

Input:
  Any file libsndfile reads. A WAV file that is PCM, stereo, unsigned 8-bit at 11025
  frames/s (the capture format) is used byte for byte. Anything else is converted first:
  more than two channels are mixed down to their mean, the sound is resampled to 11025 Hz
  (libsoxr, high quality), quantised to unsigned 8-bit (rounded to nearest, clipped), and
  a single channel is duplicated to both sides. The data is cut into 512-byte buffers
  (256 frames); a trailing partial buffer is dropped.

Simulated time, in whole milliseconds:
  Start-up is at t = 0; buffer n (n = 0, 1, ...) is handled at floor((n+1)*256000/11025).
  A tempo clock enabled at e with period P ticks at e+P, e+2P, ...; ticks due by a
  buffer's time run before it, each at its own time. A retune restarts the clock at the
  current time. NumLock is on throughout. After the last buffer the main window closes at
  that buffer's time, with a last output step of 0; no tick runs after the last buffer.

Events (--events), one JSON object per line, in the order they happen:
  {"t":T,"ev":"lights","value":V}     every output step, V = 0..255
  {"t":T,"ev":"retune","period":A}    a retune of the tempo clock, as it begins
  {"t":T,"ev":"tick","period":P}      a tick of the tempo clock, before its output step
  {"t":T,"ev":"beat","elapsed":E,"bpm":"B","accuracy":"L","minbpm":"M"}
                                      an accepted beat, at the end of its sequence: E the
                                      interval measured, B, L, M the texts of the BPM
                                      label, the accuracy label and the minimum interval
  {"t":T,"ev":"error","text":"X"}     a panel text that is not a whole number
  {"t":T,"ev":"level","level":L,"threshold":H}
                                      with --levels: every buffer's band level and its
                                      threshold, before anything else the buffer causes
  Strings are JSON-escaped ('"', '\', control characters as \u00xx), otherwise UTF-8.

Exit status:
  0 done, 1 the file (with --suggest: any file) cannot be read, 2 bad options.
)";

constexpr const char* kVersion = "kolibri-analyze (Kolibri für Lichtorgel) " KOLIBRI_VERSION "\n";

struct Options {
  kolibri::PanelOptions panel;
  kolibri::SimulationSettings settings;  // the start-up panel with `panel`
  bool events = false;
  bool levels = false;
  bool help = false;
  bool version = false;
  bool suggest = false;
  bool json = false;
  bool tracker = false;
  bool trackerSet = false;
  std::string file;
  std::vector<std::string> files;
};

class UsageError : public std::exception {
 public:
  explicit UsageError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// --tracker-set NAME=VALUE,...: the tracker's settings that may be changed for measuring, each
// within the range in which the tracker stays sound.
struct TrackerSetting {
  const char* name;
  double kolibri::BeatTrackerSettings::*field;
  double low, high;
};
constexpr TrackerSetting kTrackerSettings[] = {
    {"priorBpm", &kolibri::BeatTrackerSettings::priorBpm, 30.0, 400.0},
    {"priorOctaves", &kolibri::BeatTrackerSettings::priorOctaves, 0.05, 10.0},
    {"switchMargin", &kolibri::BeatTrackerSettings::switchMargin, 0.0, 10.0},
    {"switchSeconds", &kolibri::BeatTrackerSettings::switchSeconds, 0.0, 60.0},
    {"subdivisionWeight", &kolibri::BeatTrackerSettings::subdivisionWeight, 0.0, 10.0},
    {"bassWeight", &kolibri::BeatTrackerSettings::bassWeight, 0.0, 100.0},
    {"continuity", &kolibri::BeatTrackerSettings::continuity, 0.0, 1.0},
    {"changeFit", &kolibri::BeatTrackerSettings::changeFit, 0.0, 1.0},
    {"drumsChangeFit", &kolibri::BeatTrackerSettings::drumsChangeFit, 0.0, 1.0},
    {"offBeatBass", &kolibri::BeatTrackerSettings::offBeatBass, 0.0, 100.0},
    {"evidenceGain", &kolibri::BeatTrackerSettings::evidenceGain, 0.0, 10.0},
    {"phaseJump", &kolibri::BeatTrackerSettings::phaseJump, 0.0, 0.99},
    {"phaseDriftBeats", &kolibri::BeatTrackerSettings::phaseDriftBeats, 0.0, 1.0},
};

void TakeTrackerSettings(std::string_view text, kolibri::BeatTrackerSettings& settings) {
  const auto bad = [&](const std::string& why) {
    return UsageError("--tracker-set: " + why + " in '" + std::string(text) + "' (see --help)");
  };
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t equals = item.find('=');
    if (equals == item.npos) throw bad("NAME=VALUE expected");
    const std::string_view name = item.substr(0, equals), number = item.substr(equals + 1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(value)) {
      throw bad("no number after " + std::string(name) + "=");
    }
    if (name == "forwardPhase") {
      if (value != 0.0 && value != 1.0) throw bad("forwardPhase is 0 or 1");
      settings.forwardPhase = value == 1.0;
    } else {
      const TrackerSetting* known = nullptr;
      for (const TrackerSetting& setting : kTrackerSettings) {
        if (name == setting.name) known = &setting;
      }
      if (!known) throw bad("no setting '" + std::string(name) + "'");
      if (value < known->low || value > known->high) {
        char range[64];
        std::snprintf(range, sizeof range, " outside %g to %g", known->low, known->high);
        throw bad(std::string(name) + range);
      }
      settings.*known->field = value;
    }
    if (comma == rest.npos) return;
    rest.remove_prefix(comma + 1);
  }
}

Options Parse(int argc, char** argv) {
  Options options;
  // Several files are only for --suggest, wherever it stands.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    if (std::string_view(argv[i]) == "--suggest") options.suggest = true;
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  bool onlyFiles = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    if (onlyFiles || arg.size() < 2 || arg.front() != '-') {
      options.files.emplace_back(arg);
      if (options.suggest) continue;
      if (!options.file.empty()) {
        throw UsageError("one FILE only, not both '" + options.file + "' and '" + std::string(arg) +
                         "'");
      }
      options.file = arg;
      continue;
    }
    if (arg == "--") {
      onlyFiles = true;
      continue;
    }
    if (const auto mistake = kolibri::TakePanelOption(arguments, i, options.panel)) {
      if (!mistake->empty()) throw UsageError(*mistake);
      continue;
    }
    // --name=value or --name value.
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    if (const size_t equals = arg.find('='); arg.starts_with("--") && equals != arg.npos) {
      name = arg.substr(0, equals);
      inlineValue = arg.substr(equals + 1);
    }
    const auto flag = [&] {
      if (inlineValue) throw UsageError("option " + std::string(name) + " takes no value");
    };

    if (name == "--help" || name == "-h") {
      flag();
      options.help = true;
      return options;
    } else if (name == "--version") {
      flag();
      options.version = true;
      return options;
    } else if (name == "--suggest") {
      flag();
    } else if (name == "--json") {
      flag();
      options.json = true;
    } else if (name == "--tracker") {
      flag();
      options.tracker = true;
    } else if (name == "--tracker-set") {
      if (!inlineValue && i + 1 >= arguments.size())
        throw UsageError("option --tracker-set needs a value");
      const std::string_view value = inlineValue ? *inlineValue : arguments[++i];
      TakeTrackerSettings(value, options.settings.trackerSettings);
      options.trackerSet = true;
    } else if (name == "--events") {
      flag();
      options.events = true;
    } else if (name == "--levels") {
      flag();
      options.events = options.levels = true;
    } else {
      throw UsageError("unknown option '" + std::string(arg) + "' (see --help)");
    }
  }
  if (options.files.empty()) throw UsageError("no FILE given (see --help)");
  if (options.trackerSet && !options.tracker) throw UsageError("--tracker-set goes with --tracker");
  if (options.tracker) {
    if (options.suggest)
      throw UsageError("--suggest searches the panel for the detected beats, not --tracker");
    if (options.panel.minInterval || options.panel.autoOn || options.panel.bounds) {
      throw UsageError(
          "--min-interval, --auto and --bounds gate the detected beats; --tracker does not use "
          "them");
    }
  }
  options.settings.panel = options.panel.setting;
  options.settings.tracker = options.tracker;
  if (options.suggest) {
    if (options.panel.DetectionGiven()) {
      throw UsageError("--suggest chooses --band, --min-interval, --auto and --bounds itself");
    }
    if (options.events) throw UsageError("--suggest prints no events");
  } else if (options.json) {
    throw UsageError("--json goes with --suggest");
  }
  return options;
}

int Run(const Options& options) {
  kolibri::AudioFileReader reader(options.file);
  std::unique_ptr<kolibri::JsonLinesWriter> writer;
  if (options.events) writer = std::make_unique<kolibri::JsonLinesWriter>(stdout, options.levels);

  kolibri::Simulation simulation(options.settings, writer.get());
  simulation.Start();
  kolibri::InputLevel level;
  uint8_t buffer[kolibri::AudioFileReader::kBufferBytes];
  while (reader.Next(buffer)) {
    simulation.Feed(buffer);
    level.Add(buffer, sizeof buffer);
  }
  simulation.Finish();

  if (!options.events) {
    std::fputs(
        kolibri::SummaryText(options.file, kolibri::SourceInfo::Of(reader), simulation, level)
            .c_str(),
        stdout);
  }
  const bool written = writer ? writer->Flush() : std::fflush(stdout) == 0;
  if (!written || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the output: %s\n", kName, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = Parse(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s\n", kName, error.what());
    return 2;
  }
  if (options.help || options.version) {
    std::fputs(options.help ? kHelp : kVersion, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  try {
    if (options.suggest) {
      kolibri::SuggestOptions suggest;
      suggest.base = options.settings;
      // Mode and pattern do not touch the tempo: passed through to the setting line.
      if (options.panel.direct) suggest.extraOptions += " --direct";
      if (options.panel.setting.pattern) {
        suggest.extraOptions += " --pattern " + std::to_string(*options.panel.setting.pattern);
      }
      suggest.inputs = options.files;
      suggest.json = options.json;
      return kolibri::RunSuggest(suggest);
    }
    return Run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kName, error.what());
    return 1;
  }
}
