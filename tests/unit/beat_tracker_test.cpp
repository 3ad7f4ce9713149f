// The live beat tracker on made-up drum tracks: the tempo it finds, whether its predicted beats
// land on the drums, what it does through silence and noise, and that it is deterministic.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/live_beat_tracker.h"
#include "tests/unit/rhythm.h"

namespace kolibri {
namespace {

using testing::Rhythm;

struct Track {
  std::vector<uint8_t> bytes;
  std::vector<double> beats;  // seconds
};

// Kicks on every beat from `from` to `to`, hats where `hat` says (a share of the period
// after each beat, or none when negative).
void Beats(Rhythm& rhythm, std::vector<double>& beats, double bpm, double from, double to,
           double hat = -1.0, bool clicks = false) {
  const double period = 60.0 / bpm;
  for (double t = from; t < to - 0.01; t += period) {
    if (clicks) {
      rhythm.Click(t);
    } else {
      rhythm.Kick(t);
    }
    if (hat >= 0.0) rhythm.Hat(t + hat * period, 0.8);
    beats.push_back(t);
  }
}

struct Followed {
  std::vector<std::pair<double, double>> predictions;  // (made at, predicted beat), seconds
  std::vector<bool> locked, hearing;                   // per buffer
  double bpm = 0.0;
  int confidence = 0;
};

Followed Follow(const std::vector<uint8_t>& bytes, const BeatTrackerSettings& settings = {}) {
  LiveBeatTracker tracker(settings);
  Followed run;
  for (size_t i = 0; i + 512 <= bytes.size(); i += 512) {
    tracker.Feed(bytes.data() + i);
    run.locked.push_back(tracker.Locked());
    run.hearing.push_back(tracker.Hearing());
    if (tracker.Locked()) {
      const double now = tracker.StreamMs();
      run.predictions.emplace_back(now / 1000, tracker.NextBeatAfterMs(now) / 1000);
    }
  }
  run.bpm = tracker.Locked() ? tracker.Bpm() : 0.0;
  run.confidence = tracker.Confidence();
  return run;
}

// The two ways of deciding the phase: the forward filter over the position within the beat
// and the resonator's peak (the default).
struct PhaseModel {
  const char* name;
  BeatTrackerSettings settings;
};
std::vector<PhaseModel> PhaseModels() {
  BeatTrackerSettings filter;
  filter.forwardPhase = true;
  return {{"forward filter", filter}, {"resonator", {}}};
}

double BufferSeconds(size_t n) {
  return static_cast<double>(n + 1) * capture_format::kFramesPerBuffer / capture_format::kFrameRate;
}

// Share of the predictions made in [from, to) that fall within 35 ms of a true beat.
double OnTheBeat(const Followed& run, const std::vector<double>& beats, double from, double to) {
  int made = 0, hit = 0;
  for (const auto& [at, beat] : run.predictions) {
    if (at < from || at >= to) continue;
    ++made;
    for (double b : beats) {
      if (std::abs(beat - b) <= 0.035) {
        ++hit;
        break;
      }
    }
  }
  return made > 0 ? static_cast<double>(hit) / made : 0.0;
}

struct Case {
  std::string name;
  std::function<Track()> make;
  double bpm;  // 0: no beat
};

// 30 s of drums at `bpm`: clicks, or kicks with a hi-hat a share of the period after each
// (none when negative), at a volume (above 1 clips).
std::function<Track()> Drums(double bpm, double hat, double volume, bool clicks = false,
                             bool swingHats = false) {
  return [=] {
    Rhythm rhythm(30);
    Track track;
    Beats(rhythm, track.beats, bpm, 0.5, 30, hat, clicks);
    if (swingHats) {
      for (double b : track.beats) rhythm.Hat(b, 0.5);
    }
    track.bytes = rhythm.Capture(volume);
    return track;
  };
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Clicks: a dancer's tempo comes out as it is. Above 170 BPM the half tempo is as good a
  // reading of bare clicks and the tracker prefers it.
  for (const double bpm : {60.0, 75.0, 90.0, 120.0, 150.0, 170.0, 200.0}) {
    cases.push_back({"clicks " + std::to_string(static_cast<int>(bpm)), Drums(bpm, -1, 0.7, true),
                     bpm > 170 ? bpm / 2 : bpm});
  }
  cases.push_back({"kick with off-beat hi-hat", Drums(128, 0.5, 0.7), 128});
  cases.push_back({"swing", Drums(100, 2.0 / 3, 0.7, false, true), 100});
  cases.push_back({"clipped full scale", Drums(140, 0.5, 6.0), 140});
  cases.push_back({"quiet recording", Drums(95, 0.5, 0.04), 95});
  cases.push_back({"white noise",
                   [] {
                     Rhythm rhythm(30);
                     rhythm.WhiteNoise(0, 30, 0.5);
                     return Track{rhythm.Capture(), {}};
                   },
                   0});
  cases.push_back({"silence", [] { return Track{Rhythm(30).Capture(), {}}; }, 0});
  return cases;
}

TEST(BeatTracker, FindsTheTempoAndPredictsTheBeats) {
  for (const Case& c : Cases()) {
    for (const PhaseModel& model : PhaseModels()) {
      SCOPED_TRACE(c.name + ", " + model.name);
      const Track track = c.make();
      const Followed run = Follow(track.bytes, model.settings);
      if (c.bpm == 0) {
        for (size_t n = 0; n < run.hearing.size(); ++n) {
          ASSERT_FALSE(run.locked[n]) << "at " << BufferSeconds(n) << " s";
        }
        EXPECT_EQ(run.confidence, 0);
        continue;
      }
      EXPECT_NEAR(run.bpm, c.bpm, c.bpm * 0.02);
      EXPECT_GE(run.confidence, 6);
      // Locked within 5 s and from then on predicting the drums' beats.
      size_t first = 0;
      while (first < run.locked.size() && !run.locked[first]) ++first;
      EXPECT_LT(BufferSeconds(first), 5.0);
      EXPECT_GE(OnTheBeat(run, track.beats, 8, 30), 0.95);
    }
  }
}

// The median of (predicted beat - nearest true beat) over the predictions made in [from, to).
double MedianOffset(const Followed& run, const std::vector<double>& beats, double from, double to) {
  std::vector<double> offsets;
  for (const auto& [at, beat] : run.predictions) {
    if (at < from || at >= to) continue;
    double nearest = beats.front();
    for (double b : beats) {
      if (std::abs(beat - b) < std::abs(beat - nearest)) nearest = b;
    }
    offsets.push_back(beat - nearest);
  }
  if (offsets.empty()) return 1.0;
  std::sort(offsets.begin(), offsets.end());
  return offsets[offsets.size() / 2];
}

TEST(BeatTracker, PlacesTheBeatWhereItsSoundBegins) {
  // The same groove (a beat on every quarter, a hat on every eighth) with beats that sound
  // differently: the steps must land alike, where each beat starts, and not where its
  // strongest part comes (a swelling kick's low end peaks 30 ms in).
  struct Sound {
    std::string name;
    std::function<void(Rhythm&, double)> beat;
  };
  const Sound sounds[] = {
      {"kick at full strength with a hat",
       [](Rhythm& r, double t) {
         r.Kick(t);
         r.Hat(t, 0.6);
       }},
      {"swelling kick with a hat",
       [](Rhythm& r, double t) {
         r.SwellingKick(t);
         r.Hat(t, 0.6);
       }},
      {"click", [](Rhythm& r, double t) { r.Click(t); }},
      {"kick alone", [](Rhythm& r, double t) { r.Kick(t); }},
  };
  std::vector<double> medians;
  for (const Sound& sound : sounds) {
    SCOPED_TRACE(sound.name);
    Rhythm rhythm(30);
    std::vector<double> beats;
    const double period = 60.0 / 116;
    // Beats on every part of the hop, so that no one position within it is favoured.
    for (double t = 0.5; t < 29.9; t += period) {
      sound.beat(rhythm, t);
      rhythm.Hat(t + period / 2, 0.3);
      beats.push_back(t);
    }
    const Followed run = Follow(rhythm.Capture(0.7));
    const double median = MedianOffset(run, beats, 8, 30);
    EXPECT_LE(std::abs(median), 0.010) << median;
    medians.push_back(median);
  }
  const auto [low, high] = std::minmax_element(medians.begin(), medians.end());
  EXPECT_LE(*high - *low, 0.006);
}

TEST(BeatTracker, FollowsATempoStep) {
  Rhythm rhythm(50);
  Track track;
  Beats(rhythm, track.beats, 120, 0.5, 25, 0.5);
  Beats(rhythm, track.beats, 140, 25, 50, 0.5);
  const Followed run = Follow(rhythm.Capture(0.7));
  EXPECT_NEAR(run.bpm, 140, 2.8);
  // Back on the new beat within 6 s of the change.
  EXPECT_GE(OnTheBeat(run, track.beats, 31, 50), 0.95);
}

TEST(BeatTracker, FollowsAMixIntoAnotherTrack) {
  // Two tracks at unrelated tempi, the first faded out and the second in over 4 s, as a DJ
  // mixes them. The first is busy (clicks on the beat and between): its onsets keep their
  // periodicity while it fades, as a band's do, but its kick's low end fades with it.
  for (const auto& [from, to] : {std::pair{124.0, 156.0}, {150.0, 104.0}, {96.0, 132.0}}) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    constexpr double kFade = 20.0, kFadeSeconds = 4.0, kEnd = 40.0;
    Rhythm rhythm(kEnd);
    std::vector<double> beats;  // the new track's
    for (double t = 0.5; t < kFade + kFadeSeconds; t += 60.0 / from) {
      const double gain = std::clamp((kFade + kFadeSeconds - t) / kFadeSeconds, 0.0, 1.0);
      rhythm.Kick(t, gain);
      rhythm.Click(t + 30.0 / from, 0.4 * gain);
      rhythm.Click(t, 0.4 * gain);
    }
    for (double t = kFade + 0.05; t < kEnd - 0.01; t += 60.0 / to) {
      const double gain = std::clamp((t - kFade) / kFadeSeconds, 0.0, 1.0);
      rhythm.Kick(t, gain);
      rhythm.Hat(t + 30.0 / to, 0.8 * gain);
      rhythm.Hat(t + 45.0 / to, 0.3 * gain);
      beats.push_back(t);
    }
    const Followed run = Follow(rhythm.Capture(0.7));
    // On the new beat 5 s after the fade began, 1 s after it ended.
    EXPECT_GE(OnTheBeat(run, beats, kFade + kFadeSeconds + 1, kEnd), 0.95);
    EXPECT_NEAR(run.bpm, to, to * 0.02);
  }
}

TEST(BeatTracker, FindsTheBeatOfASkankAfterAMix) {
  // A mix into a track whose off-beat is louder in the highs than its beat (a guitar's skank
  // between soft kicks). While the tracks overlap, the new one's kick is small against the old
  // one's bass but its skank already comes through: the beat must not stay on the skank.
  for (const double from : {150.0, 140.0, 132.0}) {
    SCOPED_TRACE(std::to_string(from) + " to 120");
    constexpr double kTo = 120, kFade = 20.0, kFadeSeconds = 4.0, kEnd = 36.0;
    Rhythm rhythm(kEnd);
    for (double t = 0.5; t < kFade + kFadeSeconds; t += 60.0 / from) {
      const double gain = std::clamp((kFade + kFadeSeconds - t) / kFadeSeconds, 0.0, 1.0);
      rhythm.Kick(t, gain);
      rhythm.Hat(t + 30.0 / from, 0.5 * gain);
      rhythm.Click(t, 0.4 * gain);
    }
    std::vector<double> beats;  // the new track's
    for (double t = kFade + 0.05; t < kEnd - 0.01; t += 60.0 / kTo) {
      const double gain = std::clamp((t - kFade) / kFadeSeconds, 0.0, 1.0);
      rhythm.Kick(t, 0.6 * gain);
      rhythm.Hat(t + 30.0 / kTo, gain);
      rhythm.Click(t + 30.0 / kTo, 0.5 * gain);
      beats.push_back(t);
    }
    const Followed run = Follow(rhythm.Capture(0.7));
    // On the beat from 2 s after the fade ended.
    EXPECT_GE(OnTheBeat(run, beats, kFade + kFadeSeconds + 2, kFade + kFadeSeconds + 6), 0.95);
    EXPECT_NEAR(run.bpm, kTo, kTo * 0.02);
  }
}

// Music whose strongest accents are not on the beat, though its kick is. The kick and snare
// are quieter than what comes between them; the steps must still land on the kick.
TEST(BeatTracker, HoldsThePhaseOnTheKick) {
  struct Phase {
    std::string name;
    double bpm;
    // Adds the track's sound beside a kick on every beat.
    std::function<void(Rhythm&, double beat, double period, int k)> play;
    double volume;
  };
  const std::vector<Phase> cases = {
      // A skank: a loud hat and a click on every off-beat, the kick soft.
      {"off-beat skank", 120,
       [](Rhythm& r, double t, double p, int) {
         r.Hat(t + 0.5 * p, 1.0);
         r.Click(t + 0.5 * p, 0.5);
       },
       0.7},
      // Stabs a quarter of a beat ahead of every beat, louder in the highs than the beat.
      {"anticipated stabs", 128,
       [](Rhythm& r, double t, double p, int) {
         r.Hat(t + 0.75 * p, 1.0);
         r.Click(t + 0.75 * p, 0.6);
         r.Hat(t, 0.3);
       },
       0.7},
      // A syncopated part: a loud accent a third of a beat after every beat.
      {"accents a third late", 102,
       [](Rhythm& r, double t, double p, int) {
         r.Hat(t + p / 3, 1.0);
         r.Click(t + p / 3, 0.5);
       },
       0.7},
      // A dense, distorted full-band texture (noise that swells on every sixteenth) over a
      // kick and a snare on two and four, the whole driven into clipping.
      {"dense distorted band", 140,
       [](Rhythm& r, double t, double p, int k) {
         for (int s = 0; s < 4; ++s)
           r.WhiteNoise(t + s * p / 4, t + (s + 1) * p / 4, 0.12 + 0.04 * (s % 2));
         if (k % 2 == 1) {
           r.Hat(t, 1.0);
           r.Click(t, 0.5);
         }
       },
       3.0},
  };
  for (const Phase& c : cases) {
    for (const PhaseModel& model : PhaseModels()) {
      SCOPED_TRACE(c.name + ", " + model.name);
      Rhythm rhythm(30);
      std::vector<double> beats;
      const double period = 60.0 / c.bpm;
      int k = 0;
      for (double t = 0.5; t < 29.99; t += period, ++k) {
        rhythm.Kick(t, 0.6);
        c.play(rhythm, t, period, k);
        beats.push_back(t);
      }
      const Followed run = Follow(rhythm.Capture(c.volume), model.settings);
      EXPECT_NEAR(run.bpm, c.bpm, c.bpm * 0.02);
      EXPECT_GE(OnTheBeat(run, beats, 8, 30), 0.95);
    }
  }
}

TEST(BeatTracker, CarriesTheGridThroughABreakThenStops) {
  // 20 s of beat, 6 s of silence (carried on), 20 s of beat, 12 s of silence (given up after
  // about 8 s), 15 s of beat.
  Rhythm rhythm(73);
  Track track;
  Beats(rhythm, track.beats, 110, 0.5, 20, 0.5);
  const double period = 60.0 / 110;
  const double back = 0.5 + period * std::ceil(25.5 / period);  // the grid carries on
  Beats(rhythm, track.beats, 110, back, back + 20, 0.5);
  Beats(rhythm, track.beats, 110, back + 32, 73, 0.5);
  const Followed run = Follow(rhythm.Capture(0.7));

  const auto at = [&](double seconds) {
    return static_cast<size_t>(seconds * capture_format::kFrameRate /
                               capture_format::kFramesPerBuffer);
  };
  for (double t = 21; t < back - 0.1; t += 0.5) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(run.locked[at(t)]);
    EXPECT_FALSE(run.hearing[at(t)]);
  }
  std::vector<double> grid;  // where the beats would have gone on
  for (double t = 0.5; t < back + period; t += period) grid.push_back(t);
  EXPECT_GE(OnTheBeat(run, grid, 21, back), 0.95);  // the flywheel stays on the beat
  EXPECT_TRUE(run.hearing[at(back + 3)]);
  EXPECT_TRUE(run.locked[at(back + 20 + 7.5)]);
  EXPECT_FALSE(run.locked[at(back + 20 + 9)]);
  EXPECT_FALSE(run.locked[at(back + 31.5)]);
  EXPECT_TRUE(run.hearing[at(back + 36)]);
  EXPECT_GE(OnTheBeat(run, track.beats, back + 37, 73), 0.95);
}

TEST(BeatTracker, IsDeterministicAndKeepsItsStateToItself) {
  Rhythm first(20), second(20);
  std::vector<double> beats;
  Beats(first, beats, 125, 0.3, 20, 0.5);
  Beats(second, beats, 87, 0.1, 20, 0.5);
  const std::vector<uint8_t> a = first.Capture(0.8), b = second.Capture(0.5);

  // Alone, and interleaved buffer by buffer with a second tracker on other sound.
  for (const PhaseModel& model : PhaseModels()) {
    SCOPED_TRACE(model.name);
    LiveBeatTracker alone(model.settings), together(model.settings), other(model.settings);
    for (size_t i = 0; i + 512 <= a.size(); i += 512) {
      alone.Feed(a.data() + i);
      together.Feed(a.data() + i);
      other.Feed(b.data() + i);
      ASSERT_EQ(alone.Locked(), together.Locked());
      if (alone.Locked()) {
        ASSERT_EQ(alone.Bpm(), together.Bpm());
        ASSERT_EQ(alone.NextBeatAfterMs(alone.StreamMs()),
                  together.NextBeatAfterMs(together.StreamMs()));
        ASSERT_EQ(alone.Confidence(), together.Confidence());
      }
    }
    // The other follows its own sound, not the first's 125 (an equally loud off-beat hat makes
    // its double as likely a reading).
    const double otherBpm = other.Bpm();
    EXPECT_TRUE(std::abs(otherBpm - 87) < 2 || std::abs(otherBpm - 174) < 4) << otherBpm;
    // Reset starts afresh: the same sound gives the same grid again.
    const double end = alone.NextBeatAfterMs(alone.StreamMs());
    alone.Reset();
    for (size_t i = 0; i + 512 <= a.size(); i += 512) alone.Feed(a.data() + i);
    EXPECT_EQ(alone.NextBeatAfterMs(alone.StreamMs()), end);
  }
}

}  // namespace
}  // namespace kolibri
