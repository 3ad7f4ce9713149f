#pragma once
// The tracker's step scheduler (tracker mode): the live beat tracker fed with every buffer, the
// stream clock that maps its stream time to clock time, and the step timer armed for the next
// predicted beat, brought forward by the lead; at most one step per beat, never two within half
// a period. It also decides when a step announces the tracker's period to the tempo clock.
//
// Stream time to clock time (StreamClock): the earliest (handling time - stream time at the
// buffer's end) over the last few seconds of buffers, so that buffers handled late do not push
// the steps late, less the part of the capture's delay that the arrival does not show
// (AudioInput::HiddenDelayMs); the lead (ms, 0 by default) then brings each step forward to make
// up for the path from the step to the light.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/hand_tempo.h"
#include "core/interfaces.h"
#include "core/live_beat_tracker.h"
#include "core/stream_clock.h"

namespace kolibri {

class TrackerSteps {
 public:
  TrackerSteps(const Clock& clock, const AudioInput& audio);

  void SetTimer(StepTimer* timer) { timer_ = timer; }
  bool HasTimer() const { return timer_ != nullptr; }
  // The tracker's tuning, taken at the next switch-on (the defaults are the measured choice).
  void SetSettings(const BeatTrackerSettings& settings) { settings_ = settings; }
  void SetLeadMs(int32_t leadMs) { leadMs_ = leadMs; }
  int32_t LeadMs() const { return leadMs_; }

  bool On() const { return on_; }
  // Switches on (needs a timer): the tracker is created at the first switch-on (the only
  // allocation) and starts afresh at every one; the first step announces. clockRan: whether
  // the tempo clock's timer ran until now.
  void SwitchOn(bool clockRan);
  // Switches off and stops the step timer. True when the tempo clock's own timer should take
  // over: it ran before tracker mode, or the tracker locked meanwhile.
  bool SwitchOff();

  // At the start of a step: a correction by hand ends when the tracker locked again on a
  // period far from the one it had at the correction's last change (StepCorrection::Locked).
  void BeginStep();
  // A buffer of sound for the tracker (tracker mode only); the step timer follows its grid.
  void Feed(const uint8_t* buffer);
  // At a step, when the clock is not held by an outside source: the period (whole ms) that the
  // tempo clock takes and announces (the tracker's, with the hand's correction), when the
  // tracker locked or its period moved by more than 2 % since the last announcement.
  std::optional<int32_t> TakeAnnouncement();
  // The next step announces the period even when it did not move (an outside source let go).
  void AnnounceAtNextStep() { announceLock_ = true; }
  // The tracker hears the beat, not only carries its grid on through a break.
  bool Hearing() const { return tracker_->Hearing(); }
  // The step ran: the timer is armed for the next one.
  void StepDone();

  // The tracker's previous heard beat (monotonic ms); empty before the first in this mode.
  std::optional<int64_t> LastHeardBeat() const { return lastHeardBeat_; }
  void NoteHeardBeat(int64_t at) { lastHeardBeat_ = at; }

  // Corrections by hand (core/hand_tempo.h): the steps follow the tracker's beats through the
  // correction. False while the tracker has not found the beat (a reset is always taken); the
  // step timer is armed afresh.
  bool Tap(const TappedTempo& tempo);
  bool Nudge(kolibri::Nudge nudge);
  const StepCorrection& Correction() const { return correction_; }

  // Null until tracker mode is first switched on.
  const LiveBeatTracker* Tracker() const { return tracker_.get(); }

 private:
  void Schedule();
  // The tracker's period with the hand's correction.
  double PeriodMs() const { return tracker_->PeriodMs() * correction_.Factor(); }

  const Clock& clock_;
  const AudioInput& audio_;
  StepTimer* timer_ = nullptr;
  std::unique_ptr<LiveBeatTracker> tracker_;
  BeatTrackerSettings settings_;
  bool on_ = false;
  bool clockRanBefore_ = false;
  int32_t leadMs_ = 0;
  StreamClock streamClock_;
  std::optional<int64_t> lastStep_;
  std::optional<int64_t> lastHeardBeat_;
  double announcedPeriod_ = 0.0;  // ms; 0 until the tracker locked
  // The next step announces the period: after a lock, or when an outside source let go.
  bool announceLock_ = true;
  StepCorrection correction_;
};

}  // namespace kolibri
