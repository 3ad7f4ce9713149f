#include "analysis/input_level.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace kolibri {

InputLevel::InputLevel(int window) : window_(window > 0 ? window : 0) {
  recent_.resize(static_cast<size_t>(window_));
}

void InputLevel::Add(const uint8_t* buffer, int size) {
  int peak = 0;
  for (int i = 0; i < size; ++i) {
    const int distance = std::abs(int{buffer[i]} - 128);
    if (distance > peak) peak = distance;
  }
  if (window_ > 0) {
    uint8_t& slot = recent_[static_cast<size_t>(next_)];
    if (count_ == window_) {
      --histogram_[slot];
    } else {
      ++count_;
    }
    slot = static_cast<uint8_t>(peak);
    next_ = (next_ + 1) % window_;
  } else {
    ++count_;
  }
  ++histogram_[static_cast<size_t>(peak)];
}

int InputLevel::LoudPeak() const {
  // The highest peak that more than one buffer in twenty reaches or exceeds.
  int64_t above = 0;
  for (int peak = kFullScale; peak > 0; --peak) {
    above += histogram_[static_cast<size_t>(peak)];
    if (above * 20 > count_) return peak;
  }
  return 0;
}

double InputLevel::Dbfs(int peak) {
  if (peak <= 0) return -std::numeric_limits<double>::infinity();
  return 20 * std::log10(static_cast<double>(peak) / kFullScale);
}

double InputLevel::LoudPeakDbfs() const {
  return Dbfs(LoudPeak());
}

}  // namespace kolibri
