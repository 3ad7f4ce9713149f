#pragma once
// Corrections of the light steps by hand, as a DJ makes them: tap tempo and a nudge.
//
// Taps (Tap): a run of taps, each less than 2 s after the one before (a longer pause starts a
// new run; a tap within 100 ms of the one before is a bounce and is not counted). From the
// fourth tap of a run on, every tap sets the tempo: the period is the slope of a straight line
// fitted through the run's last eight taps at most (least squares), the phase is that line at
// the last tap, so that a step falls on the tap. Periods outside 250..2000 ms (30..240 BPM)
// are not taken; the run goes on.
//
// Nudges (Nudge):
//  - earlier / later: the steps come 10 ms sooner / later, from the next step on;
//  - faster / slower: the period gets 0.5 % shorter / longer, the next step keeping its place
//    relative to the last one;
//  - reset: the corrections end (tracker mode; on the tempo clock there is nothing kept).
//
// Where they act:
//  - On the tempo clock (tracker mode off): a tap's tempo retunes the clock at once (its period,
//    the next tick one period after the fitted beat; a tick at the tap itself when the last
//    tick is more than three quarters of the period ago, as a retune does). Earlier/later move
//    the next tick (and thus every later one); faster/slower change the period. The clock keeps
//    them until the detected beats retune it, as they retune any clock.
//  - On the tracker's steps (tracker mode on): a correction that maps each predicted beat to
//    its step: shifted by the sum of the earlier/later presses and stretched by the factor of
//    the faster/slower presses around the place of the last change. A tap's tempo sets the
//    factor (tapped period / tracker period) and the shift so that the tracker's beat nearest
//    the tap steps on the tap. The tempo the clock shares (OSC, Link) is the corrected one. The
//    correction is kept until the user resets it, tracker mode ends, or the tracker locks again
//    on a period more than 4 % away from the one it had when the correction was last changed.
//  - While an outside source holds the beats (Link's follow mode) nothing is corrected here
//    (a reset still ends the tracker's correction).
//
// Plain logic on the Clock's milliseconds: the light organ applies it (LightOrgan::HandTap,
// LightOrgan::HandNudge); every front end sends the same commands.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kolibri {

enum class Nudge : uint8_t { Earlier, Later, Faster, Slower, Reset };

// "earlier", "later", "faster", "slower", "reset"; empty for anything else.
std::optional<Nudge> NudgeNamed(std::string_view name);
std::string_view NudgeName(Nudge nudge);

struct TappedTempo {
  double periodMs = 0.0;
  double beatMs = 0.0;  // the fitted beat at the last tap (a Clock time)
};

class TapTempo {
 public:
  static constexpr int kTapsForTempo = 4;
  static constexpr int kMaxTaps = 8;
  static constexpr int64_t kPauseMs = 2000;
  static constexpr int64_t kBounceMs = 100;
  static constexpr double kShortestPeriodMs = 250.0;
  static constexpr double kLongestPeriodMs = 2000.0;

  // A tap at nowMs; the tempo from the fourth tap of a run on.
  std::optional<TappedTempo> Tap(int64_t nowMs);
  // Taps of the current run (up to kMaxTaps are kept).
  int Taps() const { return count_; }
  void Reset() { count_ = 0; }

 private:
  std::array<int64_t, kMaxTaps> taps_{};  // oldest first
  int count_ = 0;
};

// The nudge's sizes.
inline constexpr double kNudgeShiftMs = 10.0;
inline constexpr double kNudgePeriodShare = 0.005;

// Tracker mode's correction: a step time for each predicted beat (both Clock times).
class StepCorrection {
 public:
  // A tracker that locks again this far from its period at the last change ends the correction.
  static constexpr double kRelockShare = 0.04;

  bool Active() const { return active_; }
  double Map(double beatMs) const { return to_ + (beatMs - from_) * factor_; }
  double Unmap(double stepMs) const { return from_ + (stepMs - to_) / factor_; }
  // The factor to the tracker's period (1 without a correction).
  double Factor() const { return factor_; }
  // The earlier/later presses in all, in ms (negative: earlier), for display.
  double ShiftMs() const { return shiftMs_; }

  // trackerPeriodMs: the tracker's period now; nowMs: where a change of factor pivots.
  void Apply(Nudge nudge, double trackerPeriodMs, double nowMs);
  // A tapped tempo: the tracker's beat nearest the tap (nearestBeatMs) steps on the tap.
  void Tapped(const TappedTempo& tempo, double nearestBeatMs, double trackerPeriodMs);
  // The tracker locked (again) with this period: a correction for a period far away ends.
  void Locked(double trackerPeriodMs);
  void Reset() { *this = StepCorrection(); }

 private:
  bool active_ = false;
  double from_ = 0.0;
  double to_ = 0.0;
  double factor_ = 1.0;
  double shiftMs_ = 0.0;
  double basePeriodMs_ = 0.0;
};

// The tempo clock's side (tracker mode off): how the clock goes on.
struct ClockChange {
  uint32_t periodMs = 0;  // the clock's period from the next tick on
  uint32_t firstMs = 0;   // from now to the next tick (at least 1)
  bool tickNow = false;   // a tick at once (a tapped beat the clock has not just ticked)
  bool retune = false;    // a new period: announced as a retune
};

// A nudge of a running clock with this period, its next tick remainingMs away. exactPeriodMs
// keeps the period before rounding to whole milliseconds, so that repeated presses add up (it
// is taken afresh when it no longer rounds to the period). Empty for Reset: the clock keeps
// nothing to reset.
std::optional<ClockChange> NudgeClock(Nudge nudge, uint32_t periodMs, int64_t remainingMs,
                                      double& exactPeriodMs);
// A tapped tempo: the clock's period, the next tick one period after the fitted beat.
ClockChange TapClock(const TappedTempo& tempo, std::optional<int64_t> lastTickMs, int64_t nowMs,
                     double& exactPeriodMs);

}  // namespace kolibri
