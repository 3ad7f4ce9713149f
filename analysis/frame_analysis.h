#pragma once
// The first half of the per-buffer handler: downmix, spectrum, magnitudes, band level.

#include <array>
#include <cstdint>

#include "analysis/fourier.h"
#include "analysis/spectrum_picture.h"
#include "capture/capture_format.h"

namespace kolibri {

class FrameAnalysis {
 public:
  static constexpr int kBufferBytes = capture_format::kBufferBytes;
  static constexpr int kSpectrumHeight = 250;

  // Analyses one 512-byte buffer (exactly 512 bytes are read whatever size says) and returns
  // the band level, the mean magnitude of bins startKan..endKan. Fills picture with the bars
  // to draw. size div 2 is the transform's sample count.
  int32_t Analyse(const uint8_t* buffer, int32_t size, int32_t startKan, int32_t endKan,
                  SpectrumPicture& picture);

  // |re + i im| / 8000, to the nearest whole number, halves to even.
  static int32_t ScaledMagnitude(double re, double im);

  std::array<int32_t, 512> SampleRe{};
  std::array<int32_t, 512> SampleIm{};
  std::array<double, 512> SpectrumRe{};
  std::array<double, 512> SpectrumIm{};
  std::array<int32_t, 512> Magnitudes{};

 private:
  Rgb pen_ = kBlack;  // pen left by the previous buffer's last bar
  // Its memory is obtained here, for the transform of a whole buffer, not in the first buffer.
  Fourier::Transformer transform_{kBufferBytes / 2};
};

}  // namespace kolibri
