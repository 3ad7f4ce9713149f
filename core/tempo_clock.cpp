#include "core/tempo_clock.h"

#include "tempo/sync_clock.h"

namespace kolibri {

TempoClock::TempoClock(Timer& timer, const Clock& clock, Host& host)
    : timer_(timer), clock_(clock), host_(host) {}

void TempoClock::RetuneAtNextCheck() {
  syncHold_ = SyncClock::kRetuneAt;
}

int32_t TempoClock::PushInterval(int32_t interval) {
  // Every read of the average has its clock check, so none may be skipped.
  if (IntervalAverage() > 100) {
    const int32_t average = IntervalAverage();
    if (interval > 2 * average) interval = IntervalAverage();
  }
  intervals_.Store(interval);
  return interval;
}

int32_t TempoClock::IntervalAverage() {
  const IntervalFigures figures = intervals_.Compute();
  if (!figures.full) return 1;
  if (figures.inBand == 10) ClockCheck(figures.average);
  return figures.average;
}

void TempoClock::ClockCheck(int32_t A) {
  if (outsideBeats_) return;
  if (SyncClock::NeedsRetune(syncHold_, timer_.Interval(), A)) {
    Retune(A);
  } else {
    ++syncHold_;
  }
}

void TempoClock::Retune(int32_t A) {
  periodAfterTick_.reset();
  host_.ClockRetunes(A);
  timer_.SetEnabled(false);
  timer_.SetInterval(static_cast<uint32_t>(A));
  // A tick due soon comes now, on this beat; one that came recently is not repeated.
  std::optional<int64_t> sinceLastTick;
  if (lastSyncTick_) sinceLastTick = ElapsedMs(clock_, *lastSyncTick_);
  if (SyncClock::TicksAtRetune(sinceLastTick, A)) host_.ClockTicksNow();
  timer_.SetEnabled(true);
  syncHold_ = 1;
}

void TempoClock::TakeOutsideBeats(uint32_t period) {
  periodAfterTick_.reset();
  outsideBeats_ = true;
  timer_.SetEnabled(false);
  timer_.SetInterval(period);
}

void TempoClock::ReleaseOutsideBeats(bool restart) {
  outsideBeats_ = false;
  if (restart) Restart();
}

void TempoClock::Restart() {
  // The beat goes on with the last period until the detected beats retune it.
  timer_.SetEnabled(true);
  syncHold_ = SyncClock::kRetuneAt;
}

void TempoClock::SettleClockPeriod() {
  if (!periodAfterTick_) return;
  const uint32_t period = *periodAfterTick_;
  periodAfterTick_.reset();
  timer_.SetInterval(period);
}

void TempoClock::RestartClock(uint32_t firstMs, uint32_t periodMs) {
  timer_.SetEnabled(false);
  timer_.SetInterval(firstMs);
  timer_.SetEnabled(true);
  if (firstMs != periodMs) {
    periodAfterTick_ = periodMs;
  } else {
    periodAfterTick_.reset();
  }
}

void TempoClock::Tap(const TappedTempo& tempo) {
  const int64_t now = clock_.NowMs();
  const ClockChange change = TapClock(tempo, lastSyncTick_, now, exactPeriod_);
  host_.ClockRetunes(static_cast<int32_t>(change.periodMs));
  timer_.SetEnabled(false);
  timer_.SetInterval(change.periodMs);
  periodAfterTick_.reset();
  if (change.tickNow) host_.ClockTicksNow();
  RestartClock(change.firstMs, change.periodMs);
  // The detected beats retune the clock again only once ten of them agree.
  syncHold_ = 1;
}

bool TempoClock::Nudge(kolibri::Nudge nudge) {
  if (!timer_.Enabled()) return false;
  const uint32_t period = ClockPeriodMs();
  int64_t remaining = timer_.RemainingMs();
  if (remaining < 0) {
    // A timer that cannot tell: from the last tick.
    remaining = lastSyncTick_ ? *lastSyncTick_ + period - clock_.NowMs() : period;
  }
  const std::optional<ClockChange> change = NudgeClock(nudge, period, remaining, exactPeriod_);
  if (!change) return true;
  if (change->retune) host_.ClockRetunes(static_cast<int32_t>(change->periodMs));
  RestartClock(change->firstMs, change->periodMs);
  return true;
}

}  // namespace kolibri
