#include "analysis/frame_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "buffers.h"

namespace kolibri {
namespace {

using testing::Buffer;

struct Pair {
  uint8_t left, right;
  int32_t mono;
};

TEST(FrameAnalysis, DownmixAddsBothChannelsTimes128) {
  const Pair pairs[] = {{255, 255, 65280}, {0, 0, 0}, {128, 128, 32768}, {255, 0, 32640}};
  Buffer buffer = testing::Silence();
  for (int j = 0; j < 4; ++j) {
    buffer[2 * j] = pairs[j].left;
    buffer[2 * j + 1] = pairs[j].right;
  }
  FrameAnalysis frames;
  frames.SampleRe.fill(-1);
  frames.SampleIm.fill(-1);
  SpectrumPicture picture;
  frames.Analyse(buffer.data(), 512, 1, 7, picture);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(frames.SampleRe[j], pairs[j].mono);
  for (int j = 4; j < 256; ++j) EXPECT_EQ(frames.SampleRe[j], 32768);
  for (int j = 256; j < 512; ++j) EXPECT_EQ(frames.SampleRe[j], 0);
  for (int j = 0; j < 512; ++j) EXPECT_EQ(frames.SampleIm[j], 0);
}

TEST(FrameAnalysis, MagnitudesRoundHalvesToEven) {
  struct Case {
    double re, im;
    int32_t m;
  };
  const Case cases[] = {{4000, 0, 0}, {12000, 0, 2},  {20000, 0, 2},    {28000, 0, 4}, {4001, 0, 1},
                        {3999, 0, 0}, {0, -12000, 2}, {-3e6, 4e6, 625}, {0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(FrameAnalysis::ScaledMagnitude(c.re, c.im), c.m) << c.re << " " << c.im;
  }
}

TEST(FrameAnalysis, ConstantBufferHasNoBars) {
  for (uint8_t value : {0, 77, 128, 255}) {
    Buffer buffer;
    buffer.fill(value);
    FrameAnalysis frames;
    SpectrumPicture picture;
    EXPECT_EQ(frames.Analyse(buffer.data(), 512, 1, 7, picture), 0);
    for (int bin = 1; bin <= 127; ++bin) {
      EXPECT_EQ(frames.Magnitudes[bin], 0);
      EXPECT_EQ(picture.barHeight[bin], 0);
    }
  }
}

// The magnitudes agree with the defining sum, evaluated directly in long double.
TEST(FrameAnalysis, MagnitudesMatchADirectTransform) {
  uint32_t seed = 12345;
  Buffer buffer;
  for (uint8_t& byte : buffer) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(seed >> 24);
  }
  FrameAnalysis frames;
  SpectrumPicture picture;
  frames.Analyse(buffer.data(), 512, 1, 7, picture);
  for (int bin = 1; bin <= 127; ++bin) {
    std::complex<long double> sum = 0;
    for (int j = 0; j < 256; ++j) {
      const long double x = (buffer[2 * j] + buffer[2 * j + 1]) * 128.0L;
      const long double angle = 2.0L * std::numbers::pi_v<long double> * bin * j / 256.0L;
      sum += x * std::complex<long double>(std::cos(angle), std::sin(angle));
    }
    const long double exact = std::abs(sum) / 8000.0L;
    EXPECT_NEAR(static_cast<double>(frames.Magnitudes[bin]), static_cast<double>(exact), 0.5 + 1e-9)
        << "bin " << bin;
  }
}

TEST(FrameAnalysis, BandLevelIsTheTruncatedMeanOfTheBand) {
  struct Band {
    int32_t start, end;
  };
  const Band bands[] = {{1, 7}, {3, 3}, {1, 127}, {120, 127}, {127, 127}, {0, 1}, {120, 128}};
  Buffer buffer = testing::Tone(3, 90);
  for (int j = 0; j < 256; ++j) {
    buffer[2 * j] = static_cast<uint8_t>(buffer[2 * j] + (j * 7 % 13) - 6);
  }
  for (const Band& band : bands) {
    FrameAnalysis frames;
    SpectrumPicture picture;
    const int32_t level = frames.Analyse(buffer.data(), 512, band.start, band.end, picture);
    int32_t sum = 0;
    for (int bin = std::max(1, band.start); bin <= std::min(127, band.end); ++bin) {
      sum += frames.Magnitudes[bin];
    }
    EXPECT_EQ(level, sum / (band.end - band.start + 1)) << band.start << ".." << band.end;
    for (int bin = 1; bin <= 127; ++bin) {
      const bool inBand = band.start <= bin && bin <= band.end;
      EXPECT_EQ(picture.barColor[bin], inBand ? kRed : kBlack) << "bin " << bin;
      EXPECT_EQ(picture.barHeight[bin], frames.Magnitudes[bin] / 2);
    }
  }
}

TEST(FrameAnalysis, ToneLandsInItsBin) {
  // Mono amplitude 2 * 100 * 128 = 25600; bin 5 gets 25600 * 256 / 2 / 8000 = 409.6.
  const Buffer buffer = testing::Tone(5, 100);
  FrameAnalysis frames;
  SpectrumPicture picture;
  const int32_t single = frames.Analyse(buffer.data(), 512, 5, 5, picture);
  EXPECT_NEAR(single, 410, 2);
  EXPECT_EQ(single, frames.Magnitudes[5]);
  for (int bin = 1; bin <= 127; ++bin) {
    if (bin != 5) {
      EXPECT_LE(frames.Magnitudes[bin], 2) << "bin " << bin;
    }
  }
  EXPECT_NEAR(frames.Analyse(buffer.data(), 512, 1, 7, picture), single / 7, 2);
}

TEST(FrameAnalysis, OutlineIsThePenTheLastBufferLeft) {
  const Buffer buffer = testing::Tone(2, 60);
  FrameAnalysis frames;
  SpectrumPicture picture;
  frames.Analyse(buffer.data(), 512, 1, 127, picture);
  EXPECT_EQ(picture.outline, kBlack);  // nothing drawn before the first buffer
  frames.Analyse(buffer.data(), 512, 1, 7, picture);
  EXPECT_EQ(picture.outline, kRed);  // bin 127 was in the band
  frames.Analyse(buffer.data(), 512, 1, 7, picture);
  EXPECT_EQ(picture.outline, kBlack);
}

}  // namespace
}  // namespace kolibri
