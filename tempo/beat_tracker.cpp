#include "tempo/beat_tracker.h"

#include <algorithm>
#include <cmath>

namespace kolibri {

namespace {

constexpr int kHarmonics = 4;
constexpr double kHarmonicWeight[kHarmonics] = {1.0, 1.0 / 2, 1.0 / 3, 1.0 / 4};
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
    const double octaves = std::log2(bpm / settings_.priorBpm) / settings_.priorOctaves;
    prior_[candidates_] = std::exp(-0.5 * octaves * octaves);
    ++candidates_;
  }
  tempoDecay_ = std::exp(-hop / settings_.tempoMemorySeconds);
  meanDecay_ = std::exp(-hop / 1.0);
  phaseDecay_ = std::exp(-1.0 / settings_.phaseMemoryBeats);
  Reset();
}

void BeatTracker::Reset() {
  hops_ = 0;
  onsets_.fill(0.0);
  accents_.fill(0.0);
  centred_.fill(0.0);
  resonator_.fill(0.0);
  autocorrelation_.fill(0.0);
  mean_ = 0.0;
  periodHops_ = 0.0;
  periodSeconds_ = 0.5;
  challenger_ = 0.0;
  challengedSince_ = -1;
  salience_ = 0.0;
  locked_ = false;
  hearing_ = false;
  beatHop_ = 0.0;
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

double BeatTracker::Autocorrelation(double lag) const {
  const double floor = std::floor(lag);
  const auto l = static_cast<int>(floor);
  if (l < 0 || l + 1 > maxLag_) return 0.0;
  const double f = lag - floor;
  return autocorrelation_[l] + f * (autocorrelation_[l + 1] - autocorrelation_[l]);
}

double BeatTracker::PeriodScore(double periodHops) const {
  double score = settings_.subdivisionWeight * std::max(0.0, Autocorrelation(0.5 * periodHops));
  for (int k = 0; k < kHarmonics; ++k) {
    score += kHarmonicWeight[k] * Autocorrelation((k + 1) * periodHops);
  }
  return std::max(0.0, score);
}

void BeatTracker::Push(double onset, double bass) {
  if (!(onset >= 0.0) || !std::isfinite(onset)) onset = 0.0;
  if (!(bass >= 0.0) || !std::isfinite(bass)) bass = 0.0;
  const int64_t i = hops_;
  onsets_[i & kMask] = onset;
  mean_ = meanDecay_ * mean_ + (1.0 - meanDecay_) * onset;
  const double x = onset - mean_;
  // Kept twice over, so that the lags read one run of memory back from the newest value.
  const auto at = static_cast<size_t>(i & kMask);
  centred_[at] = x;
  centred_[at + kRing] = x;
  const double* newest = centred_.data() + at + kRing;
  for (int l = 0; l <= maxLag_; ++l) {
    autocorrelation_[l] = tempoDecay_ * autocorrelation_[l] + x * newest[-l];
  }
  const double accent = onset + settings_.bassWeight * bass;
  accents_[i & kMask] = accent;
  double accumulated = accent;
  if (periodHops_ > 0.0) {
    accumulated += phaseDecay_ * Ring(resonator_, static_cast<double>(i) - periodHops_);
  }
  resonator_[i & kMask] = accumulated;
  ++hops_;

  if (hops_ % kTempoEveryHops == 0) InduceTempo();
  if (hops_ % 2 == 0) {
    FollowPhase();
    UpdateConfidence();
  }
}

void BeatTracker::InduceTempo() {
  if (static_cast<double>(hops_) * settings_.hopSeconds < kFirstTempoSeconds) return;
  std::array<double, kMaxCandidates> scores{};
  int best = 0;
  for (int c = 0; c < candidates_; ++c) {
    scores[c] = PeriodScore(candidatePeriods_[c]) * prior_[c];
    if (scores[c] > scores[best]) best = c;
  }
  if (scores[best] <= 0.0) {
    salience_ = 0.0;
    return;
  }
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
  const double energy = autocorrelation_[0];
  double weights = 0.0;
  for (double w : kHarmonicWeight) weights += w;
  salience_ = energy > 0.0 ? PeriodScore(period) / (energy * weights) : 0.0;

  const bool free = periodHops_ <= 0.0 || !locked_;
  if (free) {
    if (salience_ >= kLockSalience && mean_ >= kSoundFloor) {
      SetPeriod(period, true);
      lastHeardHop_ = static_cast<double>(hops_);
      locked_ = true;
    }
    challengedSince_ = -1;
    return;
  }
  const double ratio = period / periodHops_;
  if (ratio < kFollowRatio && ratio > 1.0 / kFollowRatio) {
    SetPeriod(periodHops_ + 0.25 * (period - periodHops_), false);
    challengedSince_ = -1;
    return;
  }
  const double priorNow = std::exp(
      -0.5 * std::pow(std::log2(60.0 / (periodHops_ * settings_.hopSeconds) / settings_.priorBpm) /
                          settings_.priorOctaves,
                      2));
  const double current = PeriodScore(periodHops_) * priorNow;
  if (scores[best] <= current * (1.0 + settings_.switchMargin)) {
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

void BeatTracker::RebuildResonator() {
  // The accumulation at the new period over the history the ring still holds.
  const int64_t first = std::max<int64_t>(0, hops_ - (kRing - 1));
  const int64_t keep = hops_;
  for (int64_t i = first; i < keep; ++i) {
    hops_ = i;  // Ring() reads only what was written before hop i
    resonator_[i & kMask] = accents_[i & kMask] + phaseDecay_ * Ring(resonator_, i - periodHops_);
  }
  hops_ = keep;
  beatHop_ = static_cast<double>(hops_ - 1);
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
  double offset = 0.0;
  if (bestHop > last - span + 1 && bestHop < last) {
    const double a = resonator_[(bestHop - 1) & kMask], b = resonator_[bestHop & kMask],
                 c = resonator_[(bestHop + 1) & kMask];
    const double denominator = a - 2 * b + c;
    if (denominator < 0.0) offset = std::clamp(0.5 * (a - c) / denominator, -0.5, 0.5);
  }
  beatHop_ = static_cast<double>(bestHop) + offset;
  phaseKnown_ = true;
  const double mean = sum / static_cast<double>(span);
  const double peak = resonator_[bestHop & kMask];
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
  const double beat = (beatHop_ + 1.0) * settings_.hopSeconds - settings_.latencySeconds;
  const double n = std::ceil((t - beat) / periodSeconds_);
  return beat + std::max(0.0, n) * periodSeconds_;
}

}  // namespace kolibri
