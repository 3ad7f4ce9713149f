#pragma once
// The main window's event handlers, free of any toolkit. The Qt windows, the analyser and the
// tests drive it through the same calls and give it the interfaces in core/interfaces.h.
// Handlers may throw ConvertError (a panel text that is not a number); whatever they changed
// before stays changed, and the caller reports the error.
//
// LightOrgan coordinates four parts, each the only owner of its state:
//  - the beat gate (BeatGate): threshold, arming, the time since the last beat;
//  - the tempo clock (TempoClock): SyncTimer, the intervals, clock check and retune, SyncHold,
//    LastSyncTick, an outside beat source;
//  - the tracker's step scheduler (TrackerSteps): tracker mode, its stream clock, step timer,
//    lead and announcements;
//  - the pattern runner (PatternRunner): Lights, PatternMode, PatternPhase, the pattern step,
//    the output step and the blackout.
// The handlers here run the specified sequences over them; the panel's texts are read and
// converted at the moment a sequence uses them.

#include <cstdint>
#include <memory>
#include <optional>

#include "analysis/beat_trigger.h"
#include "analysis/frame_analysis.h"
#include "core/beat_gate.h"
#include "core/hand_tempo.h"
#include "core/interfaces.h"
#include "core/light_organ_observer.h"
#include "core/live_beat_tracker.h"
#include "core/pattern_runner.h"
#include "core/tempo_clock.h"
#include "core/tracker_steps.h"
#include "tempo/interval_statistics.h"

namespace kolibri {

class LightOrgan : private TempoClock::Host {
 public:
  static constexpr uint16_t kPortAddress = PatternRunner::kPortAddress;
  static constexpr int64_t kMaxElapsedMs = kolibri::kMaxElapsedMs;

  LightOrgan(MainView& view, PanelView& panel, Clock& clock, Timer& syncTimer, KeyState& keys,
             Port& port, AudioInput& audio);

  void SetObserver(LightOrganObserver* observer);

  // An outside beat source (a shared tempo session) drives the tempo clock: the source calls
  // SyncTimerTimer on its beats, the timer stays off with the source's period, and clock checks
  // neither retune nor confirm. Called again when the source's period changes.
  void TakeOutsideBeats(uint32_t period);
  // The clock's own timer takes over again at once with the last period; the next clock check
  // retunes from the detected beats.
  void ReleaseOutsideBeats();
  bool OutsideBeats() const { return tempo_.OutsideBeats(); }

  // The blackout (see PatternRunner).
  void SetBlackout(bool held) { pattern_.SetBlackout(held); }
  bool Blackout() const { return pattern_.Blackout(); }

  // Tracker mode: the beat tracker drives the tempo clock in place of the detected beats.
  //  - On: the clock's own timer stays off; every buffer feeds the tracker (the spectrum, the
  //    level bar and the threshold gauge go on as before), detected beats are not accepted (no
  //    beat sequence, no MinBPM adaptation). While the tracker has a beat grid, the step timer
  //    is armed for its next predicted beat (see TrackerSteps).
  //  - Each step (TrackerStep) ticks the tempo clock as the timer would (clock indicator,
  //    SyncMode step, OnTick). When the tracker hears the beat, not only carries its grid on
  //    through a break, the tracker's beat sequence follows: DirectMode step, beat indicator,
  //    BPMLbl = the tracker's tempo in whole BPM, Label1 = "Genauigkeit: n/10" with its
  //    confidence, the interval to the trend, OnBeat. The grid carries on through about 8 s
  //    without a heard beat, then steps stop until beats return.
  //  - Off: the step timer stops and the clock's own timer takes over at once with the last
  //    period (the tracker's), as ReleaseOutsideBeats does; detection goes on as before. The
  //    clock stays idle if it never ran and the tracker never locked.
  // While an outside source holds the beats (TakeOutsideBeats), its beats tick and the
  // tracker's steps neither tick nor retune (the clock keeps the source's period); the first
  // step after the source let go retunes to the tracker's period. Switching on needs a step timer
  // (SetStepTimer).
  void SetStepTimer(StepTimer* timer) { steps_.SetTimer(timer); }
  void SetTrackerSettings(const BeatTrackerSettings& settings) { steps_.SetSettings(settings); }
  void SetTrackerMode(bool on);
  bool TrackerMode() const { return steps_.On(); }
  void SetLeadMs(int32_t leadMs) { steps_.SetLeadMs(leadMs); }
  int32_t LeadMs() const { return steps_.LeadMs(); }
  // Null until tracker mode is first switched on.
  const LiveBeatTracker* Tracker() const { return steps_.Tracker(); }

  // The band StartKan..EndKan whose level the gate sees (the panel's spin edits).
  void SetBand(int32_t startKan, int32_t endKan) {
    startKan_ = startKan;
    endKan_ = endKan;
  }
  int32_t StartKan() const { return startKan_; }
  int32_t EndKan() const { return endKan_; }

  // Corrections by hand (core/hand_tempo.h says what they do): a tap, a nudge, applied by the
  // tempo clock (tracker mode off) or the tracker's steps (on). False when nothing is corrected
  // now (the reason is then plain from the state: an outside source holds the beats, the clock
  // is not running, the tracker has not found the beat); a tap that only counts is true.
  bool HandTap();
  bool HandNudge(Nudge nudge);
  int HandTaps() const { return taps_.Taps(); }
  const StepCorrection& Correction() const { return steps_.Correction(); }

  // Event handlers.
  void FormCreate();
  void FormDestroy();
  bool AudioinBufferFilled(const uint8_t* Buffer, int32_t& Size);
  // The part of AudioinBufferFilled after the band level is known (threshold, gate, beat).
  // The panel search computes each buffer's spectrum once and feeds the band levels of many
  // settings through here.
  bool BandLevelArrived(int32_t level);
  void SyncTimerTimer();
  // The step timer fired (tracker mode); nothing happens in any other mode.
  void TrackerStep();
  void StateTimerTimer();
  void FormKeyDown(uint16_t& Key);

  // Operations the handlers share.
  void StepPattern() { pattern_.Step(); }
  void OutputLights(uint8_t value) { pattern_.Output(value); }
  void ShowLights() { pattern_.Show(); }
  // Stores a beat interval (as the beat sequence does) and appends it to the trend.
  void PushInterval(int32_t interval);

  // The parts, for readers and for tests' set-up.
  const BeatGate& Gate() const { return gate_; }
  BeatGate& Gate() { return gate_; }
  const TempoClock& Tempo() const { return tempo_; }
  TempoClock& Tempo() { return tempo_; }
  const PatternRunner& Pattern() const { return pattern_; }
  PatternRunner& Pattern() { return pattern_; }
  const TrackerSteps& Steps() const { return steps_; }

  const FrameAnalysis& Frames() const { return frames_; }
  const BeatTrigger& Trigger() const { return gate_.Trigger(); }
  const IntervalStatistics& Intervals() const { return tempo_.Intervals(); }

 private:
  void AcceptBeat(int32_t elapsed);
  void TrackerBeat();
  // Label1 with the intervals' figures at an accepted beat.
  void ShowAccuracy(const IntervalFigures& before);

  // TempoClock::Host
  void ClockRetunes(int32_t period) override;
  void ClockTicksNow() override { SyncTimerTimer(); }

  MainView& view_;
  PanelView& panel_;
  Clock& clock_;
  KeyState& keys_;
  AudioInput& audio_;
  LightOrganObserver* observer_ = nullptr;
  int32_t startKan_ = 0;  // StartKan
  int32_t endKan_ = 0;    // EndKan

  BeatGate gate_;
  TempoClock tempo_;
  TrackerSteps steps_;
  PatternRunner pattern_;
  TapTempo taps_;

  FrameAnalysis frames_;
  SpectrumPicture picture_;
};

}  // namespace kolibri
