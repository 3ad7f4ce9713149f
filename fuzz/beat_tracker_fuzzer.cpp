// The beat tracker and tracker mode over arbitrary sound: the input's bytes, cut into 512-byte
// capture buffers and played a number of times over (so that a grid can form), go through the
// onset strength and the tracker directly and through the light organ in tracker mode with its
// step timer. Aborts on an onset value that is negative or not finite, a tempo, confidence or
// predicted beat out of bounds, two steps closer than half a period, or the clock's own timer
// running in tracker mode.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "analysis/onset_strength.h"
#include "core/light_organ.h"
#include "core/live_beat_tracker.h"
#include "fakes.h"

namespace {

using namespace kolibri;
using namespace kolibri::testing;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void CheckTracker(const LiveBeatTracker& tracker) {
  const BeatTrackerSettings& settings = tracker.Tracker().Settings();
  if (tracker.Confidence() < 0 || tracker.Confidence() > 10) Broken("confidence out of 0..10");
  if (tracker.Hearing() && !tracker.Locked()) Broken("hearing without a grid");
  if (!tracker.Locked()) return;
  const double bpm = tracker.Bpm();
  if (!std::isfinite(bpm) || bpm < settings.minBpm / 1.05 || bpm > settings.maxBpm * 1.05) {
    Broken("tempo out of range");
  }
  const double now = tracker.StreamMs();
  const double next = tracker.NextBeatAfterMs(now);
  if (!std::isfinite(next) || next < now - 0.001 || next > now + tracker.PeriodMs() + 0.001) {
    Broken("next beat not within a period");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const int repeats = input.ConsumeIntegralInRange(1, 40);
  const int32_t lead = input.ConsumeIntegralInRange(-50, 200);
  const int lateEvery = input.ConsumeIntegralInRange(0, 7);
  std::vector<uint8_t> sound = input.ConsumeRemainingBytes<uint8_t>();
  if (sound.empty()) return 0;
  sound.resize((sound.size() + 511) / 512 * 512, 128);
  // At most about three minutes of sound per input.
  const size_t buffers = std::min<size_t>(sound.size() / 512 * static_cast<size_t>(repeats), 8000);

  OnsetStrength onsets;
  LiveBeatTracker tracker;
  Rig rig;
  FakeStepTimer steps;
  rig.organ.SetStepTimer(&steps);
  rig.organ.SetLeadMs(lead);
  rig.organ.SetTrackerMode(true);
  std::optional<int64_t> lastStep;

  for (size_t n = 0; n < buffers; ++n) {
    const uint8_t* buffer = sound.data() + (n * 512) % sound.size();
    OnsetStrength::Value values[OnsetStrength::kValuesPerBuffer];
    onsets.Feed(buffer, values);
    for (const auto& value : values) {
      for (const double x : {value.flux, value.bass, value.high}) {
        if (!(x >= 0.0) || !std::isfinite(x)) Broken("onset value negative or not finite");
      }
      if (value.high > value.flux) Broken("high bands rising more than all bands");
    }
    tracker.Feed(buffer);
    CheckTracker(tracker);

    const int64_t t = 1'000'000 + kolibri::capture_format::BufferEndMs(static_cast<int64_t>(n));
    while (steps.armed && steps.due <= t) {
      rig.clock.now = std::max(rig.clock.now, steps.due);
      steps.armed = false;
      const double period = rig.organ.Tracker()->PeriodMs();
      if (lastStep && 2.0 * static_cast<double>(rig.clock.now - *lastStep) < period - 2.0) {
        Broken("two steps within half a period");
      }
      lastStep = rig.clock.now;
      rig.organ.TrackerStep();
    }
    rig.clock.now = t + (lateEvery > 0 && n % static_cast<size_t>(lateEvery) == 0 ? 30 : 0);
    int32_t bytes = 512;
    rig.organ.AudioinBufferFilled(buffer, bytes);
    if (rig.timer.enabled) Broken("the clock's own timer runs in tracker mode");
  }
  rig.organ.SetTrackerMode(false);
  if (steps.armed) Broken("step timer armed after tracker mode ended");
  return 0;
}
