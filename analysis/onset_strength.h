#pragma once
// How strongly new sound sets in, twice per capture buffer: the beat tracker's input.
//
// Each 512-byte buffer (256 stereo frames) gives two frames of 256 mono samples, one ending
// half-way through the buffer and one ending with it, so the values come every 128 frames
// (11.6 ms). A frame is windowed and transformed; its bins are summed into bands spaced
// evenly on a log scale of frequency, each band's magnitude is compressed by a logarithm, and
// the value is the sum of the bands' rises since the previous frame (spectral flux). Loudness
// mostly cancels in the differences of logarithms, so quiet and clipped recordings give
// similar values; silence gives exactly 0.
//
// Beside it comes the rise of the bass (bins 1 and 2, below 110 Hz) in plain magnitude,
// relative to its level over the last seconds: a kick drum's jump, which the logarithm would
// rank no higher than a soft bass note after a rest. And the rises of the bands above 1 kHz
// alone: hi-hats, the crack of a snare, the click of a kick, without the bass lines and chords
// that often come ahead of the beat.

#include <array>
#include <cstdint>

#include "analysis/fourier.h"
#include "capture/capture_format.h"

namespace kolibri {

class OnsetStrength {
 public:
  static constexpr int kBufferBytes = capture_format::kBufferBytes;
  static constexpr int kFrameSamples = 256;
  static constexpr int kHopFrames = 128;
  static constexpr int kValuesPerBuffer = 2;
  static constexpr int kBands = 15;
  static constexpr int kHighBand = 10;  // from bin 25, 1.08 kHz

  struct Value {
    double flux = 0.0;  // the bands' rises, summed
    double bass = 0.0;  // the bass's rise relative to its recent level
    double high = 0.0;  // the rises of the bands from kHighBand on, summed
  };

  OnsetStrength();

  // Reads exactly 512 bytes. values[0] belongs to the frame ending 128 frames into the buffer,
  // values[1] to the frame ending with it. Every value is finite and at least 0.
  void Feed(const uint8_t* buffer, Value values[kValuesPerBuffer]);
  // The rise of each band in the last buffer's two frames.
  const std::array<std::array<double, kBands>, kValuesPerBuffer>& BandRises() const {
    return rises_;
  }
  // Forgets the sound heard so far, as before the first buffer.
  void Reset();

  // First spectrum bin of each band, and 128 after the last band.
  static const std::array<int, kBands + 1>& BandEdges();

 private:
  // Fills the bands' compressed levels; returns the bass magnitude.
  double BandLevels(const double* re, const double* im, bool second, double* levels) const;

  // Its own transform: trackers on several threads share nothing. Its memory is obtained here.
  Fourier::Transformer transform_{kFrameSamples};
  std::array<double, kFrameSamples> window_{};
  std::array<double, kFrameSamples / 2> previousHalf_{};
  std::array<double, kBands> previousLevels_{};
  std::array<std::array<double, kBands>, kValuesPerBuffer> rises_{};
  double previousBass_ = 0.0;
  double olderBass_ = 0.0;
  double bassLevel_ = 0.0;
  std::array<double, kFrameSamples> inRe_{}, inIm_{}, outRe_{}, outIm_{};
};

}  // namespace kolibri
