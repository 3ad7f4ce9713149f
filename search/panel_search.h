#pragma once
// The search for the panel setting under which the light organ locks onto a track: the band,
// the minimum interval, and "Auto" with its bounds. Each setting runs the unchanged chain
// (Simulation) over the track; only the transform is shared, since a buffer's spectrum does
// not depend on the setting. How a run is judged is explained in panel_search.md. Nothing
// here reads files or prints: kolibri-analyze --suggest does that around it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analysis/frame_analysis.h"
#include "core/simulation.h"

namespace kolibri {

// Every buffer's band level for any band within bins 1..kBins: the magnitudes of each buffer
// summed bin by bin, so that a band's level is one subtraction and the frame analysis's own
// truncating division.
class BandLevels {
 public:
  static constexpr int kBins = 40;  // the highest bin a searched band reaches (1.7 kHz)

  // Analyses the next buffer of 512 bytes.
  void Add(const uint8_t* buffer);
  int64_t Buffers() const { return static_cast<int64_t>(sums_.size() / (kBins + 1)); }
  // Buffer n's level for the band first..last (1 <= first <= last <= kBins).
  int32_t Level(int64_t n, int first, int last) const {
    const int32_t* row = &sums_[static_cast<size_t>(n) * (kBins + 1)];
    return (row[last] - row[first - 1]) / (last - first + 1);
  }

 private:
  FrameAnalysis frames_;
  SpectrumPicture picture_;
  std::vector<int32_t> sums_;
};

// The kolibri-analyze options that give setting's beat detection (band, minimum interval, or
// "Auto" with its bounds), e.g. "--band 2-4 --min-interval 400".
std::string DetectionOptions(const PanelSetting& setting);

// The settings searched: start with its beat detection varied (band, minimum interval, "Auto"
// and its bounds), its mode and pattern kept; the start-up detection first (it wins ties).
std::vector<PanelSetting> SearchGrid(const PanelSetting& start = {});

// What the program itself shows over a run, from 10 s on (the first half of a shorter track
// is left out instead), and the judgement drawn from it.
struct RunFigures {
  PanelSetting setting;
  int medianBpm = 0;        // the BPM label shown longest-weighted median; 0: no tempo shown
  double meanAccuracy = 0;  // n of "Genauigkeit: n/10", averaged over the time
  double steadiness = 0;    // share of the time the label is within 4 % of medianBpm
  double beatRatio = 0;     // beats that came in / beats the median tempo calls for
  double gated = 0;         // share of the trigger's candidates the minimum interval turned away
  double offRetunes = 0;    // share of retunes to a period more than 4 % off the median's
  double plausibility = 0;  // 1 in the usual range of dance music, less towards 40 and 240
  double score = 0;         // higher is better; see panel_search.md
};

// Feeds the level of setting's band in every buffer to simulation (made with that setting)
// and finishes it.
void FeedLevels(Simulation& simulation, const BandLevels& levels, const PanelSetting& setting);

// Runs the chain with one setting (the whole panel; base gives the rest) over the levels and
// judges it.
RunFigures RunSetting(const BandLevels& levels, const SimulationSettings& base,
                      const PanelSetting& setting);

// Every setting of the grid, on up to `threads` threads; in the grid's order.
std::vector<RunFigures> SearchAll(const BandLevels& levels, const SimulationSettings& base,
                                  const std::vector<PanelSetting>& grid, int threads);

// Indices into runs, best first (ties keep the grid's order).
std::vector<size_t> Ranking(const std::vector<RunFigures>& runs);

// One track searched: every setting's run, the best one, and the runners-up worth trying
// instead, each the best of a band other than the best's and each other's, best first.
struct TrackSearch {
  std::vector<RunFigures> runs;  // in the grid's order
  size_t best = 0;
  std::vector<size_t> others;
};
TrackSearch SearchTrack(const BandLevels& levels, const SimulationSettings& base,
                        const std::vector<PanelSetting>& grid, int threads, size_t others);

// True when a run shows tempo within 4 % of bpm.
bool WithinFourPercent(int shownBpm, double bpm);

// The tempi a dancer steps to; outside them a run most likely shows half or double the beat.
inline constexpr int kDanceLowBpm = 85;
inline constexpr int kDanceHighBpm = 145;

// True when a run locks: it shows a tempo, and steadily (within 4 % of it at least three
// quarters of the time).
bool Locked(const RunFigures& run);

// What a track's search can honestly say about locking, beyond its best run.
struct LockVerdict {
  bool locked = false;  // the best run locks
  // When the best run does not lock but another does: the best-judged of those.
  std::optional<size_t> steady;
  // When no run locks: whether any showed a tempo at all, and the steadiest that did.
  bool anyTempo = false;
  int steadiestBpm = 0;
  double steadiest = 0;  // its steadiness
  // When the best run locks outside kDanceLowBpm..kDanceHighBpm: the best-judged run that
  // locks at its double (below) or half (above) inside that range, if any.
  std::optional<size_t> danceTempo;
};
LockVerdict JudgeLock(const TrackSearch& search);

// True when a run locks onto the tempo of another run judged best for the same track: the
// same tempo within 4 %, shown steadily.
bool LocksLike(const RunFigures& run, const RunFigures& best);

// The one setting for a whole list: the grid index that locks most tracks like their own best
// (ties: the higher summed score, then the grid's order), and how many it locks. perTrack[i]
// holds track i's runs in the grid's order, best[i] its best run.
struct ListChoice {
  size_t index = 0;
  int locked = 0;
  std::vector<size_t> lockedTracks;  // which, as indices into perTrack
};
ListChoice ChooseForList(const std::vector<std::vector<RunFigures>>& perTrack,
                         const std::vector<size_t>& best);

}  // namespace kolibri
