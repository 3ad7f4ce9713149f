#pragma once
// The tempo clock's decisions: when a clock check retunes and when a retune ticks at once.

#include <cstdint>
#include <optional>

namespace kolibri {

struct SyncClock {
  static constexpr uint8_t kRetuneAt = 10;

  // True when a clock check with refined average A retunes a clock with the given period
  // and confirmation count; false when it only confirms (raises SyncHold).
  static bool NeedsRetune(uint8_t SyncHold, uint32_t period, int32_t A);
  // True when more than three quarters of A have passed since the last tick (never ticked:
  // always).
  static bool TicksAtRetune(std::optional<int64_t> sinceLastTickMs, int32_t A);
};

}  // namespace kolibri
