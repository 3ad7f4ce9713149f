#pragma once
// Milliseconds of CLOCK_MONOTONIC, which the test programs print so that the stamps of
// several processes can be compared.

#include <ctime>

namespace kolibri::probe {

inline double MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace kolibri::probe
