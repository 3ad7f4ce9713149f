#pragma once
// Where the sound fed to the beat tracker sits on the program's clock: for a time in the
// stream (the sound fed so far), the clock time at which that sound played.

#include <array>

namespace kolibri {

// The buffers' arrival, corrected by what the capture knows of its delay:
//  - each buffer gives (handling time - stream time of its end - the capture's hidden delay);
//    the hidden delay is the part of the capture's delay that the buffers' earliest arrival
//    does not show (AudioInput::HiddenDelayMs), clamped to 0..kMaxHiddenDelayMs;
//  - the offset is the smallest of these over the current and the previous block of
//    kArrivalBlock buffers (3 to 6 s), so that buffers handled late do not push the steps late;
//  - when kJumpRun buffers in a row all lie more than kJumpMs above it, the stream has moved on
//    the clock (a gap in the capture, buffers dropped while the window was held up): the offset
//    starts again from those buffers instead of waiting for the blocks to pass.
class StreamClock {
 public:
  static constexpr int kArrivalBlock = 128;
  static constexpr int kJumpRun = 8;
  static constexpr double kJumpMs = 15.0;
  static constexpr double kMaxHiddenDelayMs = 100.0;

  // A buffer whose sound ends at streamMs (stream time) is handled at nowMs (clock time).
  void Note(double streamMs, double nowMs, double hiddenDelayMs);
  // Forgets everything: the stream starts again.
  void Reset();

  // Clock time = stream time + OffsetMs(); meaningful once a buffer was noted.
  double OffsetMs() const;

 private:
  double offsetNow_ = 0.0;
  double offsetPrevious_ = 0.0;
  int count_ = 0;
  std::array<double, kJumpRun> run_{};
  int runLength_ = 0;
};

}  // namespace kolibri
