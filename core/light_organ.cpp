#include "core/light_organ.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/integer_text.h"
#include "lights/chase_patterns.h"
#include "lights/key_table.h"
#include "tempo/sync_clock.h"

namespace kolibri {

namespace {

// Decimal text of a number without touching the heap (the handlers run 43 times a second).
class Decimal {
 public:
  explicit Decimal(int32_t value) {
    const auto result = std::to_chars(text_, text_ + sizeof text_, value);
    length_ = static_cast<size_t>(result.ptr - text_);
  }
  std::string_view View() const { return {text_, length_}; }

 private:
  char text_[16];
  size_t length_;
};

Rgb Flipped(Rgb fill) {
  return fill == kWhite ? kRed : kWhite;
}

// A retune is announced when the tracker's period moved by more than this share.
constexpr double kRetuneShare = 0.02;
// A beat predicted this much of a period before now is still stepped, late.
constexpr double kLateShare = 0.2;
// No step comes closer than this much of a period after the last one.
constexpr double kStepGapShare = 0.5;

void WriteAccuracy(MainView& view, int n) {
  char text[32] = "Genauigkeit: ";
  char* end = text + 13;
  end = std::to_chars(end, text + sizeof text, n).ptr;
  end = std::copy_n("/10", 3, end);
  view.SetAccuracyText({text, static_cast<size_t>(end - text)});
}

}  // namespace

LightOrgan::LightOrgan(MainView& view, PanelView& panel, Clock& clock, Timer& syncTimer,
                       KeyState& keys, Port& port, AudioInput& audio)
    : view_(view),
      panel_(panel),
      clock_(clock),
      syncTimer_(syncTimer),
      keys_(keys),
      port_(port),
      audio_(audio) {}

void LightOrgan::FormCreate() {
  // The same band as the panel's spin edits start with.
  StartKan = 1;
  EndKan = 7;
  Lights = 0x00;
  OutputLights(0x00);
  audio_.Start();
  // The first beat interval counts from start-up.
  LastBeat = clock_.NowMs();
  // The first clock check retunes at once.
  SyncHold = SyncClock::kRetuneAt;
}

void LightOrgan::FormDestroy() {
  Lights = 0x00;
  OutputLights(0x00);
  audio_.Stop();
}

bool LightOrgan::AudioinBufferFilled(const uint8_t* Buffer, int32_t& Size) {
  const int32_t level = frames_.Analyse(Buffer, Size, StartKan, EndKan, picture_);
  view_.DrawSpectrum(picture_);
  view_.SetLevelBar(level);
  if (trackerMode_) FeedTracker(Buffer);
  return BandLevelArrived(level);
}

bool LightOrgan::BandLevelArrived(int32_t level) {
  const int32_t threshold = trigger_.Threshold(level);
  if (observer_) observer_->OnLevel(level, threshold);
  view_.SetThresholdGauge(threshold);
  if (!BeatTrigger::IsCandidate(level, threshold, Armed)) return true;
  // The tracker's beats stand in for the detected ones.
  if (trackerMode_) return true;

  const int32_t elapsed = ElapsedSince(LastBeat);
  // A rejected candidate keeps LastBeat: the next one is still measured from the last beat.
  if (elapsed < StrToInt(panel_.MinBPMText())) return true;
  AcceptBeat(elapsed);
  return true;
}

void LightOrgan::AcceptBeat(int32_t elapsed) {
  if (panel_.DirectModeChosen()) StepPattern();
  view_.SetBeatFill(Flipped(view_.BeatFill()));
  PushInterval(elapsed);
  const int32_t bpm = 60000 / IntervalAverage();
  panel_.SetBPMText(Decimal(bpm).View());

  if (panel_.AutoChecked()) {
    const int32_t adapted = IntervalAverage() * 2 / 3;
    // max_ber is read only when the adapted value reaches min_ber; std_ber is copied as typed.
    if (adapted >= StrToInt(panel_.MinBerText()) && adapted <= StrToInt(panel_.MaxBerText())) {
      panel_.SetMinBPMText(Decimal(adapted).View());
    } else {
      panel_.SetMinBPMText(panel_.StdBerText());
    }
  }

  LastBeat = clock_.NowMs();
  if (observer_) observer_->OnBeat(elapsed, bpm);
}

int32_t LightOrgan::ElapsedSince(int64_t then) const {
  // The clock is monotonic; the cap keeps ten intervals summable in 32 bits however long the
  // program ran without a beat.
  return static_cast<int32_t>(std::clamp<int64_t>(clock_.NowMs() - then, 0, kMaxElapsedMs));
}

void LightOrgan::PushInterval(int32_t interval) {
  // Every call has its effects (accuracy label, clock check), so none may be skipped.
  if (IntervalAverage() > 100) {
    const int32_t average = IntervalAverage();
    if (interval > 2 * average) interval = IntervalAverage();
  }
  intervals_.Store(interval);
  view_.AppendTrend(interval);
}

int32_t LightOrgan::IntervalAverage() {
  const IntervalFigures figures = intervals_.Compute();
  if (!figures.full) return 1;

  WriteAccuracy(view_, figures.inBand);
  if (figures.inBand == 10) ClockCheck(figures.average);
  return figures.average;
}

void LightOrgan::TakeOutsideBeats(uint32_t period) {
  periodAfterTick_.reset();
  outsideBeats_ = true;
  syncTimer_.SetEnabled(false);
  syncTimer_.SetInterval(period);
}

void LightOrgan::ReleaseOutsideBeats() {
  if (!outsideBeats_) return;
  outsideBeats_ = false;
  // In tracker mode the tracker's steps tick again, and the next one gives the clock the
  // tracker's period again; the clock's own timer stays off.
  if (trackerMode_) {
    announceLock_ = true;
    return;
  }
  // The beat goes on with the source's last period until the detected beats retune it.
  syncTimer_.SetEnabled(true);
  SyncHold = SyncClock::kRetuneAt;
}

void LightOrgan::SetTrackerMode(bool on) {
  if (on == trackerMode_ || (on && stepTimer_ == nullptr)) return;
  if (on) {
    if (tracker_ && tracker_->Tracker().Settings() == trackerSettings_) {
      tracker_->Reset();
    } else {
      tracker_ = std::make_unique<LiveBeatTracker>(trackerSettings_);
    }
    clockRanBeforeTracker_ = syncTimer_.Enabled();
    SettleClockPeriod();
    correction_.Reset();
    trackerMode_ = true;
    syncTimer_.SetEnabled(false);
    streamClock_.Reset();
    lastStep_.reset();
    lastTrackerBeat_.reset();
    announcedPeriod_ = 0.0;
    announceLock_ = true;
    return;
  }
  trackerMode_ = false;
  stepTimer_->Stop();
  if (outsideBeats_) return;
  if (clockRanBeforeTracker_ || announcedPeriod_ > 0.0) {
    // The clock ticks on with the tracker's last period until the detected beats retune it.
    syncTimer_.SetEnabled(true);
    SyncHold = SyncClock::kRetuneAt;
  }
}

void LightOrgan::FeedTracker(const uint8_t* buffer) {
  tracker_->Feed(buffer);
  streamClock_.Note(tracker_->StreamMs(), static_cast<double>(clock_.NowMs()),
                    audio_.HiddenDelayMs());
  ScheduleStep();
}

void LightOrgan::ScheduleStep() {
  if (!tracker_->Locked()) {
    stepTimer_->Stop();
    // The next lock may be on another phase: it is announced even at the same period.
    announceLock_ = true;
    return;
  }
  const double period = tracker_->PeriodMs() * correction_.Factor();
  const double offset = streamClock_.OffsetMs() - leadMs_;
  const auto now = static_cast<double>(clock_.NowMs());
  double earliest = now - kLateShare * period;
  if (lastStep_) {
    earliest = std::max(earliest, static_cast<double>(*lastStep_) + kStepGapShare * period);
  }
  // The hand's correction maps each predicted beat to its step (the identity without one).
  const double beat = tracker_->NextBeatAfterMs(correction_.Unmap(earliest) - offset);
  stepTimer_->StartAt(std::llround(correction_.Map(beat + offset)));
}

void LightOrgan::TrackerStep() {
  if (!trackerMode_) return;
  if (announceLock_ || std::abs(tracker_->PeriodMs() * correction_.Factor() / announcedPeriod_ -
                                1.0) > kRetuneShare) {
    correction_.Locked(tracker_->PeriodMs());
  }
  const double period = tracker_->PeriodMs() * correction_.Factor();
  // While an outside source holds the beats, the clock keeps the source's period.
  if (!outsideBeats_ &&
      (announceLock_ || std::abs(period / announcedPeriod_ - 1.0) > kRetuneShare)) {
    announceLock_ = false;
    announcedPeriod_ = period;
    const auto rounded = static_cast<int32_t>(std::lround(period));
    // The clock's own timer takes this period when tracker mode ends.
    syncTimer_.SetInterval(static_cast<uint32_t>(rounded));
    if (observer_) observer_->OnRetune(rounded);
  }
  if (!outsideBeats_) SyncTimerTimer();
  if (tracker_->Hearing()) TrackerBeat();
  lastStep_ = clock_.NowMs();
  ScheduleStep();
}

void LightOrgan::TrackerBeat() {
  if (panel_.DirectModeChosen()) StepPattern();
  view_.SetBeatFill(Flipped(view_.BeatFill()));
  const int32_t interval = ElapsedSince(lastTrackerBeat_.value_or(LastBeat));
  view_.AppendTrend(interval);
  const auto bpm = static_cast<int32_t>(std::lround(tracker_->Bpm()));
  panel_.SetBPMText(Decimal(bpm).View());
  WriteAccuracy(view_, tracker_->Confidence());
  LastBeat = clock_.NowMs();
  lastTrackerBeat_ = LastBeat;
  if (observer_) observer_->OnBeat(interval, bpm);
}

void LightOrgan::ClockCheck(int32_t A) {
  if (outsideBeats_) return;
  if (SyncClock::NeedsRetune(SyncHold, syncTimer_.Interval(), A)) {
    Retune(A);
  } else {
    ++SyncHold;
  }
}

void LightOrgan::Retune(int32_t A) {
  periodAfterTick_.reset();
  if (observer_) observer_->OnRetune(A);
  syncTimer_.SetEnabled(false);
  syncTimer_.SetInterval(static_cast<uint32_t>(A));
  // A tick due soon comes now, on this beat; one that came recently is not repeated.
  std::optional<int64_t> sinceLastTick;
  if (LastSyncTick) sinceLastTick = ElapsedSince(*LastSyncTick);
  if (SyncClock::TicksAtRetune(sinceLastTick, A)) SyncTimerTimer();
  syncTimer_.SetEnabled(true);
  SyncHold = 1;
}

void LightOrgan::SyncTimerTimer() {
  // After a nudged first interval the period goes on from this tick.
  SettleClockPeriod();
  if (observer_) observer_->OnTick();
  LastSyncTick = clock_.NowMs();
  view_.SetClockFill(Flipped(view_.ClockFill()));
  if (panel_.SyncModeChosen()) StepPattern();
}

void LightOrgan::StateTimerTimer() {
  view_.SetStateText(keys_.NumLockState() != 0 ? "Auto" : "Manuell");
}

void LightOrgan::FormKeyDown(uint16_t& Key) {
  const KeyRule rule = LookupKey(Key);
  switch (rule.action) {
    case KeyAction::Toggle:
      Lights ^= rule.value;
      OutputLights(Lights);
      break;
    case KeyAction::AllOn:
      Lights = 0xFF;
      OutputLights(Lights);
      break;
    case KeyAction::AllOff:
      Lights = 0x00;
      OutputLights(Lights);
      break;
    case KeyAction::ChoosePattern:
      // The lamps keep their picture until the pattern's first step.
      PatternMode = rule.value;
      Lights = 0x00;
      PatternPhase = 1;
      break;
    case KeyAction::NumLock:
      Lights = 0x00;
      PatternPhase = 1;
      break;
    case KeyAction::None:
      break;
  }
}

void LightOrgan::StepPattern() {
  // With NumLock off the channels are under manual control.
  if (keys_.NumLockState() == 0) return;
  ApplyPattern(PatternMode, Lights, PatternPhase);
  OutputLights(Lights);
}

void LightOrgan::OutputLights(uint8_t value) {
  const uint8_t out = blackout_ ? 0x00 : value;
  port_.Write(kPortAddress, out);
  ShowLights();
  if (observer_) observer_->OnLights(out);
}

void LightOrgan::ShowLights() {
  const uint8_t shown = blackout_ ? 0x00 : Lights;
  for (int channel = 1; channel <= 8; ++channel) {
    view_.SetLampFill(channel, (shown >> (channel - 1) & 1) != 0 ? kRed : kWhite);
  }
}

void LightOrgan::SetBlackout(bool held) {
  if (held == blackout_) return;
  blackout_ = held;
  OutputLights(Lights);
}

void LightOrgan::SettleClockPeriod() {
  if (!periodAfterTick_) return;
  const uint32_t period = *periodAfterTick_;
  periodAfterTick_.reset();
  syncTimer_.SetInterval(period);
}

void LightOrgan::RestartClock(uint32_t firstMs, uint32_t periodMs) {
  syncTimer_.SetEnabled(false);
  syncTimer_.SetInterval(firstMs);
  syncTimer_.SetEnabled(true);
  if (firstMs != periodMs) {
    periodAfterTick_ = periodMs;
  } else {
    periodAfterTick_.reset();
  }
}

bool LightOrgan::HandTap() {
  const int64_t now = clock_.NowMs();
  const std::optional<TappedTempo> tempo = taps_.Tap(now);
  if (outsideBeats_) return false;
  if (!tempo) return true;
  if (trackerMode_) {
    if (!tracker_->Locked()) return false;
    // The tracker's beat nearest the tap, on the Clock's time.
    const double trackerPeriod = tracker_->PeriodMs();
    const double offset = streamClock_.OffsetMs() - leadMs_;
    const double nearest =
        tracker_->NextBeatAfterMs(tempo->beatMs - offset - trackerPeriod / 2) + offset;
    correction_.Tapped(*tempo, nearest, trackerPeriod);
    ScheduleStep();
    return true;
  }
  const ClockChange change = TapClock(*tempo, LastSyncTick, now, exactClockPeriod_);
  if (observer_) observer_->OnRetune(static_cast<int32_t>(change.periodMs));
  syncTimer_.SetEnabled(false);
  syncTimer_.SetInterval(change.periodMs);
  periodAfterTick_.reset();
  if (change.tickNow) SyncTimerTimer();
  RestartClock(change.firstMs, change.periodMs);
  // The detected beats retune the clock again only once ten of them agree.
  SyncHold = 1;
  return true;
}

bool LightOrgan::HandNudge(Nudge nudge) {
  if (outsideBeats_ && nudge != Nudge::Reset) return false;
  if (trackerMode_) {
    if (nudge == Nudge::Reset) {
      correction_.Reset();
    } else {
      if (!tracker_->Locked()) return false;
      correction_.Apply(nudge, tracker_->PeriodMs(), static_cast<double>(clock_.NowMs()));
    }
    ScheduleStep();
    return true;
  }
  if (!syncTimer_.Enabled()) return false;
  const uint32_t period = ClockPeriodMs();
  int64_t remaining = syncTimer_.RemainingMs();
  if (remaining < 0) {
    // A timer that cannot tell: from the last tick.
    remaining = LastSyncTick ? *LastSyncTick + period - clock_.NowMs() : period;
  }
  const std::optional<ClockChange> change = NudgeClock(nudge, period, remaining, exactClockPeriod_);
  if (!change) return true;
  if (change->retune && observer_) observer_->OnRetune(static_cast<int32_t>(change->periodMs));
  RestartClock(change->firstMs, change->periodMs);
  return true;
}

}  // namespace kolibri
