#pragma once
// The test track: 44.1 kHz 16-bit mono WAV with a decaying 60 Hz thump of 120 ms every 500 ms
// (120 BPM).

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>

namespace kolibri::probe {

// 44.1 kHz 16-bit mono: a decaying 60 Hz thump of 120 ms every 500 ms.
inline void WriteThumpTrack(const std::string& path, int seconds) {
  constexpr int kRate = 44100;
  const uint32_t frames = static_cast<uint32_t>(kRate * seconds);
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  const auto u16 = [&out](uint32_t v) {
    for (int i = 0; i < 2; ++i) out.put(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  out << "RIFF";
  u32(36 + frames * 2);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(frames * 2);
  for (uint32_t n = 0; n < frames; ++n) {
    const double phase = std::fmod(static_cast<double>(n) / kRate, 0.5);
    double v = 0;
    if (phase < 0.12)
      v = 0.9 * std::exp(-phase / 0.04) * std::sin(2 * std::numbers::pi * 60 * phase);
    u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))));
  }
}

}  // namespace kolibri::probe
