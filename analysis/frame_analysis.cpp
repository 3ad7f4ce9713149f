#include "analysis/frame_analysis.h"

#include <cmath>

namespace kolibri {

int32_t FrameAnalysis::ScaledMagnitude(double re, double im) {
  // The default rounding mode rounds halves to even.
  return static_cast<int32_t>(std::nearbyint(std::sqrt(re * re + im * im) / 8000.0));
}

int32_t FrameAnalysis::Analyse(const uint8_t* buffer, int32_t size, int32_t startKan,
                               int32_t endKan, SpectrumPicture& picture) {
  SampleRe.fill(0);
  SampleIm.fill(0);
  // Both channels added and scaled by 128: 0..65280, silence at 32768. The offset lands in
  // bin 0, which nothing uses.
  for (int i = 0; i < kBufferBytes; i += 2) {
    SampleRe[i / 2] = (int32_t{buffer[i]} + int32_t{buffer[i + 1]}) * 128;
  }

  // The clearing rectangle is outlined with the pen the previous buffer's last bar left.
  picture.outline = pen_;

  transform_.FFT(static_cast<uint16_t>(size / 2), SampleRe.data(), SampleIm.data(),
                 SpectrumRe.data(), SpectrumIm.data());

  int32_t bandSum = 0;
  for (int bin = 1; bin <= 127; ++bin) {
    const int32_t m = ScaledMagnitude(SpectrumRe[bin], SpectrumIm[bin]);
    Magnitudes[bin] = m;
    if (startKan <= bin && bin <= endKan) {
      bandSum += m;
      pen_ = kRed;
    } else {
      pen_ = kBlack;
    }
    picture.barHeight[bin] = m / 2;
    picture.barColor[bin] = pen_;
  }

  // The panel keeps startKan <= endKan, so the divisor is at least 1.
  return bandSum / (endKan - startKan + 1);
}

}  // namespace kolibri
