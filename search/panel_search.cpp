#include "search/panel_search.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string_view>
#include <thread>
#include <utility>

namespace kolibri {

namespace {

// Judged from here on: the first ten beats fill the interval history, and before that the
// label shows nothing useful.
constexpr int64_t kSettleMs = 10'000;
// The BPM label reads 60000 until ten intervals are in; nothing above this is a tempo.
constexpr int kHighestTempo = 400;

int LeadingNumber(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The figures the label texts carry, recorded at every beat and retune.
class Recorder : public SimulationEvents {
 public:
  struct Mark {
    int64_t t;
    int bpm;       // 0: no tempo shown
    int accuracy;  // n of "Genauigkeit: n/10"; 0 before the history is full
  };
  struct Retune {
    int64_t t;
    int32_t period;
  };

  Recorder() {
    marks.reserve(1024);
    retunes.reserve(256);
    candidates.reserve(2048);
  }

  void OnBeat(int64_t t, int32_t /*elapsed*/, std::string_view bpm, std::string_view accuracy,
              std::string_view /*minBPM*/) override {
    int shown = LeadingNumber(bpm);
    if (shown > kHighestTempo) shown = 0;
    constexpr std::string_view kPrefix = "Genauigkeit: ";
    const int n =
        accuracy.starts_with(kPrefix) ? LeadingNumber(accuracy.substr(kPrefix.size())) : 0;
    marks.push_back({t, shown, n});
  }
  void OnRetune(int64_t t, int32_t period) override { retunes.push_back({t, period}); }
  // The beat trigger's own decision, followed beside it: candidates the minimum interval turns
  // away are beats the band shows but the gate hides.
  void OnLevel(int64_t t, int32_t level, int32_t threshold) override {
    if (BeatTrigger::IsCandidate(level, threshold, armed_)) candidates.push_back(t);
  }

  std::vector<Mark> marks;
  std::vector<Retune> retunes;
  std::vector<int64_t> candidates;

 private:
  bool armed_ = false;  // as LightOrgan::Armed starts
};

// 1 from 85 to 145 BPM, falling off outside over about a third of an octave: the beat a
// dancer steps to, rather than half or double of it.
double Plausibility(int bpm) {
  if (bpm <= 0) return 0;
  const double octaves = std::abs(std::log2(bpm / 111.0));
  const double beyond = std::max(0.0, octaves - 0.385);
  return std::exp(-0.5 * (beyond / 0.35) * (beyond / 0.35));
}

void Judge(RunFigures& run, const Recorder& recorder, int64_t end) {
  const int64_t from = end >= 2 * kSettleMs ? kSettleMs : end / 2;
  const double window = static_cast<double>(end - from);

  // The label's values over the window, each with how long it stood.
  std::vector<std::pair<int, int64_t>> shown;
  shown.reserve(recorder.marks.size() + 1);
  int64_t beatsIn = 0;
  double accuracyTime = 0;
  for (size_t i = 0; i <= recorder.marks.size(); ++i) {
    const int64_t begin = i == 0 ? 0 : recorder.marks[i - 1].t;
    const int64_t until = i < recorder.marks.size() ? recorder.marks[i].t : end;
    const int64_t length = std::min(until, end) - std::max(begin, from);
    if (i < recorder.marks.size() && recorder.marks[i].t >= from) ++beatsIn;
    if (length <= 0) continue;
    const int bpm = i == 0 ? 0 : recorder.marks[i - 1].bpm;
    const int accuracy = i == 0 ? 0 : recorder.marks[i - 1].accuracy;
    shown.emplace_back(bpm, length);
    accuracyTime += static_cast<double>(accuracy) * static_cast<double>(length);
  }
  if (window <= 0 || shown.empty()) return;

  std::sort(shown.begin(), shown.end());
  const int64_t total =
      std::accumulate(shown.begin(), shown.end(), int64_t{0},
                      [](int64_t sum, const std::pair<int, int64_t>& s) { return sum + s.second; });
  int64_t running = 0;
  for (const auto& [bpm, length] : shown) {
    running += length;
    if (2 * running >= total) {
      run.medianBpm = bpm;
      break;
    }
  }
  run.meanAccuracy = accuracyTime / window;
  if (run.medianBpm == 0) {
    run.score = -10 + run.meanAccuracy / 10;
    return;
  }

  int64_t steadyTime = 0;
  for (const auto& [bpm, length] : shown) {
    if (WithinFourPercent(bpm, run.medianBpm)) steadyTime += length;
  }
  run.steadiness = static_cast<double>(steadyTime) / window;

  // Up to the last beat: a track may end in a fade or silence.
  const int64_t lastBeat = recorder.marks.empty() ? from : recorder.marks.back().t;
  const double expected = static_cast<double>(lastBeat - from) / 1000.0 * run.medianBpm / 60.0;
  run.beatRatio = expected > 0 ? static_cast<double>(beatsIn) / expected : 0;
  const auto candidatesIn = std::count_if(recorder.candidates.begin(), recorder.candidates.end(),
                                          [from](int64_t t) { return t >= from; });
  run.gated =
      candidatesIn > 0 ? 1.0 - static_cast<double>(beatsIn) / static_cast<double>(candidatesIn) : 0;

  int retunesIn = 0, off = 0;
  for (const Recorder::Retune& r : recorder.retunes) {
    if (r.t < from) continue;
    ++retunesIn;
    if (r.period <= 0 || !WithinFourPercent(run.medianBpm, 60000.0 / r.period)) ++off;
  }
  run.offRetunes = retunesIn > 0 ? static_cast<double>(off) / retunesIn : 0;
  run.plausibility = Plausibility(run.medianBpm);

  const double ratio = std::clamp(run.beatRatio, 0.125, 8.0);
  run.score = run.meanAccuracy / 10 + run.steadiness - std::abs(std::log2(ratio)) -
              0.5 * run.offRetunes + 0.5 * std::log(std::max(run.plausibility, 1e-6)) -
              0.5 * std::max(0.0, run.gated);
}

}  // namespace

void BandLevels::Add(const uint8_t* buffer) {
  frames_.Analyse(buffer, FrameAnalysis::kBufferBytes, 1, 7, picture_);
  int32_t sum = 0;
  sums_.push_back(0);
  for (int bin = 1; bin <= kBins; ++bin) {
    sum += frames_.Magnitudes[static_cast<size_t>(bin)];
    sums_.push_back(sum);
  }
}

std::string DetectionOptions(const PanelSetting& setting) {
  std::string text =
      "--band " + std::to_string(setting.startKan) + "-" + std::to_string(setting.endKan);
  if (setting.autoChecked) {
    text += " --auto --bounds " + setting.minBer + "," + setting.maxBer + "," + setting.stdBer;
  } else {
    text += " --min-interval " + setting.minBPM;
  }
  return text;
}

std::vector<PanelSetting> SearchGrid(const PanelSetting& start) {
  // Bins of 43 Hz: the kick's body lies in 1-2, a bass line's in 1-4, toms and the snare's body
  // in 3-7, the snare's crack and claps higher up.
  static constexpr int kBands[][2] = {{1, 7},  {1, 1},  {1, 2},  {1, 3},  {1, 4},   {1, 5},
                                      {1, 10}, {2, 2},  {2, 3},  {2, 4},  {2, 5},   {2, 7},
                                      {3, 3},  {3, 4},  {3, 5},  {3, 7},  {4, 5},   {4, 7},
                                      {5, 7},  {5, 10}, {6, 12}, {8, 16}, {10, 20}, {20, 40}};
  static constexpr int kIntervals[] = {350, 200, 250, 300, 400, 450, 500, 600, 700, 800};
  // "Auto" adapts to two thirds of the beat interval within the bounds: 100-300 follows 133 to
  // 400 BPM, 300-1000 follows 40 to 133 BPM.
  static constexpr int kBounds[][3] = {
      {100, 300, 200}, {150, 450, 250}, {200, 600, 300}, {250, 800, 400}, {300, 1000, 500}};
  std::vector<PanelSetting> grid;
  for (const auto& band : kBands) {
    for (int interval : kIntervals) {
      PanelSetting s = start;
      s.startKan = band[0];
      s.endKan = band[1];
      s.minBPM = std::to_string(interval);
      s.autoChecked = false;
      s.minBer = "100";
      s.maxBer = "300";
      s.stdBer = "200";
      grid.push_back(s);
    }
    for (const auto& bounds : kBounds) {
      PanelSetting s = start;
      s.startKan = band[0];
      s.endKan = band[1];
      s.minBPM = "350";
      s.autoChecked = true;
      s.minBer = std::to_string(bounds[0]);
      s.maxBer = std::to_string(bounds[1]);
      s.stdBer = std::to_string(bounds[2]);
      grid.push_back(s);
    }
  }
  return grid;
}

void FeedLevels(Simulation& simulation, const BandLevels& levels, const PanelSetting& setting) {
  simulation.Start();
  const int64_t buffers = levels.Buffers();
  for (int64_t n = 0; n < buffers; ++n) {
    simulation.FeedLevel(levels.Level(n, setting.startKan, setting.endKan));
  }
  simulation.Finish();
}

RunFigures RunSetting(const BandLevels& levels, const SimulationSettings& base,
                      const PanelSetting& setting) {
  Recorder recorder;
  SimulationSettings settings = base;
  settings.panel = setting;
  Simulation simulation(settings, &recorder);
  FeedLevels(simulation, levels, setting);

  RunFigures run;
  run.setting = setting;
  run.score = -20;
  Judge(run, recorder, simulation.Now());
  return run;
}

std::vector<RunFigures> SearchAll(const BandLevels& levels, const SimulationSettings& base,
                                  const std::vector<PanelSetting>& grid, int threads) {
  std::vector<RunFigures> runs(grid.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < grid.size(); i = next++)
      runs[i] = RunSetting(levels, base, grid[i]);
  };
  const int helpers =
      std::clamp(threads, 1, static_cast<int>(std::max<size_t>(grid.size(), 1))) - 1;
  std::vector<std::jthread> pool;
  pool.reserve(static_cast<size_t>(helpers));
  for (int i = 0; i < helpers; ++i) pool.emplace_back(work);
  work();
  return runs;
}

std::vector<size_t> Ranking(const std::vector<RunFigures>& runs) {
  std::vector<size_t> order(runs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return runs[a].score > runs[b].score; });
  return order;
}

TrackSearch SearchTrack(const BandLevels& levels, const SimulationSettings& base,
                        const std::vector<PanelSetting>& grid, int threads, size_t others) {
  TrackSearch search;
  search.runs = SearchAll(levels, base, grid, threads);
  const std::vector<size_t> order = Ranking(search.runs);
  if (order.empty()) return search;
  search.best = order.front();
  // Settings that differ only in the interval mostly show the same, so one per band.
  const auto bandOf = [&search](size_t i) {
    const PanelSetting& s = search.runs[i].setting;
    return std::pair{s.startKan, s.endKan};
  };
  for (size_t i = 1; i < order.size() && search.others.size() < others; ++i) {
    const auto band = bandOf(order[i]);
    const auto sameBand = [&](size_t o) { return bandOf(o) == band; };
    if (sameBand(search.best) ||
        std::any_of(search.others.begin(), search.others.end(), sameBand)) {
      continue;
    }
    search.others.push_back(order[i]);
  }
  return search;
}

bool WithinFourPercent(int shownBpm, double bpm) {
  return shownBpm > 0 && bpm > 0 && std::abs(shownBpm - bpm) <= 0.04 * bpm;
}

bool Locked(const RunFigures& run) {
  return run.medianBpm > 0 && run.steadiness >= 0.75;
}

bool LocksLike(const RunFigures& run, const RunFigures& best) {
  return best.medianBpm > 0 && WithinFourPercent(run.medianBpm, best.medianBpm) && Locked(run);
}

LockVerdict JudgeLock(const TrackSearch& search) {
  LockVerdict verdict;
  if (search.runs.empty()) return verdict;
  const RunFigures& best = search.runs[search.best];
  verdict.locked = Locked(best);
  const std::vector<size_t> order = Ranking(search.runs);
  const auto firstWhere = [&](auto&& wanted) -> std::optional<size_t> {
    for (size_t i : order) {
      if (wanted(search.runs[i])) return i;
    }
    return std::nullopt;
  };
  if (!verdict.locked) {
    verdict.steady = firstWhere([](const RunFigures& run) { return Locked(run); });
    for (const RunFigures& run : search.runs) {
      if (run.medianBpm == 0) continue;
      verdict.anyTempo = true;
      if (run.steadiness > verdict.steadiest) {
        verdict.steadiest = run.steadiness;
        verdict.steadiestBpm = run.medianBpm;
      }
    }
    return verdict;
  }
  const bool slow = best.medianBpm < kDanceLowBpm;
  if (slow || best.medianBpm > kDanceHighBpm) {
    const double other = slow ? 2.0 * best.medianBpm : best.medianBpm / 2.0;
    verdict.danceTempo = firstWhere([other](const RunFigures& run) {
      return Locked(run) && WithinFourPercent(run.medianBpm, other) &&
             run.medianBpm >= kDanceLowBpm && run.medianBpm <= kDanceHighBpm;
    });
  }
  return verdict;
}

ListChoice ChooseForList(const std::vector<std::vector<RunFigures>>& perTrack,
                         const std::vector<size_t>& best) {
  ListChoice choice;
  if (perTrack.empty()) return choice;
  const size_t settings = perTrack.front().size();
  double bestSum = 0;
  for (size_t s = 0; s < settings; ++s) {
    int locked = 0;
    double sum = 0;
    for (size_t track = 0; track < perTrack.size(); ++track) {
      const RunFigures& run = perTrack[track][s];
      if (LocksLike(run, perTrack[track][best[track]])) ++locked;
      sum += run.score;
    }
    if (s == 0 || locked > choice.locked || (locked == choice.locked && sum > bestSum)) {
      choice = {s, locked, {}};
      bestSum = sum;
    }
  }
  for (size_t track = 0; track < perTrack.size(); ++track) {
    if (LocksLike(perTrack[track][choice.index], perTrack[track][best[track]])) {
      choice.lockedTracks.push_back(track);
    }
  }
  return choice;
}

}  // namespace kolibri
