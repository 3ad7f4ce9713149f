#pragma once
// The running threshold of the band level and the Armed hysteresis.

#include <array>
#include <cstdint>

namespace kolibri {

class BeatTrigger {
 public:
  static constexpr int32_t kThresholdFloor = 20;

  void PushLevel(int32_t level);
  // Unsigned 32-bit sum of the 50 levels, divided by 50 with truncation.
  int32_t LevelAverage() const;
  // Pushes the level and returns the threshold it is compared with (never below the floor).
  int32_t Threshold(int32_t level);
  // The hysteresis: a level at or below the threshold arms; the first level above it while
  // armed disarms and is a candidate (true).
  static bool IsCandidate(int32_t level, int32_t threshold, bool& Armed);

  std::array<int32_t, 50> LevelHistory{};
};

}  // namespace kolibri
