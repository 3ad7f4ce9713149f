// kolibri-analyze --suggest: the search's shortcut through the band levels, the setting it
// picks on a track where the start-up band fails, and lists with bad files in them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "analyzer_support.h"
#include "core/simulation.h"
#include "search/panel_search.h"

namespace kolibri::testing {
namespace {

// Every event as a line of text, so that two runs compare as wholes.
class EventLog : public SimulationEvents {
 public:
  void OnLights(int64_t t, uint8_t value) override { Add(t, "lights " + std::to_string(value)); }
  void OnLevel(int64_t t, int32_t level, int32_t threshold) override {
    Add(t, "level " + std::to_string(level) + " " + std::to_string(threshold));
  }
  void OnRetune(int64_t t, int32_t period) override { Add(t, "retune " + std::to_string(period)); }
  void OnTick(int64_t t, uint32_t period) override { Add(t, "tick " + std::to_string(period)); }
  void OnBeat(int64_t t, int32_t elapsed, std::string_view bpm, std::string_view accuracy,
              std::string_view minBPM) override {
    Add(t, "beat " + std::to_string(elapsed) + " " + std::string(bpm) + " " +
               std::string(accuracy) + " " + std::string(minBPM));
  }
  void OnError(int64_t t, std::string_view text) override { Add(t, "error " + std::string(text)); }
  std::vector<std::string> lines;

 private:
  void Add(int64_t t, const std::string& text) { lines.push_back(std::to_string(t) + " " + text); }
};

// Capture-format frames (stereo, unsigned 8-bit, 11025/s): a 120 BPM kick (a 55 Hz burst, in
// bins 1-2) under a louder tom played off the beat at uneven times (260 Hz, bin 6). The
// start-up band 1-7 hears both and finds no steady tempo; the lowest bins hear the kick alone.
std::string KickUnderTomData(double seconds) {
  const int frames = static_cast<int>(seconds * capture_format::kFrameRate);
  std::vector<double> toms;
  const double gaps[] = {0.23, 0.41, 0.37, 0.52, 0.29, 0.61};
  for (double t = 0.1, i = 0; t < seconds; t += gaps[static_cast<int>(i++) % 6]) toms.push_back(t);
  std::string data(static_cast<size_t>(frames) * 2, '\0');
  const double pi = std::acos(-1.0);
  size_t tom = 0;
  for (int i = 0; i < frames; ++i) {
    const double t = i / double{capture_format::kFrameRate};
    const double sinceKick = std::fmod(t, 0.5);
    while (tom + 1 < toms.size() && toms[tom + 1] <= t) ++tom;
    const double sinceTom = t - toms[tom];
    double v = 0;
    if (sinceKick < 0.15) v += 0.25 * std::exp(-sinceKick * 20) * std::sin(2 * pi * 55 * sinceKick);
    if (sinceTom >= 0 && sinceTom < 0.2) {
      v += 0.9 * std::exp(-sinceTom * 12) * std::sin(2 * pi * 260 * sinceTom);
    }
    const auto sample = static_cast<char>(std::lround(128 + 127 * std::clamp(v, -1.0, 1.0)));
    data[static_cast<size_t>(2 * i)] = data[static_cast<size_t>(2 * i + 1)] = sample;
  }
  return data;
}

// Capture-format frames of a bare kick drum: a 55 Hz burst that dies away, at the times given,
// at most `amplitude` steps from silence.
std::string KickData(const std::vector<double>& times, double seconds, double amplitude) {
  std::string data(static_cast<size_t>(seconds * capture_format::kFrameRate) * 2,
                   static_cast<char>(128));
  const double pi = std::acos(-1.0);
  for (const double time : times) {
    const auto first = static_cast<size_t>(time * capture_format::kFrameRate);
    for (size_t i = first; i < first + 1654 && 2 * i < data.size(); ++i) {
      const double since = static_cast<double>(i - first) / capture_format::kFrameRate;
      const double v = amplitude * std::exp(-since * 20) * std::sin(2 * pi * 55 * since);
      data[2 * i] = data[2 * i + 1] = static_cast<char>(std::lround(128 + v));
    }
  }
  return data;
}

// The same at a steady tempo.
std::string KickData(double bpm, double seconds, double amplitude) {
  std::vector<double> times;
  for (double t = 0; t < seconds; t += 60 / bpm) times.push_back(t);
  return KickData(times, seconds, amplitude);
}

// The share of beats from 10 s on whose BPM label lies within 4 % of bpm, from --events.
double ShareNear(const std::string& events, int bpm) {
  int beats = 0, near = 0;
  for (const std::string& line : RunResult::Lines(events)) {
    if (line.find("\"ev\":\"beat\"") == std::string::npos) continue;
    if (std::atoll(line.c_str() + line.find("\"t\":") + 4) < 10000) continue;
    const int shown = std::atoi(line.c_str() + line.find("\"bpm\":\"") + 7);
    ++beats;
    if (std::abs(shown - bpm) <= 0.04 * bpm) ++near;
  }
  return beats > 0 ? static_cast<double>(near) / beats : 0;
}

std::string LineStarting(const std::string& text, const std::string& start) {
  for (const std::string& line : RunResult::Lines(text)) {
    if (line.rfind(start, 0) == 0) return line.substr(start.size());
  }
  return "";
}

TEST(PanelSearch, LevelsGiveTheSameRunAsTheBuffers) {
  const std::string data = KickUnderTomData(20);
  const size_t buffers = data.size() / 512;
  BandLevels levels;
  for (size_t n = 0; n < buffers; ++n) levels.Add(reinterpret_cast<const uint8_t*>(&data[n * 512]));

  // The start-up setting, one bin, the highest bins the levels hold, Auto, and a gate that
  // lets everything through.
  std::vector<PanelSetting> settings(5);
  settings[1].startKan = settings[1].endKan = 1;
  settings[2].startKan = 20;
  settings[2].endKan = BandLevels::kBins;
  settings[3].startKan = 2;
  settings[3].endKan = 4;
  settings[3].autoChecked = true;
  settings[4].minBPM = "0";
  settings[4].startKan = 3;
  int64_t beats = 0;
  for (const PanelSetting& setting : settings) {
    SimulationSettings base;
    base.panel = setting;
    base.panel.pattern = 3;
    EventLog full, shortcut;
    Simulation a(base, &full), b(base, &shortcut);
    for (size_t n = 0; n < buffers; ++n) {
      a.Feed(reinterpret_cast<const uint8_t*>(&data[n * 512]));
      b.FeedLevel(levels.Level(static_cast<int64_t>(n), setting.startKan, setting.endKan));
    }
    a.Finish();
    b.Finish();
    beats += a.Beats();
    EXPECT_EQ(full.lines, shortcut.lines) << DetectionOptions(setting);
  }
  EXPECT_GT(beats, 100);
}

TEST(PanelSearch, GridStartsWithTheStartUpSettingAndEveryOptionParses) {
  const std::vector<PanelSetting> grid = SearchGrid();
  ASSERT_GE(grid.size(), 200u);
  EXPECT_EQ(DetectionOptions(grid.front()), "--band 1-7 --min-interval 350");
  for (const PanelSetting& s : grid) {
    EXPECT_TRUE(1 <= s.startKan && s.startKan <= s.endKan && s.endKan <= BandLevels::kBins)
        << DetectionOptions(s);
  }
}

// A track's search on the kick under toms: the best run locks onto the kick, the runners-up are
// each of a band of their own, and spreading the runs over threads changes no figure.
TEST(PanelSearch, TrackSearchPicksTheKickAndOneRunnerUpPerBand) {
  const std::string data = KickUnderTomData(30);
  BandLevels levels;
  for (size_t n = 0; n < data.size() / 512; ++n) {
    levels.Add(reinterpret_cast<const uint8_t*>(&data[n * 512]));
  }
  const std::vector<PanelSetting> grid = SearchGrid();
  const TrackSearch alone = SearchTrack(levels, SimulationSettings{}, grid, 1, 4);
  ASSERT_EQ(alone.runs.size(), grid.size());
  const RunFigures& best = alone.runs[alone.best];
  EXPECT_LE(std::abs(best.medianBpm - 120), 4) << DetectionOptions(best.setting);
  EXPECT_FALSE(best.setting.startKan == 1 && best.setting.endKan == 7)
      << DetectionOptions(best.setting);
  for (const RunFigures& run : alone.runs) EXPECT_LE(run.score, best.score);

  ASSERT_EQ(alone.others.size(), 4u);
  std::vector<std::pair<int, int>> bands{{best.setting.startKan, best.setting.endKan}};
  double previous = best.score;
  for (size_t i : alone.others) {
    const RunFigures& run = alone.runs[i];
    const std::pair band{run.setting.startKan, run.setting.endKan};
    EXPECT_EQ(std::count(bands.begin(), bands.end(), band), 0) << DetectionOptions(run.setting);
    bands.push_back(band);
    EXPECT_LE(run.score, previous) << DetectionOptions(run.setting);
    previous = run.score;
  }

  const TrackSearch spread = SearchTrack(levels, SimulationSettings{}, grid, 3, 4);
  EXPECT_EQ(spread.best, alone.best);
  EXPECT_EQ(spread.others, alone.others);
  for (size_t i = 0; i < grid.size(); ++i) {
    const RunFigures& a = alone.runs[i];
    const RunFigures& b = spread.runs[i];
    ASSERT_TRUE(a.medianBpm == b.medianBpm && a.score == b.score && a.gated == b.gated &&
                a.steadiness == b.steadiness && a.beatRatio == b.beatRatio)
        << DetectionOptions(a.setting);
  }
}

// The verdict from a search's runs: a run "locks" when it shows a tempo steadily.
TEST(PanelSearch, JudgeLock) {
  const auto run = [](int bpm, double steadiness, double score) {
    RunFigures figures;
    figures.medianBpm = bpm;
    figures.steadiness = steadiness;
    figures.score = score;
    return figures;
  };
  TrackSearch search;
  // The best run at 62 BPM, steady; 124 locks too, 186 does not fit, 125 is unsteady.
  search.runs = {run(62, 0.9, 2), run(186, 0.9, 1), run(125, 0.5, 1.5), run(124, 0.8, 1)};
  LockVerdict verdict = JudgeLock(search);
  EXPECT_TRUE(verdict.locked);
  EXPECT_EQ(verdict.danceTempo, 3u);
  // Above the range: its half, when that lies inside.
  search.runs = {run(180, 1, 2), run(120, 1, 1.5), run(91, 1, 1.4)};
  EXPECT_EQ(JudgeLock(search).danceTempo, 2u);
  search.runs = {run(160, 1, 2), run(80, 1, 1.5)};
  EXPECT_FALSE(JudgeLock(search).danceTempo);
  // The best run does not lock, the best-judged of those that do is named.
  search.runs = {run(100, 0.6, 2), run(50, 0.8, 1), run(110, 0.9, 1.5)};
  verdict = JudgeLock(search);
  EXPECT_FALSE(verdict.locked);
  EXPECT_EQ(verdict.steady, 2u);
  // None locks: the steadiest that shows a tempo.
  search.runs = {run(100, 0.6, 2), run(0, 0, -10), run(70, 0.7, 1)};
  verdict = JudgeLock(search);
  EXPECT_FALSE(verdict.steady);
  EXPECT_TRUE(verdict.anyTempo);
  EXPECT_EQ(verdict.steadiestBpm, 70);
  search.runs = {run(0, 0, -10), run(0, 0, -10)};
  EXPECT_FALSE(JudgeLock(search).anyTempo);
}

class SuggestCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(track_, PcmWav(2, capture_format::kFrameRate, 8, KickUnderTomData(40)));
  }
  ScratchDir dir_;
  std::string track_ = dir_ / "kick-under-tom.wav";
};

TEST_F(SuggestCliTest, FindsTheBandThatLocksAndPrintsOptionsThatReproduceIt) {
  const RunResult plain = RunAnalyzer(dir_, {"--events", track_});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_LT(ShareNear(plain.out, 120), 0.75) << "the start-up band should not lock here";

  const RunResult suggest = RunAnalyzer(dir_, {"--suggest", "--direct", track_});
  ASSERT_EQ(suggest.status, 0) << suggest.err;
  const std::vector<std::string> lines = suggest.OutLines();
  ASSERT_GT(lines.size(), 12u) << suggest.out;
  ASSERT_EQ(lines[0].rfind("Setting:       --band ", 0), 0u) << suggest.out;
  const std::string setting = lines[0].substr(15);
  EXPECT_EQ(setting.find("--band 1-7 "), std::string::npos) << setting;
  EXPECT_NE(setting.find(" --direct"), std::string::npos) << setting;
  const int median = std::atoi(LineStarting(suggest.out, "Median BPM:    ").c_str());
  EXPECT_LE(std::abs(median - 120), 4) << suggest.out;
  EXPECT_NE(LineStarting(suggest.out, "Next best:     "), "") << suggest.out;

  // The block after "Setting:" is the plain summary of a run with exactly those options.
  std::vector<std::string> args;
  std::istringstream words(setting);
  for (std::string word; words >> word;) args.push_back(word);
  args.push_back(track_);
  const RunResult again = RunAnalyzer(dir_, args);
  ASSERT_EQ(again.status, 0) << again.err;
  args.insert(args.begin(), "--events");
  EXPECT_GT(ShareNear(RunAnalyzer(dir_, args).out, 120), 0.95);
  std::string block;
  for (size_t i = 1; i < lines.size() && lines[i].rfind("Median BPM:", 0) != 0; ++i) {
    block += lines[i] + "\n";
  }
  EXPECT_EQ(block, again.out);
}

TEST_F(SuggestCliTest, AListGoesOnPastBadFilesAndSaysSoInItsStatus) {
  const std::string folder = dir_ / "set";
  std::filesystem::create_directory(folder);
  WriteFile(folder + "/b.wav", PcmWav(2, capture_format::kFrameRate, 8, KickUnderTomData(30)));
  WriteFile(folder + "/cover.jpg", "not sound, and not taken from a folder");
  WriteFile(dir_ / "broken.wav", "RIFF and nothing more");

  const RunResult run = RunAnalyzer(
      dir_, {"--suggest", "--json", track_, dir_ / "missing.flac", folder, dir_ / "broken.wav"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> out = run.OutLines();
  ASSERT_EQ(out.size(), 5u) << run.out;
  EXPECT_NE(out[0].find("\"file\":\"" + track_ + "\",\"setting\":\"--band "), std::string::npos)
      << out[0];
  EXPECT_NE(out[1].find("\"file\":\"" + dir_ / "missing.flac" + "\",\"error\":"), std::string::npos)
      << out[1];
  EXPECT_NE(out[2].find("\"file\":\"" + folder + "/b.wav\",\"setting\":"), std::string::npos)
      << out[2];
  EXPECT_NE(out[3].find("\"error\":"), std::string::npos) << out[3];
  EXPECT_EQ(out[4].rfind("{\"scope\":\"list\",\"setting\":\"--band ", 0), 0u) << out[4];
  EXPECT_NE(out[4].find("\"locked\":2,\"tracks\":2,\"failed\":2,\"locked_files\":[\"" + track_ +
                        "\",\"" + folder + "/b.wav\"]}"),
            std::string::npos)
      << out[4];
  // One line on standard error for each bad file, none for the picture in the folder.
  const std::vector<std::string> err = run.ErrLines();
  ASSERT_EQ(err.size(), 2u) << run.err;
  EXPECT_NE(err[0].find("missing.flac"), std::string::npos) << run.err;
  EXPECT_NE(err[1].find("broken.wav"), std::string::npos) << run.err;

  // Files analysed side by side come out as each one alone: the threads share nothing.
  const RunResult alone = RunAnalyzer(dir_, {"--suggest", "--json", folder + "/b.wav"});
  EXPECT_EQ(RunResult::Lines(alone.out).at(0), out[2]);

  const RunResult text = RunAnalyzer(dir_, {"--suggest", track_, folder});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\nWhole list:    --band "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nLocks:         2 of 2 tracks"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\nLocked:        " + track_ + "\n               " + folder + "/b.wav\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("Not locked:"), std::string::npos) << text.out;

  // A silent track in the list is named as one the setting does not lock.
  WriteFile(folder + "/c.wav",
            PcmWav(2, capture_format::kFrameRate, 8,
                   std::string(capture_format::kBufferBytes * 1000, static_cast<char>(128))));
  const RunResult withSilence = RunAnalyzer(dir_, {"--suggest", track_, folder});
  EXPECT_NE(withSilence.out.find("\nLocks:         2 of 3 tracks"), std::string::npos)
      << withSilence.out;
  EXPECT_NE(withSilence.out.find("\nNot locked:    " + folder + "/c.wav\n"), std::string::npos)
      << withSilence.out;
}

// A run that finds (almost) no beats on quiet sound says so, with the level; a run that finds
// them (a single low bin hears a bare kick well below that level) and loud or silent sound do
// not.
TEST(QuietSound, TheSummarySaysSoWhenItCostTheBeats) {
  ScratchDir dir;
  const struct {
    double amplitude;
    std::vector<std::string> options;
    const char* quietLine;  // nullptr: the summary ends with "Errors:"
  } cases[] = {
      {100, {}, nullptr},
      {10,
       {},
       "Too quiet:     loud peak -24.1 dBFS; beats take about -18 dBFS, a steady tempo "
       "about -12 dBFS (Kolibri has no gain: raise the level of the sound)"},
      {10, {"--band", "1-1"}, nullptr},
      {0, {}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string track = dir / "kicks.wav";
    WriteFile(track, PcmWav(2, capture_format::kFrameRate, 8, KickData(120, 20, c.amplitude)));
    std::vector<std::string> args = c.options;
    args.push_back(track);
    const RunResult run = RunAnalyzer(dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = run.OutLines();
    ASSERT_EQ(lines.size(), c.quietLine ? 10u : 9u) << run.out;
    EXPECT_EQ(lines[8].rfind("Errors:", 0), 0u) << run.out;
    if (c.quietLine) {
      EXPECT_EQ(lines[9], c.quietLine);
    }
  }
}

// Kick times whose gap shrinks from 1.2 s to 0.3 s over the track.
std::vector<double> Accelerating(double seconds) {
  std::vector<double> times;
  for (double t = 0.1; t < seconds; t += 1.2 - 0.9 * t / seconds) times.push_back(t);
  return times;
}

// Each track gets a plain word on whether it locks and, when none of the settings does, why.
TEST(SuggestVerdict, WhyNoSettingLocksAndWhenAnotherTempoLocksToo) {
  ScratchDir dir;
  const struct {
    const char* name;
    std::string data;
    const char* locked;  // the start of the "Locked:" line
    const char* reason;  // no_lock_reason in JSON
    bool tooQuiet;
  } cases[] = {
      {"steady", KickData(120, 30, 100),
       "Locked:        yes, the BPM figure stays within 4 % of 120 for 100 % of the time", nullptr,
       false},
      {"quiet", KickData(120, 30, 4),
       "Locked:        no setting locks this track: the sound is too quiet to find beats (loud "
       "peak -32.6 dBFS)",
       "too quiet", true},
      {"silent", KickData(120, 30, 0), "Locked:        no setting locks this track: it is silent",
       "silent", false},
      // Nine thumps: never the ten intervals it takes to show a tempo.
      {"nine", ThumpTrack(1300, {100, 200, 300, 400, 500, 600, 700, 800, 900}).substr(44),
       "Locked:        no setting locks this track: no setting finds the ten beats it takes to "
       "show a tempo",
       "too few beats", false},
      // Kicks speeding up from 50 to 200 BPM: beats, but no steady tempo under any setting.
      {"faster", KickData(Accelerating(30), 30, 100),
       "Locked:        no setting locks this track: no steady tempo (at best the BPM figure "
       "stays within 4 % of ",
       "no steady tempo", false},
  };
  for (const auto& c : cases) {
    const std::string track = dir / (std::string(c.name) + ".wav");
    WriteFile(track, PcmWav(2, capture_format::kFrameRate, 8, c.data));
    const RunResult text = RunAnalyzer(dir, {"--suggest", track});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(LineStarting(text.out, "Locked:        ").find(std::string(c.locked).substr(15)), 0u)
        << c.name << "\n"
        << text.out;
    const RunResult json = RunAnalyzer(dir, {"--suggest", "--json", track});
    const std::string object = json.OutLines().at(0);
    EXPECT_NE(object.find(std::string(",\"lock\":") + (c.reason ? "false" : "true") +
                          ",\"no_lock_reason\":" +
                          (c.reason ? "\"" + std::string(c.reason) + "\"" : "null")),
              std::string::npos)
        << object;
    EXPECT_NE(object.find(std::string(",\"too_quiet\":") + (c.tooQuiet ? "true" : "false")),
              std::string::npos)
        << object;
  }
}

// 180 BPM shows as 179, above the range dancers step to, and every other kick locks too.
TEST(SuggestVerdict, ATempoOutsideTheDancersRangeNamesItsHalf) {
  ScratchDir dir;
  const std::string track = dir / "fast.wav";
  WriteFile(track, PcmWav(2, capture_format::kFrameRate, 8, KickData(180, 30, 100)));
  const RunResult text = RunAnalyzer(dir, {"--suggest", track});
  const std::string tempo = LineStarting(text.out, "Tempo:         ");
  EXPECT_EQ(tempo.rfind("179 BPM lies above the 85-145 BPM dancers step to; --band ", 0), 0u)
      << text.out;
  EXPECT_TRUE(tempo.ends_with(" locks at its half, 90 BPM")) << tempo;
  const RunResult json = RunAnalyzer(dir, {"--suggest", "--json", track});
  EXPECT_NE(json.out.find(",\"dance_tempo\":{\"setting\":\"--band "), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(",\"median_bpm\":90},"), std::string::npos) << json.out;

  WriteFile(track, PcmWav(2, capture_format::kFrameRate, 8, KickData(120, 30, 100)));
  EXPECT_EQ(LineStarting(RunAnalyzer(dir, {"--suggest", track}).out, "Tempo:"), "");
  EXPECT_NE(RunAnalyzer(dir, {"--suggest", "--json", track}).out.find(",\"dance_tempo\":null,"),
            std::string::npos);
}

TEST_F(SuggestCliTest, OptionsThatDoNotGoTogether) {
  const std::vector<std::vector<std::string>> cases{
      {"--suggest", "--band", "1-2", track_},  // the search sets the band itself
      {"--suggest", "--min-interval", "400", track_},
      {"--suggest", "--auto", track_},
      {"--suggest", "--events", track_},
      {"--json", track_},  // --json only describes a search
      {"--suggest", "--json=yes", track_},
      {"--suggest"},  // no file
  };
  for (const auto& args : cases) {
    const RunResult run = RunAnalyzer(dir_, args);
    EXPECT_EQ(run.status, 2) << args[1];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.ErrLines().size(), 1u) << run.err;
  }
}

}  // namespace
}  // namespace kolibri::testing
