#pragma once
// The tempo clock: the SyncTimer, the last ten beat intervals and the clock check that keeps the
// timer's period with them (retune, or one more confirmation in SyncHold), and the outside beat
// source (a shared tempo session) that may hold the clock instead.
//
// The clock does not tick itself: its owner runs the tick (SyncTimerTimer) when the timer
// fires and when a retune asks for one at once (Host::ClockTicksNow), and tells the clock of
// every tick (NoteTick).

#include <cstdint>
#include <optional>

#include "core/hand_tempo.h"
#include "core/interfaces.h"
#include "tempo/interval_statistics.h"

namespace kolibri {

class TempoClock {
 public:
  // What a retune asks of the clock's owner.
  class Host {
   public:
    // At the start of a retune, with the new period.
    virtual void ClockRetunes(int32_t period) = 0;
    // A tick due soon comes now, during the retune (the timer is off meanwhile).
    virtual void ClockTicksNow() = 0;

   protected:
    ~Host() = default;
  };

  TempoClock(Timer& timer, const Clock& clock, Host& host);

  // Start-up: the first clock check retunes at once.
  void RetuneAtNextCheck();

  // The beat intervals. PushInterval reads the average as the sequence does (every read with
  // its clock check), replaces an interval of more than twice the average by the average, and
  // stores it; it returns the interval stored.
  int32_t PushInterval(int32_t interval);
  // The average A of the last ten intervals, 1 until ten are stored. Reading it is the clock
  // check's moment: when all ten are inside the tolerance band, the clock is retuned to A or
  // the period confirmed once more (not while an outside source holds the beats).
  int32_t IntervalAverage();
  // The figures alone, without a clock check.
  IntervalFigures Figures() const { return intervals_.Compute(); }
  const IntervalStatistics& Intervals() const { return intervals_; }

  // A tick ran now.
  void NoteTick() { lastSyncTick_ = clock_.NowMs(); }

  // Corrections by hand (core/hand_tempo.h), tracker mode off. Tap: a tapped tempo retunes the
  // clock at once (the beats retune it again only once ten of them agree). Nudge: false when
  // the clock is not running.
  void Tap(const TappedTempo& tempo);
  bool Nudge(kolibri::Nudge nudge);
  // A nudged first interval ends (at a tick, or when tracker mode takes over): the timer takes
  // the clock's period again.
  void SettleClockPeriod();

  // An outside beat source drives the clock: the timer stays off with the source's period and
  // clock checks neither retune nor confirm. Called again when the source's period changes.
  void TakeOutsideBeats(uint32_t period);
  // The source lets go. With restart, the timer takes over at once with the last period and
  // the next clock check retunes; without (tracker mode), the timer stays off.
  void ReleaseOutsideBeats(bool restart);
  bool OutsideBeats() const { return outsideBeats_; }

  // Tracker mode's hold on the timer: stopped while the tracker's steps tick, given the
  // tracker's period when it is announced, and started again (retuning at the next check)
  // when tracker mode ends.
  bool Running() const { return timer_.Enabled(); }
  void Stop() { timer_.SetEnabled(false); }
  void SetPeriod(uint32_t period) { timer_.SetInterval(period); }
  void Restart();

  uint8_t SyncHold() const { return syncHold_; }
  std::optional<int64_t> LastSyncTick() const { return lastSyncTick_; }  // empty: never ticked

  // Set-up for tests: a clock as it would be after earlier beats and ticks.
  void SetSyncHold(uint8_t hold) { syncHold_ = hold; }
  void SetLastSyncTick(std::optional<int64_t> ms) { lastSyncTick_ = ms; }

 private:
  void ClockCheck(int32_t A);
  void Retune(int32_t A);
  // The clock's next tick firstMs from now, then every periodMs.
  void RestartClock(uint32_t firstMs, uint32_t periodMs);
  // The clock's period, also while a nudged first interval runs.
  uint32_t ClockPeriodMs() const { return periodAfterTick_.value_or(timer_.Interval()); }

  Timer& timer_;
  const Clock& clock_;
  Host& host_;
  IntervalStatistics intervals_;
  uint8_t syncHold_ = 0;                 // SyncHold
  std::optional<int64_t> lastSyncTick_;  // LastSyncTick, monotonic ms
  bool outsideBeats_ = false;
  // The hand's corrections: the period before rounding to whole ms, and the period the timer
  // takes at the next tick while a nudged first interval runs.
  double exactPeriod_ = 0.0;
  std::optional<uint32_t> periodAfterTick_;
};

}  // namespace kolibri
