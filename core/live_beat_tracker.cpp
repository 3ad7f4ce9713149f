#include "core/live_beat_tracker.h"

namespace kolibri {

LiveBeatTracker::LiveBeatTracker(const BeatTrackerSettings& settings) : tracker_(settings) {}

void LiveBeatTracker::Feed(const uint8_t* buffer) {
  OnsetStrength::Value values[OnsetStrength::kValuesPerBuffer];
  onsets_.Feed(buffer, values);
  for (const auto& value : values) tracker_.Push(value.flux, value.bass, value.high);
  ++buffers_;
}

void LiveBeatTracker::Reset() {
  onsets_.Reset();
  tracker_.Reset();
  buffers_ = 0;
}

}  // namespace kolibri
