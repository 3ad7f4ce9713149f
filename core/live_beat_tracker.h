#pragma once
// The beat tracker as the light organ runs it: capture buffers in, a beat grid in stream time
// out. It joins the onset strength (analysis/) and the tracker (tempo/), which know nothing of
// each other.
//
// Stream time counts the sound fed so far: buffer n ends at (n + 1) x 256 / 11025 s. All
// memory is obtained by the constructor; Feed() obtains none, takes no lock and does no I/O.

#include <cstdint>

#include "analysis/onset_strength.h"
#include "capture/capture_format.h"
#include "tempo/beat_tracker.h"

namespace kolibri {

class LiveBeatTracker {
 public:
  static constexpr int kBufferBytes = OnsetStrength::kBufferBytes;
  static constexpr int kFramesPerBuffer = capture_format::kFramesPerBuffer;
  static constexpr int kFrameRate = capture_format::kFrameRate;

  explicit LiveBeatTracker(const BeatTrackerSettings& settings = {});

  // One 512-byte capture buffer (exactly 512 bytes are read).
  void Feed(const uint8_t* buffer);
  // Forgets all sound fed so far; stream time starts again at 0.
  void Reset();

  int64_t Buffers() const { return buffers_; }
  // The end of the sound fed so far, in stream milliseconds.
  double StreamMs() const {
    return static_cast<double>(buffers_) * kFramesPerBuffer * 1000.0 / kFrameRate;
  }

  bool Locked() const { return tracker_.Locked(); }
  bool Hearing() const { return tracker_.Hearing(); }
  double Bpm() const { return tracker_.Bpm(); }
  double PeriodMs() const { return tracker_.PeriodSeconds() * 1000.0; }
  int Confidence() const { return tracker_.Confidence(); }
  // The first beat of the grid at or after stream time ms; only meaningful while Locked().
  double NextBeatAfterMs(double ms) const { return tracker_.NextBeatAfter(ms / 1000.0) * 1000.0; }

  const BeatTracker& Tracker() const { return tracker_; }

 private:
  OnsetStrength onsets_;
  BeatTracker tracker_;
  int64_t buffers_ = 0;
};

}  // namespace kolibri
