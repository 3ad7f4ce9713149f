#pragma once
// Capture buffers made up for tests: stereo unsigned 8-bit, 256 frames.

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace kolibri::testing {

using Buffer = std::array<uint8_t, 512>;

inline Buffer Silence() {
  Buffer buffer;
  buffer.fill(128);
  return buffer;
}

// A cosine on spectrum bin `bin` in both channels, `amplitude` steps away from the zero line.
inline Buffer Tone(int bin, double amplitude) {
  Buffer buffer;
  for (int j = 0; j < 256; ++j) {
    const double x = 128.0 + amplitude * std::cos(2.0 * std::numbers::pi * bin * j / 256.0);
    const auto byte = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, x))));
    buffer[2 * j] = byte;
    buffer[2 * j + 1] = byte;
  }
  return buffer;
}

}  // namespace kolibri::testing
