/*
 * Averages the last ten beat intervals twice, the second time over only those strictly within
 * about 20 percent of the first average.
 */
#include "tempo/interval_statistics.h"

#include <algorithm>

namespace kolibri {

Tolerance ToleranceOf(uint32_t a) {
  // round(4a/5) and round(6a/5) in integers; the fractions are fifths, never a half.
  const uint64_t wide = a;
  return {static_cast<uint32_t>((4 * wide + 2) / 5), static_cast<uint32_t>((6 * wide + 2) / 5)};
}

IntervalFigures IntervalStatistics::Compute() const {
  uint32_t sum = 0;
  int positive = 0;
  for (int32_t entry : IntervalHistory) {
    sum += static_cast<uint32_t>(entry);
    if (entry > 0) ++positive;
  }
  IntervalFigures figures;
  // History starts zero-filled and zeros are not positive, so the default figures stand until ten
  // positive intervals are held.
  if (positive < 10) return figures;
  figures.full = true;

  const uint32_t a = sum / 10;
  const Tolerance band = ToleranceOf(a);
  uint32_t refinedSum = 0;
  uint32_t n = 0;
  for (int32_t entry : IntervalHistory) {
    const auto value = static_cast<uint32_t>(entry);
    if (value > band.lower && value < band.upper) {
      refinedSum += value;
      ++n;
    }
  }
  figures.inBand = static_cast<int32_t>(n);
  // Five 100s and five 1000s give a = 550 and a band of 440 to 660 that holds none, so a itself
  // stands.
  figures.average = static_cast<int32_t>(n > 0 ? refinedSum / n : a);
  return figures;
}

void IntervalStatistics::Store(int32_t interval) {
  std::copy(IntervalHistory.begin() + 1, IntervalHistory.end(), IntervalHistory.begin());
  IntervalHistory.back() = interval;
}

}  // namespace kolibri
