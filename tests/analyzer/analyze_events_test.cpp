// The event stream of kolibri-analyze on a generated capture-format track, against what the
// light organ's rules give for it, worked out by hand below.
//
// The track: 408 buffers (last one handled at floor(408 * 256000 / 11025) = 9473 ms), silent
// except for 14 thumps at buffers 22, 45, 68, ... (every 23rd). Buffer n is handled at
// floor((n + 1) * 256000 / 11025); 23 buffers are 534.0589... ms, so thump i is handled at
// exactly 534 * (i + 1) ms for i < 16.
//
// Band level of a thump (bins 1..7): a square wave of amplitude 256 * 127 = 32512 with one
// period per 256 samples has |X[k]| = 2 * 32512 / sin(pi k / 256) for odd k and 0 for even k;
// divided by 8000 and rounded: bin 1 662, bin 3 221, bin 5 133, bin 7 95, sum 1111, level
// 1111 div 7 = 158. Silence gives 0. The threshold stays at its floor of 20 (at most three
// thumps in 50 buffers: 3 * 158 / 50 = 9).
//
// Beats: every thump is armed by the silence before it and its interval (534 ms) passes the
// minimum "350". Beats 0..8 find the interval history not yet full: BPM "60000", Label1 keeps
// "Genauigkeit:". Beat 9 (t 5340) fills it with ten 534s: the BPM call finds 10/10, A = 534,
// and SyncHold (10 at start) makes the clock check retune at once; the clock never ticked, so
// the retune ticks now (pattern 0 from 0: lights 1); BPM 60000 div 534 = 112. The clock then
// ticks at 5340 + 534 k, which is also when the thumps come: each tick runs before its buffer.
// Beats 10, 11, 12 make three clock checks each (two in PushInterval, one for the BPM), all in
// tolerance: SyncHold 4, 7, 10. Beat 13's first check retunes again at 7476, 0 ms after the
// tick, so without a tick. Ticks go on at 8010, 8544, 9078; the window closes at 9473.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "analyzer_support.h"

namespace kolibri::testing {
namespace {

constexpr int kBuffers = 408;
constexpr int kThumps = 14;

std::string Beat(int t, int elapsed, const std::string& bpm, const std::string& accuracy,
                 const std::string& minbpm = "350") {
  return "{\"t\":" + std::to_string(t) + ",\"ev\":\"beat\",\"elapsed\":" + std::to_string(elapsed) +
         ",\"bpm\":\"" + bpm + "\",\"accuracy\":\"" + accuracy + "\",\"minbpm\":\"" + minbpm +
         "\"}";
}
std::string Lights(int t, int value) {
  return "{\"t\":" + std::to_string(t) + ",\"ev\":\"lights\",\"value\":" + std::to_string(value) +
         "}";
}
std::string Tick(int t, int period) {
  return "{\"t\":" + std::to_string(t) + ",\"ev\":\"tick\",\"period\":" + std::to_string(period) +
         "}";
}
std::string Retune(int t, int period) {
  return "{\"t\":" + std::to_string(t) + ",\"ev\":\"retune\",\"period\":" + std::to_string(period) +
         "}";
}
std::string Level(int t, int level, int threshold) {
  return "{\"t\":" + std::to_string(t) + ",\"ev\":\"level\",\"level\":" + std::to_string(level) +
         ",\"threshold\":" + std::to_string(threshold) + "}";
}
std::string Error(int t, const std::string& text) {
  return "{\"t\":" + std::to_string(t) + ",\"ev\":\"error\",\"text\":\"" + text + "\"}";
}

bool Is(const std::string& line, const std::string& kind) {
  return line.find("\"ev\":\"" + kind + "\"") != std::string::npos;
}

std::vector<std::string> Only(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<std::string> kept;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
               [&](const std::string& line) { return Is(line, kind); });
  return kept;
}

std::vector<std::string> Without(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<std::string> kept;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(kept),
               [&](const std::string& line) { return !Is(line, kind); });
  return kept;
}

// The time of an event line.
int TimeOf(const std::string& line) {
  return std::stoi(line.substr(5));
}

class ThumpTrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::set<int> thumps;
    for (int i = 0; i < kThumps; ++i) thumps.insert(22 + 23 * i);
    WriteFile(track_, ThumpTrack(kBuffers, thumps));
  }

  // The event lines of a run that must succeed.
  std::vector<std::string> Events(std::vector<std::string> args) {
    args.push_back(track_);
    const RunResult run = RunAnalyzer(dir_, args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run.OutLines();
  }

  ScratchDir dir_;
  std::string track_ = dir_ / "thumps.wav";
};

TEST_F(ThumpTrackTest, SyncModeFollowsTheBeatsAndTheTempoClock) {
  const std::string none = "Genauigkeit:", full = "Genauigkeit: 10/10";
  std::vector<std::string> expected{Lights(0, 0)};
  for (int i = 0; i < 9; ++i) expected.push_back(Beat(534 * (i + 1), 534, "60000", none));
  const std::vector<std::string> rest{Retune(5340, 534),
                                      Tick(5340, 534),
                                      Lights(5340, 1),
                                      Beat(5340, 534, "112", full),
                                      Tick(5874, 534),
                                      Lights(5874, 2),
                                      Beat(5874, 534, "112", full),
                                      Tick(6408, 534),
                                      Lights(6408, 4),
                                      Beat(6408, 534, "112", full),
                                      Tick(6942, 534),
                                      Lights(6942, 8),
                                      Beat(6942, 534, "112", full),
                                      Tick(7476, 534),
                                      Lights(7476, 16),
                                      Retune(7476, 534),
                                      Beat(7476, 534, "112", full),
                                      Tick(8010, 534),
                                      Lights(8010, 32),
                                      Tick(8544, 534),
                                      Lights(8544, 64),
                                      Tick(9078, 534),
                                      Lights(9078, 128),
                                      Lights(9473, 0)};
  expected.insert(expected.end(), rest.begin(), rest.end());

  const std::vector<std::string> plain = Events({"--events"});
  EXPECT_EQ(plain, expected);

  // Level events add one line per buffer and change nothing else.
  const std::vector<std::string> withLevels = Events({"--events", "--levels"});
  EXPECT_EQ(Without(withLevels, "level"), expected);
  const std::vector<std::string> levels = Only(withLevels, "level");
  ASSERT_EQ(levels.size(), static_cast<size_t>(kBuffers));
  EXPECT_EQ(levels.front(), Level(23, 0, 20));
  EXPECT_EQ(levels[22], Level(534, 158, 20));
  EXPECT_EQ(levels.back(), Level(9473, 0, 20));

  // A tick due at a buffer's time runs before it; the buffer's level comes before its beat.
  const auto at = std::find(withLevels.begin(), withLevels.end(), Tick(5874, 534));
  ASSERT_LE(at + 4, withLevels.end());
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{Tick(5874, 534), Lights(5874, 2), Level(5874, 158, 20),
                                      Beat(5874, 534, "112", full)}));
}

TEST_F(ThumpTrackTest, ThresholdIsTheMeanOfTheLastFiftyLevels) {
  // With the band on bin 1 alone a thump's level is that bin's magnitude, 662. The first three
  // thumps fall within 50 buffers: means 662/50 = 13 (floor 20), 1324/50 = 26, 1986/50 = 39;
  // the silent buffer after the third still sees 39.
  const std::vector<std::string> levels = Only(Events({"--levels", "--band", "1-1"}), "level");
  ASSERT_EQ(levels.size(), static_cast<size_t>(kBuffers));
  EXPECT_EQ(levels[22], Level(534, 662, 20));
  EXPECT_EQ(levels[45], Level(1068, 662, 26));
  EXPECT_EQ(levels[68], Level(1602, 662, 39));
  EXPECT_EQ(levels[69], Level(1625, 0, 39));
}

TEST_F(ThumpTrackTest, DirectModeStepsThePatternOnBeatsOnly) {
  // Keypad 2 restarts pattern 2 without an output step; then every beat steps it first thing:
  // 0x81 0x42 0x24 0x18 0x24 0x42, and again. The clock runs as in SyncMode but steps nothing.
  const std::string none = "Genauigkeit:", full = "Genauigkeit: 10/10";
  const int cycle[] = {129, 66, 36, 24, 36, 66};
  std::vector<std::string> expected{Lights(0, 0)};
  for (int i = 0; i < 9; ++i) {
    expected.push_back(Lights(534 * (i + 1), cycle[i % 6]));
    expected.push_back(Beat(534 * (i + 1), 534, "60000", none));
  }
  const std::vector<std::string> rest{Lights(5340, 24),
                                      Retune(5340, 534),
                                      Tick(5340, 534),
                                      Beat(5340, 534, "112", full),
                                      Tick(5874, 534),
                                      Lights(5874, 36),
                                      Beat(5874, 534, "112", full),
                                      Tick(6408, 534),
                                      Lights(6408, 66),
                                      Beat(6408, 534, "112", full),
                                      Tick(6942, 534),
                                      Lights(6942, 129),
                                      Beat(6942, 534, "112", full),
                                      Tick(7476, 534),
                                      Lights(7476, 66),
                                      Retune(7476, 534),
                                      Beat(7476, 534, "112", full),
                                      Tick(8010, 534),
                                      Tick(8544, 534),
                                      Tick(9078, 534),
                                      Lights(9473, 0)};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(Events({"--events", "--direct", "--pattern", "2"}), expected);
}

TEST_F(ThumpTrackTest, AutoAdaptsTheMinimumIntervalWithinTheBounds) {
  // Before the history is full the average is 1: adapted 0 is below min_ber, so MinBPM takes
  // the std_ber text. From beat 9 on: 534 * 2 / 3 = 356, within 100..400. The extra call of the
  // average makes four clock checks per beat: the second retune comes at beat 12.
  const std::vector<std::string> lines = Events({"--events", "--auto", "--bounds", "100,400,250"});
  std::vector<std::string> beats;
  for (int i = 0; i < 9; ++i)
    beats.push_back(Beat(534 * (i + 1), 534, "60000", "Genauigkeit:", "250"));
  for (int i = 9; i < kThumps; ++i) {
    beats.push_back(Beat(534 * (i + 1), 534, "112", "Genauigkeit: 10/10", "356"));
  }
  EXPECT_EQ(Only(lines, "beat"), beats);
  EXPECT_EQ(Only(lines, "retune"),
            (std::vector<std::string>{Retune(5340, 534), Retune(6942, 534)}));
}

TEST_F(ThumpTrackTest, PanelTextsThatAreNoNumbersGiveErrorEvents) {
  struct Case {
    std::vector<std::string> options;
    std::string text;
    std::vector<int> errorTimes;
    size_t beats;
  };
  std::vector<int> everyThump;
  for (int i = 0; i < kThumps; ++i) everyThump.push_back(534 * (i + 1));
  const std::vector<Case> cases{
      // Every candidate converts MinBPM and fails: no beat at all.
      {{"--min-interval", "abc"}, "'abc' is not a valid integer value", everyThump, 0},
      // min_ber is converted at every accepted beat with Auto.
      {{"--auto", "--bounds", "x,300,200"}, "'x' is not a valid integer value", everyThump, 0},
      // max_ber only once the adapted value reaches min_ber, from beat 9 on.
      {{"--auto", "--bounds", "100,x,200"},
       "'x' is not a valid integer value",
       {5340, 5874, 6408, 6942, 7476},
       9},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--events"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::vector<std::string> lines = Events(args);
    std::vector<std::string> errors;
    for (const int t : c.errorTimes) errors.push_back(Error(t, c.text));
    EXPECT_EQ(Only(lines, "error"), errors) << c.options.back();
    EXPECT_EQ(Only(lines, "beat").size(), c.beats) << c.options.back();
    EXPECT_EQ(lines.back(), Lights(9473, 0)) << c.options.back();
  }
}

TEST_F(ThumpTrackTest, AnErrorEndsTheBeatWhereItAroseAndKeepsWhatWasDone) {
  // Beat 9 with max_ber "x": PushInterval and the BPM figure have run (the retune and its
  // tick with their output step), then the conversion fails: no beat event.
  const std::vector<std::string> lines =
      Events({"--events", "--levels", "--auto", "--bounds", "100,x,200"});
  std::vector<std::string> at5340;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(at5340),
               [](const std::string& line) { return TimeOf(line) == 5340; });
  EXPECT_EQ(at5340, (std::vector<std::string>{Level(5340, 158, 20), Retune(5340, 534),
                                              Tick(5340, 534), Lights(5340, 1),
                                              Error(5340, "'x' is not a valid integer value")}));
}

TEST_F(ThumpTrackTest, SummaryReportsTheLastState) {
  const std::vector<std::string> lines = Events({});
  const std::vector<std::string> expected{
      "File:          " + track_ + " (capture format, used as it stands)",
      "Duration:      9.473 s",  // 408 * 256 frames
      "Buffers:       408",
      "Beats:         14",
      "BPM:           112",
      "Accuracy:      Genauigkeit: 10/10",
      "Clock period:  534 ms",
      "Retunes:       2",
      "Errors:        0"};
  EXPECT_EQ(lines, expected);
}

TEST(AnalyzeEvents, RetuneRestartsTheClockAtTheBeat) {
  // Thumps every 22 buffers (510.839 ms) from buffer 21: beat i at floor((i + 1) * 510.839),
  // intervals 510 or 511. Beat 9 (5108) retunes to A = 5108 div 10 = 510 and ticks; the clock
  // ticks at 5618, 6128, 6638, 7148. Beat 13 (7151) retunes 3 ms after a tick, which is not
  // more than 0.75 * 510, so without a tick; the clock restarts there: 7661, not 7658.
  ScratchDir dir;
  std::set<int> thumps;
  for (int i = 0; i < kThumps; ++i) thumps.insert(21 + 22 * i);
  WriteFile(dir / "t.wav", ThumpTrack(340, thumps));
  const RunResult run = RunAnalyzer(dir, {"--events", dir / "t.wav"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = run.OutLines();
  EXPECT_EQ(Only(lines, "retune"),
            (std::vector<std::string>{Retune(5108, 510), Retune(7151, 510)}));
  std::vector<std::string> ticks;
  for (const int t : {5108, 5618, 6128, 6638, 7148, 7661}) ticks.push_back(Tick(t, 510));
  EXPECT_EQ(Only(lines, "tick"), ticks);
  EXPECT_EQ(Only(lines, "beat").back(), Beat(7151, 511, "117", "Genauigkeit: 10/10"));
}

TEST(AnalyzeEvents, TrackerModeStepsOnTheThumpsReproducibly) {
  // Thumps every 23 buffers from buffer 22, for 20 s: each sets in at the start of its buffer,
  // (22 + 23 i) * 256000 / 11025 ms, 534.06 ms apart (112.3 BPM).
  ScratchDir dir;
  std::set<int> thumps;
  for (int n = 22; n < 860; n += 23) thumps.insert(n);
  WriteFile(dir / "t.wav", ThumpTrack(860, thumps));
  const RunResult run = RunAnalyzer(dir, {"--tracker", "--events", dir / "t.wav"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(RunAnalyzer(dir, {"--tracker", "--events", dir / "t.wav"}).out, run.out);

  const std::vector<std::string> lines = run.OutLines();
  const std::vector<std::string> ticks = Only(lines, "tick");
  ASSERT_GT(ticks.size(), 25u);
  for (const std::string& tick : ticks) {
    const int64_t t = TimeOf(tick);
    if (t < 5000) continue;
    double nearest = 1e9;
    for (const int n : thumps)
      nearest = std::min(nearest, std::abs(t - double(capture_format::BufferEndMs(n - 1))));
    EXPECT_LE(nearest, 12) << tick;
  }
  // Heard beats at the ticks, with the tracker's tempo and confidence on the labels.
  const std::vector<std::string> beats = Only(lines, "beat");
  ASSERT_GT(beats.size(), 20u);
  EXPECT_NE(beats.back().find("\"bpm\":\"112\",\"accuracy\":\"Genauigkeit: "), std::string::npos)
      << beats.back();
  EXPECT_NE(beats.back().find("/10\",\"minbpm\":\"350\"}"), std::string::npos) << beats.back();

  const RunResult summary = RunAnalyzer(dir, {"--tracker", dir / "t.wav"});
  EXPECT_NE(summary.out.find("BPM:           112\n"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("Tracker:       112."), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("Steps:         " + std::to_string(ticks.size()) + "\n"),
            std::string::npos)
      << summary.out;
  EXPECT_EQ(RunAnalyzer(dir, {dir / "t.wav"}).out.find("Tracker:"), std::string::npos);
}

// --tracker-set forwardPhase chooses between the tracker's two phase decisions. The thumps come
// every 23 buffers and move one buffer later at 10 s: each decision steps on them before and
// follows them after; they follow at different times, and without the option the tracker's default
// is one of them.
TEST(AnalyzeEvents, TrackerPhaseChoosesBetweenTheTwoDecisions) {
  ScratchDir dir;
  std::set<int> thumps;
  for (int n = 22; n < 860; n += 23) thumps.insert(n < 22 + 23 * 18 ? n : n + 1);
  WriteFile(dir / "t.wav", ThumpTrack(860, thumps));
  const auto events = [&](const std::vector<std::string>& phase) {
    std::vector<std::string> args{"--tracker", "--events"};
    args.insert(args.end(), phase.begin(), phase.end());
    args.push_back(dir / "t.wav");
    const RunResult run = RunAnalyzer(dir, args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.OutLines();
  };
  const std::vector<std::string> resonator = events({"--tracker-set", "forwardPhase=0"});
  const std::vector<std::string> filter = events({"--tracker-set", "forwardPhase=1"});
  const std::vector<std::string> standard = events({});
  EXPECT_NE(Only(resonator, "tick"), Only(filter, "tick"));
  EXPECT_TRUE(standard == resonator || standard == filter);
  // The filter's settings reach it: one that weighs each hop's evidence ten times as much.
  EXPECT_NE(events({"--tracker-set=forwardPhase=1,evidenceGain=0.3"}), filter);

  for (const auto* lines : {&resonator, &filter}) {
    const std::vector<std::string> ticks = Only(*lines, "tick");
    ASSERT_GT(ticks.size(), 25u);
    for (const std::string& tick : ticks) {
      const int64_t t = TimeOf(tick);
      if (t < 5000 || (t > 10000 && t < 14500)) continue;
      double nearest = 1e9;
      for (const int n : thumps)
        nearest = std::min(nearest, std::abs(t - double(capture_format::BufferEndMs(n - 1))));
      EXPECT_LE(nearest, 12) << (lines == &filter ? "filter " : "resonator ") << tick;
    }
  }
}

TEST(AnalyzeEvents, StringsAreJsonEscaped) {
  ScratchDir dir;
  WriteFile(dir / "t.wav", ThumpTrack(30, {22}));
  // A quote, a backslash, a control character, an umlaut, a C1 control and a stray byte.
  const std::string text = "a\"b\\c\x01\xC3\xA4\xC2\x85\xFF";
  const RunResult run = RunAnalyzer(dir, {"--events", "--min-interval", text, dir / "t.wav"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      Only(run.OutLines(), "error"),
      (std::vector<std::string>{Error(
          534, "'a\\\"b\\\\c\\u0001\xC3\xA4\\u0085\xEF\xBF\xBD' is not a valid integer value")}));
}

TEST(AnalyzeEvents, FileWithoutAWholeBufferGivesStartAndEndOnly) {
  ScratchDir dir;
  for (const int bytes : {0, 200, 510}) {
    WriteFile(dir / "short.wav", PcmWav(2, 11025, 8, std::string(static_cast<size_t>(bytes), 'x')));
    const RunResult run = RunAnalyzer(dir, {"--events", "--levels", dir / "short.wav"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.OutLines(), (std::vector<std::string>{Lights(0, 0), Lights(0, 0)})) << bytes;

    const RunResult summary = RunAnalyzer(dir, {dir / "short.wav"});
    EXPECT_NE(summary.out.find("Buffers:       0\n"), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("Clock period:  (clock not started)\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kolibri::testing
