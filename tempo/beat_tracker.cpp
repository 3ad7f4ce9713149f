#include "tempo/beat_tracker.h"

#include <algorithm>
#include <cmath>

namespace kolibri {

namespace {

constexpr int kHarmonics = 4;
constexpr double kHarmonicWeight[kHarmonics] = {1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4};
constexpr double kHarmonicWeights = 1.0 + 1.0 / 2 + 1.0 / 3 + 1.0 / 4;
constexpr double kCandidateStep = 1.01;  // 1 % apart in tempo
constexpr int kTempoEveryHops = 4;
constexpr double kFirstTempoSeconds = 2.0;
// Salience of the onsets' periodicity: white noise stays below 0.2 (its first seconds), music
// with a beat lies between 0.3 and 0.95.
constexpr double kLockSalience = 0.25;
constexpr double kHearSalience = 0.15;
// The mean onset strength below which there is no sound to lock onto (silence gives 0).
constexpr double kSoundFloor = 0.02;
constexpr double kHeardShare = 0.35;
constexpr double kFollowRatio = 1.04;
// The high bands' rise must stand out from what lies around it by this share to place a beat.
constexpr double kPlaceContrast = 0.5;
// The forward filter's evidence is the accent against its level over this long ...
constexpr double kEvidenceMemorySeconds = 3.0;
// ... and above this floor, so that the first sound after silence counts as a rise, not as
// an infinite one.
constexpr double kAccentFloor = 1e-3;

}  // namespace

BeatTracker::BeatTracker(const BeatTrackerSettings& settings) : settings_(settings) {
  const double hop = settings_.hopSeconds;
  const double longest = 60.0 / (settings_.minBpm * hop);
  maxLag_ = std::min(static_cast<int>(autocorrelation_.size()) - 2,
                     static_cast<int>(std::ceil(kHarmonics * longest)) + 2);
  candidates_ = 0;
  for (double bpm = settings_.minBpm; bpm <= settings_.maxBpm && candidates_ < kMaxCandidates;
       bpm *= kCandidateStep) {
    candidatePeriods_[candidates_] = 60.0 / (bpm * hop);
    const double period = candidatePeriods_[candidates_];
    static_assert(kScoredLags == kHarmonics + 1);
    for (int k = 0; k <= kHarmonics; ++k) {
      candidateLags_[candidates_][k] = LagAt(k == 0 ? 0.5 * period : k * period);
    }
    const double octaves = std::log2(bpm / settings_.priorBpm) / settings_.priorOctaves;
    prior_[candidates_] = std::exp(-0.5 * octaves * octaves);
    ++candidates_;
  }
  tempoDecay_ = std::exp(-hop / settings_.tempoMemorySeconds);
  meanDecay_ = std::exp(-hop / 1.0);
  phaseDecay_ = std::exp(-1.0 / settings_.phaseMemoryBeats);
  recentDecay_ = std::exp(-hop / settings_.changeMemorySeconds);
  evidenceDecay_ = std::exp(-hop / kEvidenceMemorySeconds);
  Reset();
}

void BeatTracker::Reset() {
  hops_ = 0;
  onsets_.fill(0.0);
  accents_.fill(0.0);
  highs_.fill(0.0);
  centred_.fill(0.0);
  resonator_.fill(0.0);
  autocorrelation_.fill(0.0);
  recentAutocorrelation_.fill(0.0);
  drumsAutocorrelation_.fill(0.0);
  centredAccents_.fill(0.0);
  mean_ = 0.0;
  accentMean_ = 0.0;
  evidence_.fill(0.0);
  accentLevel_ = 0.0;
  ResetFilter();
  periodHops_ = 0.0;
  periodSeconds_ = 0.5;
  challenger_ = 0.0;
  challengedSince_ = -1;
  changedSince_ = -1;
  drumsChangedSince_ = -1;
  changedAt_ = 0;
  settledAt_ = 0;
  salience_ = 0.0;
  locked_ = false;
  hearing_ = false;
  beatHop_ = 0.0;
  placeHops_ = 0.0;
  lastHeardHop_ = -1e9;
  beatStrength_ = 0.0;
  heardStrength_ = 0.0;
  lastCheckedBeat_ = -1e9;
  phaseKnown_ = false;
  confidence_ = 0;
}

double BeatTracker::Ring(const std::array<double, kRing>& ring, double hop) const {
  // Linear interpolation between the two values around a fractional hop; nothing before the
  // first value or further back than the ring holds.
  const double floor = std::floor(hop);
  const auto j = static_cast<int64_t>(floor);
  if (j < 0 || j + 1 >= hops_ + 1 || hops_ - j > kRing - 1) return 0.0;
  const double f = hop - floor;
  const double a = ring[j & kMask];
  const double b = j + 1 < hops_ ? ring[(j + 1) & kMask] : a;
  return a + f * (b - a);
}

namespace {

// The autocorrelation between two whole lags.
double Interpolated(const std::array<double, 512>& autocorrelation, int maxLag, double lag) {
  const double floor = std::floor(lag);
  const auto l = static_cast<int>(floor);
  if (l < 0 || l + 1 > maxLag) return 0.0;
  const double f = lag - floor;
  return autocorrelation[l] + f * (autocorrelation[l + 1] - autocorrelation[l]);
}

// Whether two periods are the same or one a whole multiple of the other (up to 4), within
// the tempo's follow range: one grid explains both.
bool Related(double a, double b) {
  const double ratio = a > b ? a / b : b / a;
  for (const double k : {1.0, 2.0, 3.0, 4.0}) {
    if (ratio < k * kFollowRatio && ratio > k / kFollowRatio) return true;
  }
  return false;
}

}  // namespace

double BeatTracker::PeriodScore(const std::array<double, 512>& autocorrelation,
                                double periodHops) const {
  double score = settings_.subdivisionWeight *
                 std::max(0.0, Interpolated(autocorrelation, maxLag_, 0.5 * periodHops));
  for (int k = 0; k < kHarmonics; ++k) {
    score += kHarmonicWeight[k] * Interpolated(autocorrelation, maxLag_, (k + 1) * periodHops);
  }
  return std::max(0.0, score);
}

BeatTracker::Lag BeatTracker::LagAt(double lag) const {
  const double floor = std::floor(lag);
  const auto l = static_cast<int>(floor);
  if (l < 0 || l + 1 > maxLag_) return {};
  return {l, lag - floor};
}

double BeatTracker::CandidateScore(const std::array<double, 512>& autocorrelation,
                                   int candidate) const {
  // As PeriodScore() at the candidate's period, from lags worked out once.
  const auto value = [&](const Lag& lag) {
    if (lag.index < 0) return 0.0;
    const double a = autocorrelation[lag.index];
    return a + lag.fraction * (autocorrelation[lag.index + 1] - a);
  };
  const auto& lags = candidateLags_[candidate];
  double score = settings_.subdivisionWeight * std::max(0.0, value(lags[0]));
  for (int k = 0; k < kHarmonics; ++k) score += kHarmonicWeight[k] * value(lags[k + 1]);
  return std::max(0.0, score);
}

double BeatTracker::PeriodScore(double periodHops) const {
  return PeriodScore(autocorrelation_, periodHops);
}

double BeatTracker::Prior(double periodHops) const {
  const double octaves =
      std::log2(60.0 / (periodHops * settings_.hopSeconds) / settings_.priorBpm) /
      settings_.priorOctaves;
  return std::exp(-0.5 * octaves * octaves);
}

double BeatTracker::BestPeriod(const std::array<double, 512>& autocorrelation,
                               double* score) const {
  std::array<double, kMaxCandidates> scores{};
  int best = 0;
  for (int c = 0; c < candidates_; ++c) {
    scores[c] = CandidateScore(autocorrelation, c) * prior_[c];
    if (scores[c] > scores[best]) best = c;
  }
  *score = scores[best];
  // Between candidates: the vertex of the parabola through the best and its neighbours, on
  // the log scale the candidates are spaced on.
  double period = candidatePeriods_[best];
  if (best > 0 && best + 1 < candidates_) {
    const double a = scores[best - 1], b = scores[best], c = scores[best + 1];
    const double denominator = a - 2 * b + c;
    if (denominator < 0.0) {
      const double offset = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
      period *= std::pow(kCandidateStep, -offset);
    }
  }
  return period;
}

void BeatTracker::Push(double onset, double bass, double high) {
  const auto valid = [](double x) { return x >= 0.0 && std::isfinite(x) ? x : 0.0; };
  onset = valid(onset);
  bass = valid(bass);
  high = valid(high);
  const int64_t i = hops_;
  onsets_[i & kMask] = onset;
  mean_ = meanDecay_ * mean_ + (1.0 - meanDecay_) * onset;
  const double x = onset - mean_;
  const double accent = high + settings_.bassWeight * bass;
  accentMean_ = meanDecay_ * accentMean_ + (1.0 - meanDecay_) * accent;
  const double y = accent - accentMean_;
  // Kept twice over, so that the lags read one run of memory back from the newest value.
  const auto at = static_cast<size_t>(i & kMask);
  centred_[at] = x;
  centred_[at + kRing] = x;
  centredAccents_[at] = y;
  centredAccents_[at + kRing] = y;
  const double* newest = centred_.data() + at + kRing;
  const double* newestAccent = centredAccents_.data() + at + kRing;
  for (int l = 0; l <= maxLag_; ++l) {
    const double product = x * newest[-l];
    autocorrelation_[l] = tempoDecay_ * autocorrelation_[l] + product;
    recentAutocorrelation_[l] = recentDecay_ * recentAutocorrelation_[l] + product;
    drumsAutocorrelation_[l] = recentDecay_ * drumsAutocorrelation_[l] + y * newestAccent[-l];
  }
  accents_[i & kMask] = accent;
  highs_[i & kMask] = high;
  resonator_[i & kMask] = periodHops_ > 0.0 ? Accumulate(i, 0) : accent;
  if (settings_.forwardPhase) {
    evidence_[i & kMask] = Evidence(accent);
    if (periodHops_ > 0.0) FilterHop(i);
  }
  ++hops_;

  if (hops_ % kTempoEveryHops == 0) InduceTempo();
  if (hops_ % 2 == 0) {
    FollowPhase();
    UpdateConfidence();
  }
}

void BeatTracker::InduceTempo() {
  if (static_cast<double>(hops_) * settings_.hopSeconds < kFirstTempoSeconds) return;
  double bestScore = 0.0;
  const double period = BestPeriod(autocorrelation_, &bestScore);
  if (bestScore <= 0.0) {
    salience_ = 0.0;
    return;
  }
  const double energy = autocorrelation_[0];
  salience_ = energy > 0.0 ? PeriodScore(period) / (energy * kHarmonicWeights) : 0.0;

  const bool free = periodHops_ <= 0.0 || !locked_;
  if (free) {
    if (salience_ >= kLockSalience && mean_ >= kSoundFloor) {
      SetPeriod(period, true);
      lastHeardHop_ = static_cast<double>(hops_);
      locked_ = true;
    }
    challengedSince_ = -1;
    changedSince_ = -1;
    drumsChangedSince_ = -1;
    return;
  }
  if (ChangedTrack()) return;
  const double ratio = period / periodHops_;
  if (hops_ < settledAt_ && (ratio >= kFollowRatio || ratio <= 1.0 / kFollowRatio)) {
    // Right after a change the long memory holds only the new track: its choice stands.
    SetPeriod(period, false);
    RebuildResonator(changedAt_);
    challengedSince_ = -1;
    return;
  }
  if (ratio < kFollowRatio && ratio > 1.0 / kFollowRatio) {
    SetPeriod(periodHops_ + 0.25 * (period - periodHops_), false);
    challengedSince_ = -1;
    return;
  }
  const double current = PeriodScore(periodHops_) * Prior(periodHops_);
  if (bestScore <= current * (1.0 + settings_.switchMargin)) {
    challengedSince_ = -1;
    return;
  }
  const double challengerRatio = challenger_ > 0.0 ? period / challenger_ : 0.0;
  if (challengedSince_ < 0 || challengerRatio >= kFollowRatio ||
      challengerRatio <= 1.0 / kFollowRatio) {
    challenger_ = period;
    challengedSince_ = hops_;
    return;
  }
  challenger_ = period;
  if (static_cast<double>(hops_ - challengedSince_) * settings_.hopSeconds >=
      settings_.switchSeconds) {
    SetPeriod(period, true);
    challengedSince_ = -1;
  }
}

void BeatTracker::SetPeriod(double periodHops, bool rebuild) {
  periodHops_ = periodHops;
  periodSeconds_ = periodHops * settings_.hopSeconds;
  if (rebuild) RebuildResonator();
}

bool BeatTracker::Misfits(const std::array<double, 512>& autocorrelation, double share,
                          double* period) const {
  // The recent sound's own tempo, scored as the long memory's is.
  double bestScore = 0.0;
  *period = BestPeriod(autocorrelation, &bestScore);
  const double energy = autocorrelation[0];
  const double salience =
      energy > 0.0 ? PeriodScore(autocorrelation, *period) / (energy * kHarmonicWeights) : 0.0;
  const double current = PeriodScore(autocorrelation, periodHops_) * Prior(periodHops_);
  return salience >= kLockSalience && mean_ >= kSoundFloor && current < share * bestScore &&
         !Related(*period, periodHops_);
}

bool BeatTracker::ChangedTrack() {
  // Either sign must hold for its time on end before the change is taken.
  const auto lasted = [&](bool sign, int64_t* since, double seconds) {
    if (!sign) {
      *since = -1;
      return false;
    }
    if (*since < 0) *since = hops_;
    return static_cast<double>(hops_ - *since) * settings_.hopSeconds >= seconds;
  };
  double period = 0.0;
  const bool onsets = Misfits(recentAutocorrelation_, settings_.changeFit, &period);
  // The drums' sign alone would also take a fill or a syncopated bar for a new track: the
  // onsets' recent tempo must have left the one followed as well.
  double drumsPeriod = 0.0;
  const bool drums = !Related(period, periodHops_) &&
                     Misfits(drumsAutocorrelation_, settings_.drumsChangeFit, &drumsPeriod);
  const bool byOnsets = lasted(onsets, &changedSince_, settings_.changeSeconds);
  const bool byDrums = lasted(drums, &drumsChangedSince_, settings_.drumsChangeSeconds);
  if (!byOnsets && !byDrums) return false;
  // Another track: what the long memory knew of the old one only holds the new tempo back.
  autocorrelation_ = recentAutocorrelation_;
  SetPeriod(period, false);
  changedAt_ = hops_ - static_cast<int64_t>(settings_.changeHistorySeconds / settings_.hopSeconds);
  settledAt_ = hops_ + static_cast<int64_t>(settings_.settleSeconds / settings_.hopSeconds);
  RebuildResonator(changedAt_);
  lastHeardHop_ = static_cast<double>(hops_);
  beatStrength_ = 0.0;
  challengedSince_ = -1;
  changedSince_ = -1;
  drumsChangedSince_ = -1;
  return true;
}

double BeatTracker::Accumulate(int64_t i, int64_t from) const {
  // Reads only hops before i, and none before `from`.
  const double accent = accents_[i & kMask];
  const double back = static_cast<double>(i) - periodHops_;
  return accent + (back >= static_cast<double>(from) ? phaseDecay_ * Ring(resonator_, back) : 0.0);
}

void BeatTracker::RebuildResonator(int64_t from) {
  // The accumulation at the new period over the history the ring still holds, or from the
  // hop `from` on.
  const int64_t first = std::max<int64_t>({0, from, hops_ - (kRing - 1)});
  const int64_t keep = hops_;
  for (int64_t i = first; i < keep; ++i) {
    hops_ = i;  // Ring() reads only what was written before hop i
    resonator_[i & kMask] = Accumulate(i, first);
  }
  hops_ = keep;
  if (settings_.forwardPhase) {
    ResetFilter();
    for (int64_t i = first; i < keep; ++i) FilterHop(i);
  }
  beatHop_ = static_cast<double>(hops_ - 1);
  placeHops_ = 0.0;
  lastCheckedBeat_ = -1e9;
  // No phase to be continuous with yet.
  phaseKnown_ = false;
}

void BeatTracker::FollowPhase() {
  if (periodHops_ <= 0.0) return;
  const int64_t last = hops_ - 1;
  const auto span = static_cast<int64_t>(std::floor(periodHops_));
  // The beat of the grid at or before the newest value, as predicted so far.
  const double predicted =
      beatHop_ + std::floor((static_cast<double>(last) - beatHop_) / periodHops_) * periodHops_;
  int64_t bestHop = last;
  double bestValue = -1.0;
  double sum = 0.0;
  for (int64_t j = last - span + 1; j <= last; ++j) {
    const double value = resonator_[j & kMask];
    sum += value;
    // Both lie within the last period, so the distance is below a period already.
    double distance = std::abs(static_cast<double>(j) - predicted);
    if (distance >= periodHops_) distance = std::fmod(distance, periodHops_);
    distance = std::min(distance, periodHops_ - distance) / periodHops_;  // 0..0.5
    const double continuity = phaseKnown_ ? settings_.continuity : 0.0;
    const double weighted = value * (1.0 - continuity * 4.0 * distance * distance);
    if (weighted > bestValue) {
      bestValue = weighted;
      bestHop = j;
    }
  }
  const double filtered = settings_.forwardPhase ? FilteredBeat() : 0.0;
  if (settings_.forwardPhase) {
    // The filter's belief holds its own continuity and its own vote of the bass.
    bestHop = std::lround(filtered);
  } else if (hops_ < settledAt_ && settings_.offBeatBass > 0.0 && settings_.bassWeight > 0.0) {
    // Right after a change the accent can still favour the new track's off-beat (see
    // offBeatBass); the kick says which of the two is the beat.
    const double offBeat = static_cast<double>(bestHop) - 0.5 * periodHops_;
    if (BassOnBeats(offBeat) > settings_.offBeatBass * BassOnBeats(static_cast<double>(bestHop))) {
      bestHop = std::lround(offBeat);
      if (bestHop < last - span + 1) bestHop = std::min(last, std::lround(offBeat + periodHops_));
    }
  }
  double offset = 0.0;
  if (settings_.forwardPhase) {
    offset = filtered - static_cast<double>(bestHop);
  } else if (bestHop > last - span + 1 && bestHop < last) {
    const double a = resonator_[(bestHop - 1) & kMask], b = resonator_[bestHop & kMask],
                 c = resonator_[(bestHop + 1) & kMask];
    const double denominator = a - 2 * b + c;
    if (denominator < 0.0) offset = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
  }
  beatHop_ = static_cast<double>(bestHop) + offset;
  phaseKnown_ = true;
  const double mean = sum / static_cast<double>(span);
  const double peak = resonator_[bestHop & kMask];
  double place = 0.0;
  placeHops_ = PlaceInOnset(bestHop, &place) ? place - offset : 0.0;
  phaseSalience_ = peak > 0.0 ? (peak - mean) / peak : 0.0;

  // Judge each beat of the grid once it has passed: was there an onset on it?
  const double beat = beatHop_;
  if (beat + 2.0 <= static_cast<double>(last) && beat > lastCheckedBeat_ + 0.5 * periodHops_) {
    lastCheckedBeat_ = beat;
    const auto centre = static_cast<int64_t>(std::lround(beat));
    double strength = 0.0;
    for (int64_t j = centre - 2; j <= centre + 2; ++j) {
      if (j >= 0 && j <= last && last - j < kRing)
        strength = std::max(strength, onsets_[j & kMask]);
    }
    const bool heard =
        strength > 0.0 && strength >= kHeardShare * beatStrength_ && salience_ >= kHearSalience;
    if (heard) {
      lastHeardHop_ = beat;
      beatStrength_ = beatStrength_ <= 0.0 ? strength : 0.85 * beatStrength_ + 0.15 * strength;
    }
    hearing_ = heard;
  }
  locked_ = (static_cast<double>(hops_) - lastHeardHop_) * settings_.hopSeconds <=
            settings_.flywheelSeconds;
}

double BeatTracker::BassOnBeats(double hop) const {
  // The bass's rise is what the accent holds beside the high bands'; a kick's low end builds
  // over two frames, so the largest of the hops around each beat counts.
  constexpr int kBeats = 16;
  double sum = 0.0;
  for (int k = 0; k < kBeats; ++k) {
    const double centre = hop - k * periodHops_;
    if (centre < static_cast<double>(changedAt_)) break;
    double top = 0.0;
    for (int d = -1; d <= 1; ++d) {
      top = std::max(top, Ring(accents_, centre + d) - Ring(highs_, centre + d));
    }
    sum += top;
  }
  return sum / settings_.bassWeight;
}

bool BeatTracker::PlaceInOnset(int64_t peakHop, double* place) const {
  // The phase's peak lies where the drums' accent is strongest, and that depends on how the
  // beat sounds: a kick that starts at full strength peaks a frame after it begins, a sampled
  // kick whose low end swells peaks two or three frames later, at its bass. The high bands'
  // rise (the click, the crack, the hat) comes at the start of either, so the beat is placed
  // at the centre of that rise, averaged over the last beats: the largest value near the
  // peak and its neighbours, weighed by their height above the smallest.
  constexpr int n = kPlaceBefore + kPlaceAfter + 1;
  std::array<double, n> profile{};
  for (int k = 0; k < kPlaceBeats; ++k) {
    const double centre = static_cast<double>(peakHop - kPlaceBefore) - k * periodHops_;
    // Not into the track before a change: its beats lie elsewhere.
    if (k > 0 && centre < static_cast<double>(changedAt_)) break;
    for (int d = 0; d < n; ++d) profile[d] += Ring(highs_, centre + d);
  }
  int top = 0;
  double low = profile[0];
  for (int d = 1; d < n; ++d) {
    if (profile[d] > profile[top]) top = d;
    low = std::min(low, profile[d]);
  }
  // No rise that stands out (drums without highs, or hats on every hop): the peak stays.
  if (!(profile[top] > 0.0) || profile[top] - low < kPlaceContrast * profile[top]) return false;
  double weights = 0.0, moments = 0.0;
  for (int d = std::max(0, top - 1); d <= std::min(n - 1, top + 1); ++d) {
    weights += profile[d] - low;
    moments += (profile[d] - low) * d;
  }
  *place = moments / weights - kPlaceBefore;
  return true;
}

double BeatTracker::Evidence(double accent) {
  // The drums' accent against its level over the last seconds, less one: about 0 on average,
  // above it where the drums strike harder than usual. Linear, not compressed: the filter's
  // belief is the sum of these one period apart, as the resonator's is of the accents, and a
  // compressed evidence let the many hats between the beats outweigh the kicks on them.
  const double evidence = accent / (accentLevel_ + kAccentFloor) - 1.0;
  accentLevel_ = evidenceDecay_ * accentLevel_ + (1.0 - evidenceDecay_) * accent;
  return evidence;
}

void BeatTracker::ResetFilter() {
  belief_.fill(1.0 / kPhaseCells);
  pointer_ = 0.0;
}

void BeatTracker::FilterHop(int64_t i) {
  constexpr int m = kPhaseCells;
  const double period = periodHops_;
  pointer_ += m / period;
  pointer_ -= m * std::floor(pointer_ / m);
  // The tempo is known only so far: the belief spreads by the drift per beat, a share of a
  // hop's worth each hop, and a little of it goes anywhere (the band may turn the beat round).
  const double drift = settings_.phaseDriftBeats * m;
  const double spread = std::min(0.25, 0.5 * drift * drift / period);
  const double jump = settings_.phaseJump / period;
  std::array<double, kPhaseCells> moved{};
  for (int c = 0; c < m; ++c) {
    const double left = belief_[(c + m - 1) % m], right = belief_[(c + 1) % m];
    moved[c] =
        (1.0 - jump) * (spread * (left + right) + (1.0 - 2.0 * spread) * belief_[c]) + jump / m;
  }
  // The hop's evidence counts for the cells whose beats fall on it now.
  const double evidence = settings_.evidenceGain * evidence_[i & kMask];
  const double width = std::max(0.5, settings_.beatWidthBeats * m);
  const int reach = static_cast<int>(std::ceil(3.0 * width));
  const auto centre = static_cast<int>(std::lround(pointer_));
  for (int d = -reach; d <= reach; ++d) {
    const int c = ((centre + d) % m + m) % m;
    double distance = static_cast<double>(c) - pointer_;
    distance -= m * std::round(distance / m);
    moved[c] *= std::exp(evidence * std::exp(-0.5 * distance * distance / (width * width)));
  }
  double sum = 0.0;
  for (const double p : moved) sum += p;
  if (!(sum > 0.0) || !std::isfinite(sum)) {
    ResetFilter();
    return;
  }
  for (int c = 0; c < m; ++c) belief_[c] = moved[c] / sum;
}

double BeatTracker::FilteredBeat() const {
  constexpr int m = kPhaseCells;
  int best = 0;
  for (int c = 1; c < m; ++c) {
    if (belief_[c] > belief_[best]) best = c;
  }
  // Between cells: the vertex of the parabola through the best and its neighbours.
  double cell = best;
  const double a = belief_[(best + m - 1) % m], b = belief_[best], c = belief_[(best + 1) % m];
  const double denominator = a - 2 * b + c;
  if (denominator < 0.0) cell += std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
  double since = pointer_ - cell;
  since -= m * std::floor(since / m);
  return static_cast<double>(hops_ - 1) - since * periodHops_ / m;
}

void BeatTracker::UpdateConfidence() {
  if (!locked_) {
    confidence_ = 0;
    return;
  }
  const double periodic = std::clamp((salience_ - kHearSalience) / 0.5, 0.0, 1.0);
  const double phase = std::clamp(phaseSalience_ / 0.6, 0.0, 1.0);
  double value = std::sqrt(periodic * phase);
  if (!hearing_) value *= 0.5;
  confidence_ = static_cast<int>(std::lround(10.0 * value));
}

double BeatTracker::NextBeatAfter(double t) const {
  const double beat =
      (beatHop_ + placeHops_ + 1.0) * settings_.hopSeconds - settings_.latencySeconds;
  const double n = std::ceil((t - beat) / periodSeconds_);
  return beat + std::max(0.0, n) * periodSeconds_;
}

}  // namespace kolibri
