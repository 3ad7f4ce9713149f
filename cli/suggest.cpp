#include "cli/suggest.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "cli/summary.h"
#include "media/audio_file.h"
#include "remote/json_string.h"
#include "search/panel_search.h"

namespace kolibri {

namespace {

constexpr const char* kName = "kolibri-analyze";
constexpr size_t kAlternatives = 4;

struct TrackResult {
  std::string file;
  std::string error;  // one line; empty when analysed
  std::vector<RunFigures> runs;
  size_t best = 0;
  std::string text;  // the block for the terminal
  std::string json;  // the object for --json
  bool locked = false;
};

std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Files named are taken as they are; a folder gives the sound files in it and below, in name
// order, so that a playlist folder with a cover picture or a list file still works.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& inputs,
                                      std::vector<std::string>& errors) {
  static const std::set<std::string> kSoundExtensions = {
      ".wav", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc",
      ".au",  ".snd",  ".caf", ".w64", ".rf64", ".wv",  ".voc", ".mpc"};
  std::vector<std::string> files;
  for (const std::string& input : inputs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(input, ec)) {
      files.push_back(input);
      continue;
    }
    std::vector<std::string> found;
    for (auto it = std::filesystem::recursive_directory_iterator(
             input, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::filesystem::path& path = it->path();
      if (path.filename().string().starts_with('.')) continue;
      std::string extension = path.extension().string();
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (kSoundExtensions.contains(extension)) found.push_back(path.string());
    }
    if (ec) {
      errors.push_back(input + ": cannot read the folder: " + ec.message());
    } else if (found.empty()) {
      errors.push_back(input + ": no sound files in the folder");
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

// Reads the file once, runs the grid over its levels and writes its block and object.
void AnalyseTrack(TrackResult& track, const SuggestOptions& options,
                  const std::vector<PanelSetting>& grid, int threads) {
  SourceInfo source;
  BandLevels levels;
  InputLevel level;
  {
    AudioFileReader reader(track.file);
    uint8_t buffer[AudioFileReader::kBufferBytes];
    while (reader.Next(buffer)) {
      levels.Add(buffer);
      level.Add(buffer, sizeof buffer);
    }
    source = SourceInfo::Of(reader);
  }
  TrackSearch search = SearchTrack(levels, options.base, grid, threads, kAlternatives);
  const LockVerdict verdict = JudgeLock(search);
  track.runs = std::move(search.runs);
  track.best = search.best;
  const RunFigures& best = track.runs[track.best];

  // The chosen run once more, for the summary of its end state.
  SimulationSettings chosen = options.base;
  chosen.panel = best.setting;
  Simulation simulation(chosen);
  FeedLevels(simulation, levels, best.setting);

  const std::string setting = DetectionOptions(best.setting) + options.extraOptions;
  const auto optionsOf = [&](size_t run) {
    return DetectionOptions(track.runs[run].setting) + options.extraOptions;
  };
  std::string& text = track.text;
  text = "Setting:       " + setting + "\n";
  text += SummaryText(track.file, source, simulation, level);
  text += "Median BPM:    " +
          (best.medianBpm > 0 ? std::to_string(best.medianBpm) : std::string("(no tempo)")) +
          " (after the first 10 s; accuracy " + Fixed(best.meanAccuracy, 1) + "/10 on average)\n";

  // Whether the setting holds a tempo at all, and why not when it can tell.
  track.locked = verdict.locked;
  std::string reason;  // for --json, when no setting locks
  const auto percent = [](double share) { return std::to_string(std::lround(100 * share)) + " %"; };
  if (verdict.locked) {
    text += "Locked:        yes, the BPM figure stays within 4 % of " +
            std::to_string(best.medianBpm) + " for " + percent(best.steadiness) + " of the time\n";
  } else if (verdict.steady) {
    const RunFigures& steady = track.runs[*verdict.steady];
    text += "Locked:        not under this setting (within 4 % of its tempo for " +
            percent(best.steadiness) + " of the time); " + optionsOf(*verdict.steady) +
            " locks at " + std::to_string(steady.medianBpm) + " BPM\n";
  } else {
    if (level.Silent()) {
      reason = "silent";
      text += "Locked:        no setting locks this track: it is silent\n";
    } else if (level.TooQuiet()) {
      reason = "too quiet";
      char line[160];
      std::snprintf(line, sizeof line,
                    "Locked:        no setting locks this track: the sound is too quiet to find "
                    "beats (loud peak %.1f dBFS)\n",
                    level.LoudPeakDbfs());
      text += line;
    } else if (!verdict.anyTempo) {
      reason = "too few beats";
      text +=
          "Locked:        no setting locks this track: no setting finds the ten beats it "
          "takes to show a tempo\n";
    } else {
      reason = "no steady tempo";
      text +=
          "Locked:        no setting locks this track: no steady tempo (at best the BPM "
          "figure stays within 4 % of " +
          std::to_string(verdict.steadiestBpm) + " for " + percent(verdict.steadiest) +
          " of the time)\n";
    }
  }
  if (verdict.danceTempo) {
    const RunFigures& other = track.runs[*verdict.danceTempo];
    const bool slow = best.medianBpm < kDanceLowBpm;
    text += "Tempo:         " + std::to_string(best.medianBpm) + " BPM lies " +
            (slow ? "below" : "above") + " the " + std::to_string(kDanceLowBpm) + "-" +
            std::to_string(kDanceHighBpm) + " BPM dancers step to; " +
            optionsOf(*verdict.danceTempo) + " locks at its " + (slow ? "double" : "half") + ", " +
            std::to_string(other.medianBpm) + " BPM\n";
  }

  std::string& json = track.json;
  json = "{\"scope\":\"file\",\"file\":" + Json(track.file) + ",\"setting\":" + Json(setting);
  json += ",\"duration_ms\":" + std::to_string(source.frames * 1000 / AudioFileReader::kFrameRate);
  json += ",\"beats\":" + std::to_string(simulation.Beats());
  json += ",\"bpm\":" + Json(simulation.Panel().BPM());
  json += ",\"accuracy\":" + Json(simulation.View().AccuracyText());
  json += ",\"clock_period\":" +
          (simulation.ClockRunning() ? std::to_string(simulation.ClockPeriod()) : "null");
  json += ",\"retunes\":" + std::to_string(simulation.Retunes());
  json += ",\"errors\":" + std::to_string(simulation.Errors());
  json += ",\"median_bpm\":" + std::to_string(best.medianBpm);
  json += ",\"mean_accuracy\":" + Fixed(best.meanAccuracy, 2);
  json += ",\"steadiness\":" + Fixed(best.steadiness, 3);
  json += ",\"score\":" + Fixed(best.score, 3);
  json += ",\"lock\":" + std::string(verdict.locked ? "true" : "false");
  json += ",\"no_lock_reason\":" + (reason.empty() ? std::string("null") : Json(reason));
  json += ",\"steady_setting\":";
  json += verdict.steady
              ? "{\"setting\":" + Json(optionsOf(*verdict.steady)) +
                    ",\"median_bpm\":" + std::to_string(track.runs[*verdict.steady].medianBpm) + "}"
              : "null";
  json += ",\"dance_tempo\":";
  json += verdict.danceTempo
              ? "{\"setting\":" + Json(optionsOf(*verdict.danceTempo)) +
                    ",\"median_bpm\":" + std::to_string(track.runs[*verdict.danceTempo].medianBpm) +
                    "}"
              : "null";
  json += ",\"loud_peak_dbfs\":" +
          (level.LoudPeak() > 0 ? Fixed(level.LoudPeakDbfs(), 1) : std::string("null"));
  json += ",\"too_quiet\":" + std::string(level.TooQuiet() ? "true" : "false");
  json += ",\"next\":[";
  for (size_t i = 1; i <= search.others.size(); ++i) {
    const RunFigures& run = track.runs[search.others[i - 1]];
    const std::string options2 = DetectionOptions(run.setting) + options.extraOptions;
    char line[160];
    std::snprintf(line, sizeof line, "%-15s%-40s %3d BPM, accuracy %s/10\n",
                  i == 1 ? "Next best:" : "", options2.c_str(), run.medianBpm,
                  Fixed(run.meanAccuracy, 1).c_str());
    text += line;
    if (i > 1) json += ",";
    json += "{\"setting\":" + Json(options2) + ",\"median_bpm\":" + std::to_string(run.medianBpm) +
            ",\"mean_accuracy\":" + Fixed(run.meanAccuracy, 2) +
            ",\"score\":" + Fixed(run.score, 3) + "}";
  }
  json += "]}\n";
}

// The bar on standard error while a list is analysed: files done, time left, the file begun
// last.
class ProgressBar {
 public:
  explicit ProgressBar(size_t total)
      : total_(total), shown_(total > 0 && ::isatty(STDERR_FILENO) == 1) {}

  void Draw(size_t done, const std::string& current) {
    if (!shown_) return;
    constexpr int kWidth = 24;
    const int filled = static_cast<int>(done * kWidth / total_);
    std::string bar = "\r[" + std::string(static_cast<size_t>(filled), '#') +
                      std::string(static_cast<size_t>(kWidth - filled), '-') + "] " +
                      std::to_string(done) + "/" + std::to_string(total_) + " files";
    if (done > 0 && done < total_) {
      const double elapsed =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      const auto left = static_cast<long long>(elapsed / static_cast<double>(done) *
                                               static_cast<double>(total_ - done));
      char clock[32];
      std::snprintf(clock, sizeof clock, ", %lld:%02lld left", left / 60, left % 60);
      bar += clock;
    }
    if (!current.empty() && done < total_) {
      std::string name = std::filesystem::path(current).filename().string();
      if (name.size() > 40) name = name.substr(0, 37) + "...";
      bar += "  " + name;
    }
    bar += "\x1b[K";
    std::fputs(bar.c_str(), stderr);
    std::fflush(stderr);
  }

  void Clear() {
    if (!shown_) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }

 private:
  size_t total_;
  bool shown_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

int RunSuggest(const SuggestOptions& options) {
  std::vector<std::string> folderErrors;
  const std::vector<std::string> files = ExpandInputs(options.inputs, folderErrors);
  for (const std::string& error : folderErrors)
    std::fprintf(stderr, "%s: %s\n", kName, error.c_str());

  const std::vector<PanelSetting> grid = SearchGrid(options.base.panel);
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const int workers = std::min<int>(cores, std::max<int>(1, static_cast<int>(files.size())));
  // One file spreads its grid over the cores; a list spreads its files.
  const int threadsPerTrack = files.size() == 1 ? cores : 1;

  std::vector<TrackResult> tracks(files.size());
  for (size_t i = 0; i < files.size(); ++i) tracks[i].file = files[i];
  std::vector<char> done(files.size(), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::string current;
  std::atomic<size_t> next{0};

  const auto work = [&] {
    for (size_t i = next++; i < tracks.size(); i = next++) {
      {
        std::lock_guard lock(mutex);
        current = tracks[i].file;
      }
      changed.notify_one();
      try {
        AnalyseTrack(tracks[i], options, grid, threadsPerTrack);
      } catch (const std::exception& error) {
        tracks[i].error = error.what();
      }
      {
        std::lock_guard lock(mutex);
        done[i] = 1;
      }
      changed.notify_one();
    }
  };
  std::vector<std::jthread> pool;
  for (int i = 0; i < workers; ++i) pool.emplace_back(work);

  // Blocks go out in the list's order as soon as each one's turn has come.
  ProgressBar progress(files.size());
  size_t printed = 0;
  size_t finished = 0;
  bool first = true;
  bool anyFailed = !folderErrors.empty();
  for (;;) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(500));
    finished = static_cast<size_t>(std::count(done.begin(), done.end(), 1));
    const std::string showing = current;
    std::vector<size_t> ready;
    while (printed < tracks.size() && done[printed]) ready.push_back(printed++);
    lock.unlock();

    if (!ready.empty()) progress.Clear();
    for (size_t i : ready) {
      const TrackResult& track = tracks[i];
      if (!track.error.empty()) {
        anyFailed = true;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", kName, track.error.c_str());
        if (options.json) {
          std::string line = "{\"scope\":\"file\",\"file\":" + Json(track.file) +
                             ",\"error\":" + Json(track.error) + "}\n";
          std::fputs(line.c_str(), stdout);
        }
      } else if (options.json) {
        std::fputs(track.json.c_str(), stdout);
      } else {
        if (!first) std::fputs("\n", stdout);
        std::fputs(track.text.c_str(), stdout);
        first = false;
      }
      std::fflush(stdout);
    }
    if (printed == tracks.size()) break;
    progress.Draw(finished, showing);
  }
  progress.Clear();
  pool.clear();

  std::vector<std::vector<RunFigures>> analysed;
  std::vector<size_t> bests;
  for (TrackResult& track : tracks) {
    if (!track.error.empty()) continue;
    analysed.push_back(std::move(track.runs));
    bests.push_back(track.best);
  }
  const size_t failed = tracks.size() - analysed.size() + folderErrors.size();
  if (!analysed.empty()) {
    const ListChoice choice = ChooseForList(analysed, bests);
    const std::string setting = DetectionOptions(grid[choice.index]) + options.extraOptions;
    // The analysed tracks by name, those the setting locks and the others.
    std::vector<std::string> names, lockedNames, otherNames;
    for (const TrackResult& track : tracks) {
      if (track.error.empty()) names.push_back(track.file);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const bool locks = std::find(choice.lockedTracks.begin(), choice.lockedTracks.end(), i) !=
                         choice.lockedTracks.end();
      (locks ? lockedNames : otherNames).push_back(names[i]);
    }
    if (options.json) {
      std::string list;
      for (const std::string& name : lockedNames) list += (list.empty() ? "" : ",") + Json(name);
      std::string line = "{\"scope\":\"list\",\"setting\":" + Json(setting) +
                         ",\"locked\":" + std::to_string(choice.locked) +
                         ",\"tracks\":" + std::to_string(analysed.size()) +
                         ",\"failed\":" + std::to_string(failed) + ",\"locked_files\":[" + list +
                         "]}\n";
      std::fputs(line.c_str(), stdout);
    } else if (files.size() > 1) {
      std::printf("\nWhole list:    %s\n", setting.c_str());
      std::printf(
          "Locks:         %d of %zu tracks (steadily at the tempo of their own best setting)\n",
          choice.locked, analysed.size());
      const auto printNames = [](const char* title, const std::vector<std::string>& list) {
        for (size_t i = 0; i < list.size(); ++i)
          std::printf("%-15s%s\n", i == 0 ? title : "", list[i].c_str());
      };
      printNames("Locked:", lockedNames);
      printNames("Not locked:", otherNames);
      if (failed > 0) std::printf("Failed:        %zu\n", failed);
    }
  } else if (options.json) {
    std::printf(
        "{\"scope\":\"list\",\"setting\":null,\"locked\":0,\"tracks\":0,\"failed\":%zu,"
        "\"locked_files\":[]}\n",
        failed);
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "%s: cannot write the output: %s\n", kName, std::strerror(errno));
    return 1;
  }
  return anyFailed || failed > 0 ? 1 : 0;
}

}  // namespace kolibri
