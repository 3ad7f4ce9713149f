#include "core/light_organ.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/integer_text.h"
#include "lights/key_table.h"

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
      keys_(keys),
      audio_(audio),
      gate_(clock),
      tempo_(syncTimer, clock, *this),
      steps_(clock, audio),
      pattern_(view, keys, port) {}

void LightOrgan::SetObserver(LightOrganObserver* observer) {
  observer_ = observer;
  pattern_.SetObserver(observer);
}

void LightOrgan::FormCreate() {
  // The same band as the panel's spin edits start with.
  SetBand(1, 7);
  pattern_.AllOff();
  audio_.Start();
  // The first beat interval counts from start-up.
  gate_.MarkBeat();
  // The first clock check retunes at once.
  tempo_.RetuneAtNextCheck();
}

void LightOrgan::FormDestroy() {
  pattern_.AllOff();
  audio_.Stop();
}

bool LightOrgan::AudioinBufferFilled(const uint8_t* Buffer, int32_t& Size) {
  const int32_t level = frames_.Analyse(Buffer, Size, startKan_, endKan_, picture_);
  view_.DrawSpectrum(picture_);
  view_.SetLevelBar(level);
  if (steps_.On()) steps_.Feed(Buffer);
  return BandLevelArrived(level);
}

bool LightOrgan::BandLevelArrived(int32_t level) {
  const int32_t threshold = gate_.Threshold(level);
  if (observer_) observer_->OnLevel(level, threshold);
  view_.SetThresholdGauge(threshold);
  if (!gate_.Candidate(level, threshold)) return true;
  // The tracker's beats stand in for the detected ones.
  if (steps_.On()) return true;

  const int32_t elapsed = gate_.SinceLastBeat();
  if (!BeatGate::KeepsMinimum(elapsed, StrToInt(panel_.MinBPMText()))) return true;
  AcceptBeat(elapsed);
  return true;
}

void LightOrgan::AcceptBeat(int32_t elapsed) {
  if (panel_.DirectModeChosen()) StepPattern();
  view_.SetBeatFill(Flipped(view_.BeatFill()));
  const IntervalFigures before = tempo_.Figures();
  PushInterval(elapsed);
  ShowAccuracy(before);
  const int32_t bpm = 60000 / tempo_.IntervalAverage();
  panel_.SetBPMText(Decimal(bpm).View());

  if (panel_.AutoChecked()) {
    const int32_t adapted = tempo_.IntervalAverage() * 2 / 3;
    // max_ber is read only when the adapted value reaches min_ber; std_ber is copied as typed.
    if (adapted >= StrToInt(panel_.MinBerText()) && adapted <= StrToInt(panel_.MaxBerText())) {
      panel_.SetMinBPMText(Decimal(adapted).View());
    } else {
      panel_.SetMinBPMText(panel_.StdBerText());
    }
  }

  gate_.MarkBeat();
  if (observer_) observer_->OnBeat(elapsed, bpm);
}

void LightOrgan::PushInterval(int32_t interval) {
  view_.AppendTrend(tempo_.PushInterval(interval));
}

void LightOrgan::ShowAccuracy(const IntervalFigures& before) {
  // Label1 shows the figures the beat's last full read of the average found: those with the
  // interval just stored, or, when that interval (a zero) left the history not full, those
  // before it. Written once, before the average is read for BPMLbl.
  const IntervalFigures after = tempo_.Figures();
  if (after.full) {
    WriteAccuracy(view_, after.inBand);
  } else if (before.full) {
    WriteAccuracy(view_, before.inBand);
  }
}

void LightOrgan::ClockRetunes(int32_t period) {
  if (observer_) observer_->OnRetune(period);
}

void LightOrgan::TakeOutsideBeats(uint32_t period) {
  tempo_.TakeOutsideBeats(period);
}

void LightOrgan::ReleaseOutsideBeats() {
  if (!tempo_.OutsideBeats()) return;
  // In tracker mode the tracker's steps tick again, and the next one gives the clock the
  // tracker's period again; the clock's own timer stays off.
  tempo_.ReleaseOutsideBeats(!steps_.On());
  if (steps_.On()) steps_.AnnounceAtNextStep();
}

void LightOrgan::SetTrackerMode(bool on) {
  if (on == steps_.On() || (on && !steps_.HasTimer())) return;
  if (on) {
    tempo_.SettleClockPeriod();
    steps_.SwitchOn(tempo_.Running());
    tempo_.Stop();
    return;
  }
  const bool clockTakesOver = steps_.SwitchOff();
  if (tempo_.OutsideBeats()) return;
  // The clock ticks on with the tracker's last period until the detected beats retune it.
  if (clockTakesOver) tempo_.Restart();
}

void LightOrgan::TrackerStep() {
  if (!steps_.On()) return;
  steps_.BeginStep();
  // While an outside source holds the beats, the clock keeps the source's period.
  if (!tempo_.OutsideBeats()) {
    if (const std::optional<int32_t> period = steps_.TakeAnnouncement()) {
      // The clock's own timer takes this period when tracker mode ends.
      tempo_.SetPeriod(static_cast<uint32_t>(*period));
      if (observer_) observer_->OnRetune(*period);
    }
    SyncTimerTimer();
  }
  if (steps_.Hearing()) TrackerBeat();
  steps_.StepDone();
}

void LightOrgan::TrackerBeat() {
  if (panel_.DirectModeChosen()) StepPattern();
  view_.SetBeatFill(Flipped(view_.BeatFill()));
  const int32_t interval = ElapsedMs(clock_, steps_.LastHeardBeat().value_or(gate_.LastBeat()));
  view_.AppendTrend(interval);
  const LiveBeatTracker& tracker = *steps_.Tracker();
  const auto bpm = static_cast<int32_t>(std::lround(tracker.Bpm()));
  panel_.SetBPMText(Decimal(bpm).View());
  WriteAccuracy(view_, tracker.Confidence());
  gate_.MarkBeat();
  steps_.NoteHeardBeat(gate_.LastBeat());
  if (observer_) observer_->OnBeat(interval, bpm);
}

void LightOrgan::SyncTimerTimer() {
  // After a nudged first interval the period goes on from this tick.
  tempo_.SettleClockPeriod();
  if (observer_) observer_->OnTick();
  tempo_.NoteTick();
  view_.SetClockFill(Flipped(view_.ClockFill()));
  if (panel_.SyncModeChosen()) StepPattern();
}

void LightOrgan::StateTimerTimer() {
  view_.SetStateText(keys_.NumLockState() != 0 ? "Auto" : "Manuell");
}

void LightOrgan::FormKeyDown(uint16_t& Key) {
  pattern_.PressKey(LookupKey(Key));
}

bool LightOrgan::HandTap() {
  const std::optional<TappedTempo> tempo = taps_.Tap(clock_.NowMs());
  if (tempo_.OutsideBeats()) return false;
  if (!tempo) return true;
  if (steps_.On()) return steps_.Tap(*tempo);
  tempo_.Tap(*tempo);
  return true;
}

bool LightOrgan::HandNudge(Nudge nudge) {
  if (tempo_.OutsideBeats() && nudge != Nudge::Reset) return false;
  if (steps_.On()) return steps_.Nudge(nudge);
  return tempo_.Nudge(nudge);
}

}  // namespace kolibri
