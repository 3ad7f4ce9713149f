#pragma once
// What the trend chart holds and where it draws its bars.

#include <array>
#include <cstdint>

namespace kolibri {

class TrendSeries {
 public:
  static constexpr int kDivisions = 10;
  static constexpr int32_t kMinVal = 0;
  static constexpr int32_t kMaxVal = 2000;
  static constexpr int kMargin = 3;

  // Shifts the values left, clamps value into MinVal..MaxVal and stores it on the right.
  void Append(int32_t value);
  const std::array<int32_t, kDivisions>& Values() const { return values_; }

  struct Bar {
    int left, top, right, bottom;  // right and bottom exclusive
  };
  // Bar k (0 = oldest, left) of a chart width x height pixels.
  Bar BarAt(int k, int width, int height) const;

 private:
  std::array<int32_t, kDivisions> values_{};
};

}  // namespace kolibri
