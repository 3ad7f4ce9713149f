#include "core/tracker_steps.h"

#include <algorithm>
#include <cmath>

namespace kolibri {

namespace {

// A retune is announced when the tracker's period moved by more than this share.
constexpr double kRetuneShare = 0.02;
// A beat predicted this much of a period before now is still stepped, late.
constexpr double kLateShare = 0.2;
// No step comes closer than this much of a period after the last one.
constexpr double kStepGapShare = 0.5;

}  // namespace

TrackerSteps::TrackerSteps(const Clock& clock, const AudioInput& audio)
    : clock_(clock), audio_(audio) {}

void TrackerSteps::SwitchOn(bool clockRan) {
  if (tracker_ && tracker_->Tracker().Settings() == settings_) {
    tracker_->Reset();
  } else {
    tracker_ = std::make_unique<LiveBeatTracker>(settings_);
  }
  clockRanBefore_ = clockRan;
  correction_.Reset();
  on_ = true;
  streamClock_.Reset();
  lastStep_.reset();
  lastHeardBeat_.reset();
  announcedPeriod_ = 0.0;
  announceLock_ = true;
}

bool TrackerSteps::SwitchOff() {
  on_ = false;
  timer_->Stop();
  return clockRanBefore_ || announcedPeriod_ > 0.0;
}

void TrackerSteps::Feed(const uint8_t* buffer) {
  tracker_->Feed(buffer);
  streamClock_.Note(tracker_->StreamMs(), static_cast<double>(clock_.NowMs()),
                    audio_.HiddenDelayMs());
  Schedule();
}

void TrackerSteps::BeginStep() {
  if (announceLock_ || std::abs(PeriodMs() / announcedPeriod_ - 1.0) > kRetuneShare) {
    correction_.Locked(tracker_->PeriodMs());
  }
}

std::optional<int32_t> TrackerSteps::TakeAnnouncement() {
  const double period = PeriodMs();
  if (!announceLock_ && !(std::abs(period / announcedPeriod_ - 1.0) > kRetuneShare)) {
    return std::nullopt;
  }
  announceLock_ = false;
  announcedPeriod_ = period;
  return static_cast<int32_t>(std::lround(period));
}

void TrackerSteps::StepDone() {
  lastStep_ = clock_.NowMs();
  Schedule();
}

void TrackerSteps::Schedule() {
  if (!tracker_->Locked()) {
    timer_->Stop();
    // The next lock may be on another phase: it is announced even at the same period.
    announceLock_ = true;
    return;
  }
  const double period = PeriodMs();
  const double offset = streamClock_.OffsetMs() - leadMs_;
  const auto now = static_cast<double>(clock_.NowMs());
  double earliest = now - kLateShare * period;
  if (lastStep_) {
    earliest = std::max(earliest, static_cast<double>(*lastStep_) + kStepGapShare * period);
  }
  // The hand's correction maps each predicted beat to its step (the identity without one).
  const double beat = tracker_->NextBeatAfterMs(correction_.Unmap(earliest) - offset);
  timer_->StartAt(std::llround(correction_.Map(beat + offset)));
}

bool TrackerSteps::Tap(const TappedTempo& tempo) {
  if (!tracker_->Locked()) return false;
  // The tracker's beat nearest the tap, on the Clock's time.
  const double trackerPeriod = tracker_->PeriodMs();
  const double offset = streamClock_.OffsetMs() - leadMs_;
  const double nearest =
      tracker_->NextBeatAfterMs(tempo.beatMs - offset - trackerPeriod / 2) + offset;
  correction_.Tapped(tempo, nearest, trackerPeriod);
  Schedule();
  return true;
}

bool TrackerSteps::Nudge(kolibri::Nudge nudge) {
  if (nudge == kolibri::Nudge::Reset) {
    correction_.Reset();
  } else {
    if (!tracker_->Locked()) return false;
    correction_.Apply(nudge, tracker_->PeriodMs(), static_cast<double>(clock_.NowMs()));
  }
  Schedule();
  return true;
}

}  // namespace kolibri
