#pragma once
// The beat gate: a buffer's band level against the trigger's threshold, the arming that lets a
// loud passage count once, and the time since the last beat that a candidate is measured by.
// Whether a candidate becomes a beat (the minimum interval, tracker mode) is the light organ's
// decision; the gate only keeps the time of the beats it is told of.

#include <cstdint>

#include "analysis/beat_trigger.h"
#include "core/interfaces.h"

namespace kolibri {

class BeatGate {
 public:
  explicit BeatGate(const Clock& clock) : clock_(clock) {}

  // The threshold for this buffer's level; the trigger follows the level with every call.
  int32_t Threshold(int32_t level) { return trigger_.Threshold(level); }
  // Whether the level is a beat candidate against threshold; arms and disarms the gate.
  bool Candidate(int32_t level, int32_t threshold) {
    return BeatTrigger::IsCandidate(level, threshold, armed_);
  }
  // Milliseconds since the last beat (capped, see ElapsedMs).
  int32_t SinceLastBeat() const { return ElapsedMs(clock_, lastBeat_); }
  // A candidate this long after the last beat is a beat when it keeps the minimum interval. A
  // rejected candidate leaves the last beat where it was: the next one is measured from there.
  static bool KeepsMinimum(int32_t elapsed, int32_t minInterval) { return elapsed >= minInterval; }
  // A beat happened now (at start-up: the first interval counts from here).
  void MarkBeat() { lastBeat_ = clock_.NowMs(); }

  bool Armed() const { return armed_; }
  int64_t LastBeat() const { return lastBeat_; }  // monotonic ms
  const BeatTrigger& Trigger() const { return trigger_; }

  // Set-up for tests: a gate as it would be after earlier buffers.
  void SetArmed(bool armed) { armed_ = armed; }
  void SetLastBeat(int64_t ms) { lastBeat_ = ms; }

 private:
  const Clock& clock_;
  BeatTrigger trigger_;
  bool armed_ = false;    // Armed
  int64_t lastBeat_ = 0;  // LastBeat
};

}  // namespace kolibri
