/*
 * Keeps a sliding row of clamped values and turns each into a pixel rectangle standing on the
 * chart's bottom margin.
 */
#include "tempo/trend_series.h"

#include <algorithm>
#include <cmath>

namespace kolibri {

void TrendSeries::Append(int32_t value) {
  std::copy(values_.begin() + 1, values_.end(), values_.begin());
  values_.back() = std::clamp(value, kMinVal, kMaxVal);
}

TrendSeries::Bar TrendSeries::BarAt(int k, int width, int height) const {
  const double step = (width - 2.0 * kMargin) / kDivisions;
  const double left = kMargin + k * step;
  const int inner = height - 2 * kMargin;
  const int bottom = height - kMargin;
  // With height 106, inner is 100 and a value of 1000 rises 50 pixels.
  const int rise = static_cast<int>(int64_t{values_[k]} * inner / kMaxVal);
  return {static_cast<int>(std::lround(left)), bottom - rise,
          static_cast<int>(std::lround(left + step)), bottom};
}

}  // namespace kolibri
