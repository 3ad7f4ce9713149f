#include "capture/capture_pacing.h"

#include <algorithm>

namespace kolibri {

namespace {

// How much later the reckoned time may move per buffer when sound keeps arriving later than
// reckoned: enough to follow a server whose clock runs a little slow, too little for one late
// delivery to matter.
constexpr auto kCreep = std::chrono::microseconds(500);
// Sound this much later than reckoned is a break in the stream (a pause, a lost stretch), not
// a late delivery: the time is reckoned afresh from it.
constexpr auto kBreak = std::chrono::milliseconds(50);

}  // namespace

CapturePacing::CapturePacing(uint32_t bytesPerSecond, Clock::duration margin)
    : bytesPerSecond_(bytesPerSecond), margin_(margin) {}

void CapturePacing::Arrived(size_t readable) {
  if (readable > seen_) blockBytes_ = readable - seen_;
  seen_ = readable;
}

std::optional<CapturePacing::Clock::time_point> CapturePacing::Taken(size_t taken, size_t needed,
                                                                     Clock::time_point now) {
  seen_ = 0;
  bool keepsTime = false;
  if (arrived_) {
    const Clock::time_point expected = *arrived_ + Span(taken);
    keepsTime = now + margin_ >= expected && now <= expected + kBreak;
    arrived_ = keepsTime ? std::min(now, expected + kCreep) : now;
  } else {
    arrived_ = now;
  }
  if (!keepsTime || blockBytes_ == 0) return std::nullopt;
  const Clock::duration quiet = Span(needed) - margin_;
  if (quiet < 2 * Span(blockBytes_)) return std::nullopt;
  return *arrived_ + quiet;
}

void CapturePacing::Reset() {
  seen_ = 0;
  blockBytes_ = 0;
  arrived_.reset();
}

CapturePacing::Clock::duration CapturePacing::Span(size_t bytes) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
      static_cast<int64_t>(bytes) * 1'000'000'000 / static_cast<int64_t>(bytesPerSecond_)));
}

}  // namespace kolibri
