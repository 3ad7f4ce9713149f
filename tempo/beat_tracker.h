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

#include "capture/capture_format.h"

namespace kolibri {

// The tracker's tuning. The defaults are the measured choice (beat_tracker.md).
struct BeatTrackerSettings {
  // Two onset values per capture buffer.
  double hopSeconds = capture_format::kFramesPerBuffer / 2.0 / capture_format::kFrameRate;
  double minBpm = 55.0;  // tempi considered
  double maxBpm = 215.0;
  double priorBpm = 140.0;    // the tempo a dancer steps to most often
  double priorOctaves = 0.9;  // width of that preference (standard deviation, in octaves)
  double tempoMemorySeconds = 4.0;
  double phaseMemoryBeats = 10.0;
  double switchMargin = 0.15;      // a new tempo must beat the current one by this much ...
  double switchSeconds = 1.5;      // ... for this long
  double latencySeconds = 0.016;   // from a sound's onset to where the grid places it
  double flywheelSeconds = 8.0;    // the grid runs on this long after the last heard beat
  double subdivisionWeight = 0.5;  // of the half period beside the comb: duple metre
  double bassWeight = 2.0;         // of the bass's rise beside the high bands, for the phase
  double continuity = 0.5;         // how much the phase prefers the predicted beat
  // A change of track: the periodicity of the last seconds alone (this memory) no longer
  // fits the tempo followed ...
  double changeMemorySeconds = 1.5;
  double changeFit = 0.65;     // ... the tempo's score there below this share of the best
  double changeSeconds = 0.5;  // ... for this long: tempo and phase start afresh
  // The drums' accent says so sooner (the bass's rise follows loudness, so a track fading out
  // counts for less): its periodicity over the change memory fits the tempo followed below
  // this share of its best, for this long, while the onsets' own recent tempo has moved too.
  double drumsChangeFit = 0.85;
  double drumsChangeSeconds = 0.3;
  double changeHistorySeconds = 3.0;  // the phase after a change from this much sound only
  double settleSeconds = 3.0;  // after a change the best tempo is taken at once for this long
  // While it settles, the beat moves to the off-beat when the kick's bass there is this many
  // times that on the phase's peak: in a crossfade the new track's highs come in at full
  // strength (their rise is loudness-free) while its bass is still small against the old one's.
  double offBeatBass = 2.0;
  // The phase from a forward filter over the position within the beat: a belief over where
  // the beats fall, moved on every hop at the tempo followed, blurred by the tempo's
  // uncertainty, with a little of it going anywhere, and weighed by the drums' accent against
  // its recent level. Off (the default): the resonator's peak with its preference for the
  // predicted beat. Its settings were chosen on the tuned families alone; on the others it
  // gains, but left out in turn the modules lose a tempo (tempo/beat_tracker.md), so it is not
  // the default yet.
  bool forwardPhase = false;
  double phaseDriftBeats = 0.02;  // the phase's uncertainty growing per beat (standard deviation)
  double phaseJump = 0.0001;      // per beat, the belief that the phase moved anywhere
  double beatWidthBeats = 0.04;   // how far from the beat a hop still counts as on it
  double evidenceGain = 0.03;     // log-likelihood per hop and unit of evidence

  bool operator==(const BeatTrackerSettings&) const = default;
};

class BeatTracker {
 public:
  explicit BeatTracker(const BeatTrackerSettings& settings = {});

  // The next onset strength value, the bass's rise and the rise of the high bands with it
  // (finite, >= 0; anything else counts as 0). The tempo comes from the onset strength, the
  // phase from the drums: the kick's bass and the crack of hats and snares. Bass lines and
  // chords, which often come ahead of the beat, are left out of the phase.
  void Push(double onset, double bass, double high);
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
  static constexpr int kScoredLags = 5;  // a period's score reads five lags
  // Where a beat lies within its onset: the high bands' rise over this many beats, from
  // kPlaceBefore hops before the phase's peak to kPlaceAfter after it.
  static constexpr int kPlaceBeats = 8;
  static constexpr int kPlaceBefore = 3;
  static constexpr int kPlaceAfter = 1;

  double Ring(const std::array<double, kRing>& ring, double hop) const;
  // A lag between two whole ones: the lower and how far on; index -1 beyond the lags kept.
  struct Lag {
    int index = -1;
    double fraction = 0.0;
  };
  Lag LagAt(double lag) const;
  // The score of candidate c, as PeriodScore() at its period.
  double CandidateScore(const std::array<double, 512>& autocorrelation, int candidate) const;
  double PeriodScore(double periodHops) const;
  double PeriodScore(const std::array<double, 512>& autocorrelation, double periodHops) const;
  double BestPeriod(const std::array<double, 512>& autocorrelation, double* score) const;
  double Prior(double periodHops) const;
  // After another track began: tempo and phase afresh from the recent sound. True if so.
  bool ChangedTrack();
  // Whether the tempo followed no longer fits a recent periodicity: scores below `share` of
  // the best there, which is no multiple of it. The best period in *period either way.
  bool Misfits(const std::array<double, 512>& autocorrelation, double share, double* period) const;
  void InduceTempo();
  void SetPeriod(double periodHops, bool rebuild);
  void RebuildResonator(int64_t from = 0);
  // The phase score at hop i from its accent and the scores one period before.
  double Accumulate(int64_t i, int64_t from) const;
  void FollowPhase();
  // From the phase's peak at peakHop to the centre of the high bands' rise near it, in hops;
  // false where no such rise stands out.
  bool PlaceInOnset(int64_t peakHop, double* place) const;
  // The bass's rise on the beats at `hop` and one period apart before it, back to the change.
  double BassOnBeats(double hop) const;
  void UpdateConfidence();
  // How much a hop with this accent sounds like a beat: about 0 on average, more on a beat.
  double Evidence(double accent);
  // The forward filter's step over hop i's evidence: the belief moved on by one hop.
  void FilterHop(int64_t i);
  // The hop of the last beat by the forward filter's belief.
  double FilteredBeat() const;
  void ResetFilter();

  static constexpr int kPhaseCells = 64;  // positions within a beat the filter tells apart

  BeatTrackerSettings settings_;
  // Derived from the settings.
  int maxLag_ = 0;
  int candidates_ = 0;
  std::array<double, kMaxCandidates> candidatePeriods_{};  // hops
  std::array<double, kMaxCandidates> prior_{};
  // Each candidate's lags: half its period, then the period and its multiples.
  std::array<std::array<Lag, kScoredLags>, kMaxCandidates> candidateLags_{};
  double tempoDecay_ = 0.0;
  double meanDecay_ = 0.0;
  double phaseDecay_ = 0.0;
  double recentDecay_ = 0.0;

  int64_t hops_ = 0;
  std::array<double, kRing> onsets_{};              // the values pushed
  std::array<double, 2 * kRing> centred_{};         // minus their running mean, twice
  std::array<double, kRing> accents_{};             // the drums: high bands and bass
  std::array<double, kRing> highs_{};               // the high bands' rise alone
  std::array<double, 2 * kRing> centredAccents_{};  // the accents minus their running mean
  std::array<double, kRing> resonator_{};           // onsets accumulated one period apart
  std::array<double, 512> autocorrelation_{};
  std::array<double, 512> recentAutocorrelation_{};  // with the change memory
  std::array<double, 512> drumsAutocorrelation_{};   // of the accents, with the change memory
  double mean_ = 0.0;
  double accentMean_ = 0.0;
  std::array<double, kRing> evidence_{};  // Evidence() of each hop
  double accentLevel_ = 0.0;              // the accent over the last seconds
  double evidenceDecay_ = 0.0;
  std::array<double, kPhaseCells> belief_{};  // over where in the beat the beats fall
  double pointer_ = 0.0;                      // the cell of the newest hop: beats there fall on it

  double periodHops_ = 0.0;  // 0 until a tempo is found
  double periodSeconds_ = 0.5;
  double challenger_ = 0.0;
  int64_t challengedSince_ = -1;
  int64_t changedSince_ = -1;
  int64_t drumsChangedSince_ = -1;
  int64_t changedAt_ = 0;  // the new track's sound from here on
  int64_t settledAt_ = 0;  // until then the long memory's tempo is taken as it comes
  double salience_ = 0.0;
  double phaseSalience_ = 0.0;

  bool locked_ = false;
  bool hearing_ = false;
  bool phaseKnown_ = false;
  double beatHop_ = 0.0;    // the last beat of the grid, in hops (fractional): the phase's peak
  double placeHops_ = 0.0;  // from that peak to where the beat sits in its onset
  double lastHeardHop_ = -1e9;
  double beatStrength_ = 0.0;   // typical onset strength on a beat
  double heardStrength_ = 0.0;  // the last beats' strength
  double lastCheckedBeat_ = -1e9;
  int confidence_ = 0;
};

}  // namespace kolibri
