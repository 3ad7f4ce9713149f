#include "analysis/onset_strength.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kolibri {

namespace {

constexpr int kHalf = OnsetStrength::kFrameSamples / 2;
// A full-scale sine (amplitude 254 of the summed channels) under the Hann window: its bin's
// magnitude. Levels are relative to it.
constexpr double kFullScale = 254.0 * kHalf / 2;
// Where the logarithm bends: about the magnitude of the 8-bit quantisation noise in a bin,
// so that noise alone hardly rises and every step above it counts by its ratio.
constexpr double kCompression = 1000.0;
constexpr int kBassBins = 2;
// The bass level follows the magnitude over about 2 s (per frame of 11.6 ms).
constexpr double kBassDecay = 0.9942;
// Below this share of full scale the bass counts as silent, so rises in near-silence stay small.
constexpr double kBassFloor = 0.002;

}  // namespace

const std::array<int, OnsetStrength::kBands + 1>& OnsetStrength::BandEdges() {
  // 2^(7k/15) rounded, each band at least one bin wide: single bins in the bass, where the
  // kick and the bass line sit side by side, wider bands above.
  static constexpr std::array<int, kBands + 1> kEdges{1,  2,  3,  4,  5,  6,  7,  10,
                                                      13, 18, 25, 35, 49, 67, 93, 128};
  return kEdges;
}

OnsetStrength::OnsetStrength() {
  for (int i = 0; i < kFrameSamples; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / kFrameSamples);
  }
  Reset();
}

void OnsetStrength::Reset() {
  previousHalf_.fill(0.0);
  previousLevels_.fill(0.0);
  previousBass_ = 0.0;
  olderBass_ = 0.0;
  bassLevel_ = 0.0;
}

void OnsetStrength::Feed(const uint8_t* buffer, Value values[kValuesPerBuffer]) {
  // Two real frames in one complex transform: the frame ending half-way through the buffer as
  // the real part, the frame ending with it as the imaginary part.
  double samples[kFrameSamples];
  for (int i = 0; i < kFrameSamples; ++i) {
    samples[i] = static_cast<int>(buffer[2 * i]) + static_cast<int>(buffer[2 * i + 1]) - 256;
  }
  for (int i = 0; i < kHalf; ++i) {
    inRe_[i] = previousHalf_[i] * window_[i];
    inRe_[i + kHalf] = samples[i] * window_[i + kHalf];
  }
  for (int i = 0; i < kFrameSamples; ++i) inIm_[i] = samples[i] * window_[i];
  std::copy(samples + kHalf, samples + kFrameSamples, previousHalf_.begin());
  transform_.ComplexTransform(2 * std::numbers::pi, kFrameSamples, inRe_.data(), inIm_.data(),
                              outRe_.data(), outIm_.data());

  for (int frame = 0; frame < kValuesPerBuffer; ++frame) {
    double levels[kBands];
    const double bass = BandLevels(outRe_.data(), outIm_.data(), frame == 1, levels);
    bassLevel_ = kBassDecay * bassLevel_ + (1.0 - kBassDecay) * bass;
    // Against the frame before the previous one: a kick's bass builds up over two frames.
    values[frame].bass = std::max(0.0, bass - olderBass_) / (bassLevel_ + kBassFloor);
    olderBass_ = previousBass_;
    previousBass_ = bass;
    double flux = 0.0, high = 0.0;
    for (int b = 0; b < kBands; ++b) {
      rises_[frame][b] = std::max(0.0, levels[b] - previousLevels_[b]);
      flux += rises_[frame][b];
      if (b >= kHighBand) high += rises_[frame][b];
      previousLevels_[b] = levels[b];
    }
    values[frame].flux = flux;
    values[frame].high = high;
  }
}

double OnsetStrength::BandLevels(const double* re, const double* im, bool second,
                                 double* levels) const {
  // Z = A + iB of two real frames: A[k] = (Z[k] + conj Z[N-k]) / 2, B[k] = (Z[k] - conj Z[N-k]) /
  // 2i.
  const auto& edges = BandEdges();
  double bass = 0.0;
  for (int b = 0; b < kBands; ++b) {
    double power = 0.0;
    for (int k = edges[b]; k < edges[b + 1]; ++k) {
      const int m = kFrameSamples - k;
      const double x = second ? re[k] - re[m] : re[k] + re[m];
      const double y = second ? im[k] + im[m] : im[k] - im[m];
      power += x * x + y * y;
      if (k <= kBassBins) bass += std::sqrt(x * x + y * y) / 2.0;
    }
    const double magnitude = std::sqrt(power / (4.0 * (edges[b + 1] - edges[b]))) / kFullScale;
    levels[b] = std::log1p(kCompression * magnitude);
  }
  return bass / (kBassBins * kFullScale);
}

}  // namespace kolibri
