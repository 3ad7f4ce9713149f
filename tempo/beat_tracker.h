#pragma once
// A live beat tracker over an onset strength that comes at a steady rate (one value per hop).
// It finds the tempo from the periodicity of the last seconds, keeps a beat grid in phase
// with the music, predicts the next beat, and says how sure it is. See beat_tracker.md.
//
// Time is stream time in seconds: the value pushed as hop i (i = 0, 1, ...) belongs to the
// moment (i + 1) x hop. Everything is computed in place: after construction nothing obtains
// memory, and one object holds all its state, so several trackers can run side by side.

#include <array>
#include <cstdint>

namespace kolibri {

// The tracker's tuning. The defaults are the measured choice (beat_tracker.md).
struct BeatTrackerSettings {
  double hopSeconds = 128.0 / 11025.0;
  double minBpm = 55.0;  // tempi considered
  double maxBpm = 215.0;
  double priorBpm = 120.0;    // the tempo a dancer steps to most often
  double priorOctaves = 0.9;  // width of that preference (standard deviation, in octaves)
  double tempoMemorySeconds = 4.0;
  double phaseMemoryBeats = 6.0;
  double switchMargin = 0.15;       // a new tempo must beat the current one by this much ...
  double switchSeconds = 1.5;       // ... for this long
  double latencySeconds = 0.018;    // from a sound's onset to its strongest value
  double flywheelSeconds = 8.0;     // the grid runs on this long after the last heard beat
  double subdivisionWeight = 0.25;  // of the half period beside the comb: duple metre
  double bassWeight = 2.0;          // of the bass's rise beside the onset strength, for the phase
  double continuity = 0.5;          // how much the phase prefers the predicted beat

  bool operator==(const BeatTrackerSettings&) const = default;
};

class BeatTracker {
 public:
  explicit BeatTracker(const BeatTrackerSettings& settings = {});

  // The next onset strength value and the bass's rise with it (finite, >= 0; anything else
  // counts as 0). The tempo comes from the onset strength; the phase also leans on the bass,
  // where kick drums mark the beat.
  void Push(double onset, double bass = 0.0);
  // Forgets everything, as before the first value.
  void Reset();

  int64_t Hops() const { return hops_; }
  double Now() const { return static_cast<double>(hops_) * settings_.hopSeconds; }

  // A beat grid to step on: locked onto a tempo and phase, beats heard within the flywheel
  // time. While false there is nothing to step on.
  bool Locked() const { return locked_; }
  // The beats are heard now, not only carried on by the flywheel.
  bool Hearing() const { return locked_ && hearing_; }
  double Bpm() const { return 60.0 / periodSeconds_; }
  double PeriodSeconds() const { return periodSeconds_; }
  // The first beat of the grid at or after t (seconds); only meaningful while Locked().
  double NextBeatAfter(double t) const;
  // 0..10: how clearly the music has a beat at this tempo and how well the grid fits it.
  int Confidence() const { return confidence_; }
  // How periodic the onsets of the last seconds are at the tempo found, about 0..1.
  double Salience() const { return salience_; }

  const BeatTrackerSettings& Settings() const { return settings_; }

 private:
  static constexpr int kRing = 1024;  // hops of history, 11.9 s at 11.6 ms
  static constexpr int kMask = kRing - 1;
  static constexpr int kMaxCandidates = 160;

  double Ring(const std::array<double, kRing>& ring, double hop) const;
  double Autocorrelation(double lag) const;
  double PeriodScore(double periodHops) const;
  void InduceTempo();
  void SetPeriod(double periodHops, bool rebuild);
  void RebuildResonator();
  void FollowPhase();
  void UpdateConfidence();

  BeatTrackerSettings settings_;
  // Derived from the settings.
  int maxLag_ = 0;
  int candidates_ = 0;
  std::array<double, kMaxCandidates> candidatePeriods_{};  // hops
  std::array<double, kMaxCandidates> prior_{};
  double tempoDecay_ = 0.0;
  double meanDecay_ = 0.0;
  double phaseDecay_ = 0.0;

  int64_t hops_ = 0;
  std::array<double, kRing> onsets_{};       // the values pushed
  std::array<double, 2 * kRing> centred_{};  // minus their running mean, twice
  std::array<double, kRing> accents_{};      // with the bass's rise added
  std::array<double, kRing> resonator_{};    // onsets accumulated one period apart
  std::array<double, 512> autocorrelation_{};
  double mean_ = 0.0;

  double periodHops_ = 0.0;  // 0 until a tempo is found
  double periodSeconds_ = 0.5;
  double challenger_ = 0.0;
  int64_t challengedSince_ = -1;
  double salience_ = 0.0;
  double phaseSalience_ = 0.0;

  bool locked_ = false;
  bool hearing_ = false;
  bool phaseKnown_ = false;
  double beatHop_ = 0.0;  // the last beat of the grid, in hops (fractional)
  double lastHeardHop_ = -1e9;
  double beatStrength_ = 0.0;   // typical onset strength on a beat
  double heardStrength_ = 0.0;  // the last beats' strength
  double lastCheckedBeat_ = -1e9;
  int confidence_ = 0;
};

}  // namespace kolibri
