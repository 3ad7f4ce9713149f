#include "core/light_organ.h"

#include <algorithm>
#include <charconv>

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
  return BandLevelArrived(level);
}

bool LightOrgan::BandLevelArrived(int32_t level) {
  const int32_t threshold = trigger_.Threshold(level);
  if (observer_) observer_->OnLevel(level, threshold);
  view_.SetThresholdGauge(threshold);
  if (!BeatTrigger::IsCandidate(level, threshold, Armed)) return true;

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

  char text[32] = "Genauigkeit: ";
  char* end = text + 13;
  end = std::to_chars(end, text + sizeof text, figures.inBand).ptr;
  end = std::copy_n("/10", 3, end);
  view_.SetAccuracyText({text, static_cast<size_t>(end - text)});

  if (figures.inBand == 10) ClockCheck(figures.average);
  return figures.average;
}

void LightOrgan::TakeOutsideBeats(uint32_t period) {
  outsideBeats_ = true;
  syncTimer_.SetEnabled(false);
  syncTimer_.SetInterval(period);
}

void LightOrgan::ReleaseOutsideBeats() {
  if (!outsideBeats_) return;
  outsideBeats_ = false;
  // The beat goes on with the source's last period until the detected beats retune it.
  syncTimer_.SetEnabled(true);
  SyncHold = SyncClock::kRetuneAt;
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

}  // namespace kolibri
