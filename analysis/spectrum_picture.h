#pragma once
// What the frame analysis hands to whoever draws the spectrum: one buffer's bars and colours.

#include <array>
#include <cstdint>

namespace kolibri {

// A colour as 0xRRGGBB.
using Rgb = uint32_t;
inline constexpr Rgb kWhite = 0xFFFFFF;
inline constexpr Rgb kRed = 0xFF0000;
inline constexpr Rgb kBlack = 0x000000;

// One buffer's spectrum as it is to be drawn on the spectrum surface (512 x 250).
struct SpectrumPicture {
  // Outline of the clearing rectangle: the pen left by the previous buffer.
  Rgb outline = kBlack;
  // Bar of bin k (1..127) at x = 4k, from the bottom edge up by barHeight[k] pixels
  // (magnitude div 2, not yet cut off at the top), in barColor[k].
  std::array<int32_t, 128> barHeight{};
  std::array<Rgb, 128> barColor{};
};

}  // namespace kolibri
