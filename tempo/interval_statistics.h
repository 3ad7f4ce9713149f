#pragma once
// The last ten beat intervals and the figures drawn from them.

#include <array>
#include <cstdint>

namespace kolibri {

// round(0.8 a) and round(1.2 a), exactly (for whole a the products never fall on .5).
struct Tolerance {
  uint32_t lower;
  uint32_t upper;
};
Tolerance ToleranceOf(uint32_t a);

struct IntervalFigures {
  bool full = false;      // all ten entries greater than 0
  int32_t inBand = 0;     // n: entries strictly inside the tolerance band of the plain average
  int32_t average = 1;    // the refined average A (1 while not full)
};

class IntervalStatistics {
 public:
  IntervalFigures Compute() const;
  // Drops the oldest entry and stores interval as the newest.
  void Store(int32_t interval);

  std::array<int32_t, 10> IntervalHistory{};
};

}  // namespace kolibri
