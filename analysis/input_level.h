#pragma once
// How loud the sound input is, to tell the user when it is too quiet to find beats: Kolibri
// has no gain control, and the beat trigger's threshold never falls below a fixed floor, so a
// quiet input shows no beat at all.
//
// The measure is the input's loud level: each buffer's peak, the largest |x - 128| of its 512
// bytes (0 to 128), and of these the level that one buffer in twenty reaches or exceeds (the
// 95th percentile), so that a click does not count and the quiet parts of music do not pull
// it down. In dBFS it is 20 log10(peak / 128). It is taken over the last `window` buffers, or
// over all of them.

#include <array>
#include <cstdint>
#include <vector>

#include "capture/capture_format.h"

namespace kolibri {

class InputLevel {
 public:
  // Below this loud peak (in steps of |x - 128|) the beat trigger finds (almost) no beats:
  // see input_level.md for the measurements behind it.
  static constexpr int kQuietPeak = 16;  // -18 dBFS
  // From about here on most music locks under some setting (-12 dBFS).
  static constexpr int kSteadyPeak = 32;
  static constexpr int kFullScale = 128;

  // window: the buffers the level is taken over, 0 for all since the start. The memory it
  // needs is obtained here, none per buffer.
  explicit InputLevel(int window = 0);

  // The next buffer of the capture format (unsigned 8-bit, 128 is silence).
  void Add(const uint8_t* buffer, int size);

  // Buffers the level is taken over now.
  int64_t Buffers() const { return count_; }
  // True once the window is full (with no window: once any buffer came).
  bool Full() const { return window_ > 0 ? count_ == window_ : count_ > 0; }
  // The loud peak, 0 to 128; 0 for no buffer, digital silence or sound in fewer than one buffer
  // in twenty.
  int LoudPeak() const;
  // The loud peak in dBFS; -infinity for digital silence.
  double LoudPeakDbfs() const;
  static double Dbfs(int peak);
  // Sound, but too quiet for beats.
  bool TooQuiet() const {
    const int peak = LoudPeak();
    return Full() && peak > 0 && peak < kQuietPeak;
  }
  // Digital silence throughout.
  bool Silent() const { return Full() && histogram_[0] == count_; }
  // Too quiet, and fewer beats came over the same buffers than one every two seconds: far too
  // few for any tempo. (A band of one low bin still finds the beats of a bare kick drum well
  // below the quiet level, so the level alone does not say that beats were missed.)
  bool TooQuietForBeats(int64_t beats) const {
    return TooQuiet() &&
           beats * 2 * capture_format::kFrameRate < count_ * capture_format::kFramesPerBuffer;
  }

 private:
  int window_;
  std::vector<uint8_t> recent_;  // the window's peaks, as a ring
  int64_t next_ = 0;
  int64_t count_ = 0;
  std::array<int64_t, kFullScale + 1> histogram_{};
};

}  // namespace kolibri
