#pragma once
// Drum tracks made up for tests, in the capture format (stereo unsigned 8-bit, 11025 frames/s):
// kicks, hi-hats, clicks and noise placed at exact times, the same samples on every machine.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "capture/capture_format.h"

namespace kolibri::testing {

class Rhythm {
 public:
  static constexpr int kRate = kolibri::capture_format::kFrameRate;

  explicit Rhythm(double seconds) : samples_(static_cast<size_t>(seconds * kRate), 0.0) {}

  double Seconds() const { return static_cast<double>(samples_.size()) / kRate; }

  // A kick drum: a falling sine from 90 to 50 Hz that dies away in about 0.15 s.
  void Kick(double t, double gain = 1.0) {
    double phase = 0.0;
    for (int i = 0; i < kRate / 4; ++i) {
      const double s = static_cast<double>(i) / kRate;
      phase += 2 * std::numbers::pi * (50.0 + 40.0 * std::exp(-s / 0.03)) / kRate;
      Add(t, i, gain * 0.9 * std::exp(-s / 0.06) * std::sin(phase));
    }
  }
  // A kick whose low end swells for about 30 ms before it dies away, as many sampled kicks do:
  // a 55 Hz sine, strongest well after the kick begins.
  void SwellingKick(double t, double gain = 1.0) {
    for (int i = 0; i < kRate / 4; ++i) {
      const double s = static_cast<double>(i) / kRate;
      const double swell = (1.0 - std::exp(-s / 0.015)) * std::exp(-s / 0.08);
      Add(t, i, gain * 1.5 * swell * std::sin(2 * std::numbers::pi * 55.0 * s));
    }
  }
  // A closed hi-hat: a burst of bright noise of about 30 ms.
  void Hat(double t, double gain = 1.0) {
    double last = 0.0;
    for (int i = 0; i < kRate / 20; ++i) {
      const double noise = Noise();
      Add(t, i, gain * 0.4 * std::exp(-static_cast<double>(i) / kRate / 0.01) * (noise - last));
      last = noise;
    }
  }
  // A click: a few samples of full swing.
  void Click(double t, double gain = 1.0) {
    for (int i = 0; i < 8; ++i) Add(t, i, gain * (i % 2 == 0 ? 0.9 : -0.9));
  }
  // White noise over a span.
  void WhiteNoise(double from, double to, double gain) {
    for (auto i = static_cast<size_t>(from * kRate);
         i < std::min(samples_.size(), static_cast<size_t>(to * kRate)); ++i) {
      samples_[i] += gain * (2.0 * Noise() - 1.0);
    }
  }

  // The track in the capture format: both channels the same, `volume` times full swing,
  // clipped to the 8-bit range.
  std::vector<uint8_t> Capture(double volume = 1.0) const {
    std::vector<uint8_t> bytes(samples_.size() / 256 * 512);
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      const double x = std::clamp(128.0 + 127.0 * volume * samples_[i], 0.0, 255.0);
      bytes[2 * i] = bytes[2 * i + 1] = static_cast<uint8_t>(std::lround(x));
    }
    return bytes;
  }

 private:
  void Add(double t, int i, double value) {
    const auto at = static_cast<size_t>(std::llround(t * kRate)) + static_cast<size_t>(i);
    if (at < samples_.size()) samples_[at] += value;
  }
  // Repeatable noise in 0..1.
  double Noise() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<double>(state_) / 4294967296.0;
  }

  std::vector<double> samples_;
  uint32_t state_ = 2463534242u;
};

}  // namespace kolibri::testing
