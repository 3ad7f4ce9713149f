#include "core/stream_clock.h"

#include <algorithm>
#include <cmath>

namespace kolibri {

void StreamClock::Note(double streamMs, double nowMs, double hiddenDelayMs) {
  // NaN and absurd figures count as nothing known.
  const double hidden = hiddenDelayMs > 0.0 ? std::min(hiddenDelayMs, kMaxHiddenDelayMs) : 0.0;
  const double offset = nowMs - streamMs - hidden;
  if (count_ == 0) {
    offsetNow_ = offsetPrevious_ = offset;
    ++count_;
    return;
  }
  if (offset > OffsetMs() + kJumpMs) {
    run_[static_cast<size_t>(runLength_++)] = offset;
    if (runLength_ == kJumpRun) {
      runLength_ = 0;
      offsetNow_ = offsetPrevious_ = *std::min_element(run_.begin(), run_.end());
      count_ = 1;
      return;
    }
  } else {
    runLength_ = 0;
  }
  if (count_ % kArrivalBlock == 0) {
    offsetPrevious_ = offsetNow_;
    offsetNow_ = offset;
  } else {
    offsetNow_ = std::min(offsetNow_, offset);
  }
  ++count_;
}

void StreamClock::Reset() {
  *this = StreamClock{};
}

double StreamClock::OffsetMs() const {
  return std::min(offsetNow_, offsetPrevious_);
}

}  // namespace kolibri
