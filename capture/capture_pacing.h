#pragma once
// When the capture thread needs to listen to the server. Plain values in and out, so that the
// rule can be checked without a server.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kolibri {

// A server hands the sound over in blocks of its own, often several per captured buffer, and
// each one wakes the capture thread although only the last of them completes the buffer. Once
// a buffer is taken, the bytes the next one still needs cannot all be there before their
// playing time has passed: until a margin before that, nothing need be read, and what came
// meanwhile is read in one go. Listening again a margin early keeps the moment a buffer is
// handed on where it was.
//
// The time is reckoned from when the sound arrived, held to the earliest arrivals seen (a late
// delivery does not push it later by more than a little per buffer), and a stream that runs
// ahead of its time (a burst after a stall, a source fed faster than it plays) is not held
// back at all.
class CapturePacing {
 public:
  using Clock = std::chrono::steady_clock;

  // bytesPerSecond: the stream's rate; margin: how long before the earliest moment the next
  // buffer can be complete the stream is listened to again.
  CapturePacing(uint32_t bytesPerSecond, Clock::duration margin);

  // The stream holds `readable` bytes now; called at each arrival. The growth is taken as the
  // size of the server's blocks.
  void Arrived(size_t readable);

  // Everything the stream held, `taken` bytes, was taken at `now`, and the next buffer needs
  // `needed` more. Returns until when the stream need not be listened to; nothing where a
  // hold would not save a wake-up (fewer than two blocks would arrive in it), or the stream
  // does not keep time.
  std::optional<Clock::time_point> Taken(size_t taken, size_t needed, Clock::time_point now);

  // A new stream: nothing is known about its blocks and times.
  void Reset();

  size_t BlockBytes() const { return blockBytes_; }

 private:
  Clock::duration Span(size_t bytes) const;

  uint32_t bytesPerSecond_;
  Clock::duration margin_;
  size_t seen_ = 0;
  size_t blockBytes_ = 0;
  std::optional<Clock::time_point> arrived_;  // when the newest byte taken arrived, at the earliest
};

}  // namespace kolibri
