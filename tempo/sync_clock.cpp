#include "tempo/sync_clock.h"

#include "tempo/interval_statistics.h"

namespace kolibri {

bool SyncClock::NeedsRetune(uint8_t SyncHold, uint32_t period, int32_t A) {
  if (SyncHold == kRetuneAt) return true;
  // Both bounds count as in tolerance here.
  const Tolerance bounds = ToleranceOf(static_cast<uint32_t>(A));
  return period < bounds.lower || period > bounds.upper;
}

bool SyncClock::TicksAtRetune(std::optional<int64_t> sinceLastTickMs, int32_t A) {
  if (!sinceLastTickMs) return true;
  // elapsed > 0.75 A, exactly.
  return *sinceLastTickMs * 4 > int64_t{A} * 3;
}

}  // namespace kolibri
