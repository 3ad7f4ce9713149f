// The beat tracker's cost per capture buffer (goal: at most 10 us), its parts, and the whole
// per-buffer handler with tracker mode off and on, against the 23.2 ms between two buffers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "analysis/onset_strength.h"
#include "core/light_organ.h"
#include "core/live_beat_tracker.h"
#include "tests/unit/fakes.h"
#include "tests/unit/rhythm.h"

namespace {

using namespace kolibri;

// Other work on the machine only ever adds time: the fastest repetition is the steadiest.
double Fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// 30 s of kick and off-beat hi-hat at 126 BPM: the tracker locks and follows as it would live.
const std::vector<uint8_t>& Music() {
  static const std::vector<uint8_t> bytes = [] {
    testing::Rhythm rhythm(30);
    for (double t = 0.2; t < 30; t += 60.0 / 126) {
      rhythm.Kick(t);
      rhythm.Hat(t + 30.0 / 126, 0.7);
    }
    return rhythm.Capture(0.7);
  }();
  return bytes;
}

void BM_OnsetStrength(benchmark::State& state) {
  const auto& music = Music();
  OnsetStrength onsets;
  OnsetStrength::Value values[OnsetStrength::kValuesPerBuffer];
  size_t at = 0;
  for (auto _ : state) {
    onsets.Feed(music.data() + at, values);
    benchmark::DoNotOptimize(values);
    at = at + 1024 > music.size() ? 0 : at + 512;
  }
}
BENCHMARK(BM_OnsetStrength)->ComputeStatistics("min", Fastest);

void BM_TrackerPerBuffer(benchmark::State& state) {
  const auto& music = Music();
  LiveBeatTracker tracker;
  // Locked before timing starts.
  for (size_t at = 0; at + 512 <= music.size(); at += 512) tracker.Feed(music.data() + at);
  size_t at = 0;
  for (auto _ : state) {
    tracker.Feed(music.data() + at);
    benchmark::DoNotOptimize(tracker.NextBeatAfterMs(tracker.StreamMs()));
    at = at + 1024 > music.size() ? 0 : at + 512;
  }
  state.counters["locked"] = tracker.Locked() ? 1 : 0;
}
BENCHMARK(BM_TrackerPerBuffer)->ComputeStatistics("min", Fastest);

// The light organ's handler for one buffer, tracker mode off (arg 0) and on (arg 1).
void BM_HandlerPerBuffer(benchmark::State& state) {
  const auto& music = Music();
  testing::Rig rig;
  testing::FakeStepTimer steps;
  rig.organ.SetStepTimer(&steps);
  rig.organ.SetTrackerMode(state.range(0) != 0);
  size_t at = 0;
  for (auto _ : state) {
    rig.clock.now += 23;
    int32_t size = 512;
    rig.organ.AudioinBufferFilled(music.data() + at, size);
    if (steps.armed && steps.due <= rig.clock.now) {
      steps.armed = false;
      rig.organ.TrackerStep();
    }
    at = at + 1024 > music.size() ? 0 : at + 512;
  }
}
BENCHMARK(BM_HandlerPerBuffer)->Arg(0)->Arg(1)->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
