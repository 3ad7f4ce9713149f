/*
 * Averages a sliding window of the last 50 levels into a threshold and reports at most one
 * candidate per rise above it, with the caller keeping the armed flag between calls.
 */
#include "analysis/beat_trigger.h"

#include <algorithm>

namespace kolibri {

void BeatTrigger::PushLevel(int32_t level) {
  std::copy(LevelHistory.begin() + 1, LevelHistory.end(), LevelHistory.begin());
  LevelHistory.back() = level;
}

int32_t BeatTrigger::LevelAverage() const {
  uint32_t sum = 0;
  for (int32_t level : LevelHistory) sum += static_cast<uint32_t>(level);
  return static_cast<int32_t>(sum / 50u);
}

int32_t BeatTrigger::Threshold(int32_t level) {
  // Pushing first makes the new level count in its own average: 5000 after 49 zeros gives 100.
  PushLevel(level);
  return std::max(LevelAverage(), kThresholdFloor);
}

bool BeatTrigger::IsCandidate(int32_t level, int32_t threshold, bool& Armed) {
  if (threshold >= level) {
    Armed = true;
    return false;
  }
  if (!Armed) return false;
  Armed = false;
  return true;
}

}  // namespace kolibri
