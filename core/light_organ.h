#pragma once
// The main window's state and event handlers, free of any toolkit. The Qt windows, the
// analyser and the tests drive it through the same calls and give it the interfaces in
// core/interfaces.h. Handlers may throw ConvertError (a panel text that is not a number);
// whatever they changed before stays changed, and the caller reports the error.

#include <cstdint>
#include <memory>
#include <optional>

#include "analysis/beat_trigger.h"
#include "analysis/frame_analysis.h"
#include "core/hand_tempo.h"
#include "core/interfaces.h"
#include "core/live_beat_tracker.h"
#include "core/stream_clock.h"
#include "tempo/interval_statistics.h"

namespace kolibri {

// Hooks for front ends that record what happens (the analyser's event stream). All default
// to nothing.
class LightOrganObserver {
 public:
  virtual ~LightOrganObserver() = default;
  // After the threshold of a buffer is known, before anything else that buffer causes.
  virtual void OnLevel(int32_t /*level*/, int32_t /*threshold*/) {}
  // At the start of a retune, with the new period. In tracker mode: at the step where the
  // tracker locks or its period changes by more than 2 %, before that step's tick, so that a
  // shared session can put its beat there.
  virtual void OnRetune(int32_t /*period*/) {}
  // At the start of a tick of the tempo clock.
  virtual void OnTick() {}
  // At the end of an accepted beat's sequence; elapsed as measured at the gate, bpm the figure
  // BPMLbl shows. In tracker mode: at the end of a heard beat's sequence, elapsed the time since
  // the tracker's previous heard beat (or since the last beat before tracker mode).
  virtual void OnBeat(int32_t /*elapsed*/, int32_t /*bpm*/) {}
  // After every output step, once the lamps show the byte.
  virtual void OnLights(uint8_t /*value*/) {}
};

class LightOrgan {
 public:
  static constexpr uint16_t kPortAddress = 0x378;
  // Longest elapsed time measured: intervals stay below a day so that sums of ten fit.
  static constexpr int64_t kMaxElapsedMs = 86'399'999;

  LightOrgan(MainView& view, PanelView& panel, Clock& clock, Timer& syncTimer, KeyState& keys,
             Port& port, AudioInput& audio);

  void SetObserver(LightOrganObserver* observer) { observer_ = observer; }

  // An outside beat source (a shared tempo session) drives the tempo clock: the source calls
  // SyncTimerTimer on its beats, the timer stays off with the source's period, and clock checks
  // neither retune nor confirm. Called again when the source's period changes.
  void TakeOutsideBeats(uint32_t period);
  // The clock's own timer takes over again at once with the last period; the next clock check
  // retunes from the detected beats.
  void ReleaseOutsideBeats();
  bool OutsideBeats() const { return outsideBeats_; }

  // The blackout: while it is held every output step puts out 0x00, to the port (and every
  // light output behind it), the lamps and the observers alike, whatever Lights holds. Patterns
  // and keys go on changing Lights underneath, so that releasing shows the current lights.
  // Holding and releasing each run an output step at once.
  void SetBlackout(bool held);
  bool Blackout() const { return blackout_; }

  // Tracker mode: the beat tracker drives the tempo clock in place of the detected beats.
  //  - On: the clock's own timer stays off; every buffer feeds the tracker (the spectrum, the
  //    level bar and the threshold gauge go on as before), detected beats are not accepted (no
  //    beat sequence, no MinBPM adaptation). While the tracker has a beat grid, the step timer
  //    is armed for its next predicted beat, mapped to clock time (see below) and brought
  //    forward by the lead; at most one step per beat, never two within half a period.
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
  // (SetStepTimer); the tracker is created at the first switch-on (the only allocation) and starts
  // afresh at every one.
  //
  // Stream time to clock time (StreamClock): the earliest (handling time - stream time at the
  // buffer's end) over the last few seconds of buffers, so that buffers handled late do not
  // push the steps late, less the part of the capture's delay that the arrival does not show
  // (AudioInput::HiddenDelayMs); the lead (ms, 0 by default) then brings each step forward to
  // make up for the path from the step to the light.
  void SetStepTimer(StepTimer* timer) { stepTimer_ = timer; }
  // The tracker's tuning, taken at the next switch-on (the defaults are the measured choice).
  void SetTrackerSettings(const BeatTrackerSettings& settings) { trackerSettings_ = settings; }
  void SetTrackerMode(bool on);
  bool TrackerMode() const { return trackerMode_; }
  void SetLeadMs(int32_t leadMs) { leadMs_ = leadMs; }
  int32_t LeadMs() const { return leadMs_; }
  // Null until tracker mode is first switched on.
  const LiveBeatTracker* Tracker() const { return tracker_.get(); }

  // Corrections by hand (core/hand_tempo.h says what they do): a tap, a nudge. False when
  // nothing is corrected now (the reason is then plain from the state: an outside source holds
  // the beats, the clock is not running, the tracker has not found the beat); a tap that only
  // counts is true.
  bool HandTap();
  bool HandNudge(Nudge nudge);
  int HandTaps() const { return taps_.Taps(); }
  const StepCorrection& Correction() const { return correction_; }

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
  void StepPattern();
  void OutputLights(uint8_t value);
  void ShowLights();
  void PushInterval(int32_t interval);
  int32_t IntervalAverage();

  // The main window's fields.
  int32_t StartKan = 0;
  int32_t EndKan = 0;
  bool Armed = false;
  int64_t LastBeat = 0;  // monotonic ms
  uint8_t Lights = 0;
  uint8_t PatternMode = 0;
  uint8_t PatternPhase = 0;
  uint8_t SyncHold = 0;
  std::optional<int64_t> LastSyncTick;  // monotonic ms; empty: the clock never ticked

  const FrameAnalysis& Frames() const { return frames_; }
  const BeatTrigger& Trigger() const { return trigger_; }
  const IntervalStatistics& Intervals() const { return intervals_; }

 private:
  void ClockCheck(int32_t A);
  void Retune(int32_t A);
  void AcceptBeat(int32_t elapsed);
  int32_t ElapsedSince(int64_t then) const;
  void FeedTracker(const uint8_t* buffer);
  void ScheduleStep();
  void TrackerBeat();
  // The clock's next tick firstMs from now, then every periodMs.
  void RestartClock(uint32_t firstMs, uint32_t periodMs);
  // The clock's period, also while a nudged first interval runs.
  uint32_t ClockPeriodMs() const { return periodAfterTick_.value_or(syncTimer_.Interval()); }
  // A nudged first interval ends: the clock takes its period again (at a tick: a fresh period).
  void SettleClockPeriod();

  MainView& view_;
  PanelView& panel_;
  Clock& clock_;
  Timer& syncTimer_;
  KeyState& keys_;
  Port& port_;
  AudioInput& audio_;
  LightOrganObserver* observer_ = nullptr;
  bool outsideBeats_ = false;
  bool blackout_ = false;

  StepTimer* stepTimer_ = nullptr;
  std::unique_ptr<LiveBeatTracker> tracker_;
  BeatTrackerSettings trackerSettings_;
  bool trackerMode_ = false;
  bool clockRanBeforeTracker_ = false;
  int32_t leadMs_ = 0;
  StreamClock streamClock_;
  std::optional<int64_t> lastStep_;
  std::optional<int64_t> lastTrackerBeat_;
  double announcedPeriod_ = 0.0;  // ms; 0 until the tracker locked
  // The next step announces the period (OnRetune): after a lock, or when an outside source
  // let go of the beats.
  bool announceLock_ = true;

  TapTempo taps_;
  StepCorrection correction_;
  double exactClockPeriod_ = 0.0;
  std::optional<uint32_t> periodAfterTick_;

  FrameAnalysis frames_;
  BeatTrigger trigger_;
  IntervalStatistics intervals_;
  SpectrumPicture picture_;
};

}  // namespace kolibri
