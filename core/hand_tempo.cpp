#include "core/hand_tempo.h"

#include <algorithm>
#include <cmath>

#include "tempo/sync_clock.h"

namespace kolibri {

namespace {

constexpr std::string_view kNudgeNames[] = {"earlier", "later", "faster", "slower", "reset"};

uint32_t WholeMs(double ms) {
  return static_cast<uint32_t>(std::max<long long>(1, std::llround(ms)));
}

}  // namespace

std::optional<Nudge> NudgeNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kNudgeNames); ++i) {
    if (kNudgeNames[i] == name) return static_cast<Nudge>(i);
  }
  return std::nullopt;
}

std::string_view NudgeName(Nudge nudge) {
  return kNudgeNames[static_cast<size_t>(nudge)];
}

std::optional<TappedTempo> TapTempo::Tap(int64_t nowMs) {
  if (count_ > 0) {
    const int64_t gap = nowMs - taps_[static_cast<size_t>(count_ - 1)];
    if (gap >= 0 && gap < kBounceMs) return std::nullopt;
    if (gap < 0 || gap > kPauseMs) count_ = 0;
  }
  if (count_ == kMaxTaps) {
    std::copy(taps_.begin() + 1, taps_.end(), taps_.begin());
    --count_;
  }
  taps_[static_cast<size_t>(count_++)] = nowMs;
  if (count_ < kTapsForTempo) return std::nullopt;

  // The least-squares line through (i, tap i); times relative to the first tap.
  const double n = count_;
  const double meanIndex = (n - 1.0) / 2.0;
  double meanTime = 0.0;
  for (int i = 0; i < count_; ++i) meanTime += static_cast<double>(taps_[i] - taps_[0]);
  meanTime /= n;
  double covariance = 0.0;
  double variance = 0.0;
  for (int i = 0; i < count_; ++i) {
    const double dx = i - meanIndex;
    covariance += dx * (static_cast<double>(taps_[i] - taps_[0]) - meanTime);
    variance += dx * dx;
  }
  const double period = covariance / variance;
  if (period < kShortestPeriodMs || period > kLongestPeriodMs) return std::nullopt;
  const double beat = static_cast<double>(taps_[0]) + meanTime + period * (n - 1.0 - meanIndex);
  return TappedTempo{period, beat};
}

void StepCorrection::Apply(Nudge nudge, double trackerPeriodMs, double nowMs) {
  if (nudge == Nudge::Reset) {
    Reset();
    return;
  }
  if (!active_) {
    active_ = true;
    from_ = to_ = nowMs;
  }
  basePeriodMs_ = trackerPeriodMs;
  switch (nudge) {
    case Nudge::Earlier:
    case Nudge::Later: {
      const double shift = nudge == Nudge::Earlier ? -kNudgeShiftMs : kNudgeShiftMs;
      to_ += shift;
      shiftMs_ += shift;
      break;
    }
    case Nudge::Faster:
    case Nudge::Slower:
      // Pivots on now: the steps about now stay where they are.
      from_ = Unmap(nowMs);
      to_ = nowMs;
      factor_ *= nudge == Nudge::Faster ? 1.0 - kNudgePeriodShare : 1.0 + kNudgePeriodShare;
      break;
    case Nudge::Reset:
      break;
  }
}

void StepCorrection::Tapped(const TappedTempo& tempo, double nearestBeatMs,
                            double trackerPeriodMs) {
  active_ = true;
  from_ = nearestBeatMs;
  to_ = tempo.beatMs;
  factor_ = tempo.periodMs / trackerPeriodMs;
  shiftMs_ = to_ - from_;
  basePeriodMs_ = trackerPeriodMs;
}

void StepCorrection::Locked(double trackerPeriodMs) {
  if (active_ && std::abs(trackerPeriodMs / basePeriodMs_ - 1.0) > kRelockShare) Reset();
}

std::optional<ClockChange> NudgeClock(Nudge nudge, uint32_t periodMs, int64_t remainingMs,
                                      double& exactPeriodMs) {
  if (exactPeriodMs <= 0.0 || WholeMs(exactPeriodMs) != periodMs) exactPeriodMs = periodMs;
  ClockChange change;
  change.periodMs = periodMs;
  int64_t first = remainingMs;
  switch (nudge) {
    case Nudge::Earlier:
      first -= static_cast<int64_t>(kNudgeShiftMs);
      break;
    case Nudge::Later:
      first += static_cast<int64_t>(kNudgeShiftMs);
      break;
    case Nudge::Faster:
    case Nudge::Slower:
      exactPeriodMs *= nudge == Nudge::Faster ? 1.0 - kNudgePeriodShare : 1.0 + kNudgePeriodShare;
      change.periodMs = WholeMs(exactPeriodMs);
      // The next tick keeps its distance from the last one: the new period after it.
      first += static_cast<int64_t>(change.periodMs) - static_cast<int64_t>(periodMs);
      change.retune = change.periodMs != periodMs;
      break;
    case Nudge::Reset:
      return std::nullopt;
  }
  change.firstMs = static_cast<uint32_t>(std::clamp<int64_t>(first, 1, 4 * int64_t{periodMs} + 1));
  return change;
}

ClockChange TapClock(const TappedTempo& tempo, std::optional<int64_t> lastTickMs, int64_t nowMs,
                     double& exactPeriodMs) {
  exactPeriodMs = tempo.periodMs;
  ClockChange change;
  change.periodMs = WholeMs(tempo.periodMs);
  change.retune = true;
  std::optional<int64_t> sinceLastTick;
  if (lastTickMs) sinceLastTick = nowMs - *lastTickMs;
  change.tickNow = SyncClock::TicksAtRetune(sinceLastTick, static_cast<int32_t>(change.periodMs));
  const double next = tempo.beatMs + tempo.periodMs - static_cast<double>(nowMs);
  change.firstMs = WholeMs(std::max(1.0, next));
  return change;
}

}  // namespace kolibri
