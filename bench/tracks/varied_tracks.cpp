// Writes General MIDI songs played as a band would: timing jitter, swing, instruments ahead of
// or behind the beat, varied velocities, real drum kits (the soundfonts' Room, Power,
// Electronic, TR-808, Jazz and Brush kits), and genres whose kick is weak or syncopated
// (one-drop reggae, boom-bap, half-time drum and bass, swing, funk, bossa, breakbeat) beside
// steady four-on-the-floor, rock and metal, from 60 to 190 BPM. Some songs open without
// drums, some drop the drums for a few seconds in the middle; every eighth bar ends in a fill.
// Each song lasts about a minute at one constant tempo.
//
//   varied_tracks OUT_DIR
//       writes OUT_DIR/NAME.mid and OUT_DIR/NAME.beats (the counted beats in seconds, one a
//       line, on the tempo's grid, which the players stray around but never leave) and prints
//       "NAME BPM GENRE SOUNDFONT" a line for each, SOUNDFONT a name for the renderer to map:
//       fluidr3, timgm6mb or musescore

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "midi_file.h"

namespace {

using kolibri::bench::kTicksPerQuarter;
using kolibri::bench::MidiSong;
using kolibri::bench::Random;

// A drum voice over a bar: 'X' accent, 'x' hit, 'o' ghost, '.' rest; push: ms behind (+) or
// ahead of (-) the grid when the band plays loosely.
struct DrumLine {
  int key;
  const char* steps;
  int pushMs = 0;
};

struct Genre {
  const char* name;
  std::vector<int> tempos;  // one song each, in counted beats a minute
  int steps;                // steps a bar
  int stepsPerQuarter;      // 4 sixteenths, 3 triplets, 2 eighths
  int beatSteps;            // steps a counted beat (3 in 6/8: a dotted quarter)
  int swingSteps;           // 0 straight, 1 sixteenths swung, 2 eighths swung
  double swing;             // how far the swung step moves late, in steps (1/3: a triplet)
  int kit;                  // GM drum kit (program on the drum channel)
  std::vector<DrumLine> drums;
  int bassProgram;
  const char* bass;  // 'x' root, '8' octave, '5' fifth, '3' minor third, '-' held, '.' rest
  int chordProgram;
  const char* chords;
  int key;  // the first chord's root, a MIDI note in the bass octave
};

using namespace kolibri::bench::drum;
// GM kits.
constexpr int kStandardKit = 0, kRoomKit = 8, kPowerKit = 16, kElectronicKit = 24, kTr808Kit = 25,
              kJazzKit = 32, kBrushKit = 40;

std::vector<Genre> Genres() {
  return {
      {"reggae",
       {68, 76, 84},
       16,
       4,
       4,
       2,
       0.12,
       kRoomKit,
       {{kKick, "........X......."},
        {kRim, "........x......."},
        {kClosedHat, "x.o.x.o.x.o.x.o.", -4}},
       33,
       "x-----5-....x-8-",
       16,
       "..x...x...x...x.",
       43},
      {"hiphop",
       {84, 90, 96},
       16,
       4,
       4,
       2,
       0.28,
       kTr808Kit,
       {{kKick, "x......x.xx....."},
        {kSnare, "....X.......X...", 15},
        {kClosedHat, "x.x.x.x.x.x.x.xo"}},
       38,
       "x------x.x------",
       4,
       "x.......x.......",
       41},
      {"dubstep",
       {140, 150},
       16,
       4,
       4,
       0,
       0,
       kElectronicKit,
       {{kKick, "x.........x....."},
        {kSnare, "........X.......", 6},
        {kClosedHat, "x.x.x.x.x.x.xxx."}},
       38,
       "x-------x---5---",
       81,
       "x---------------",
       38},
      {"dnb",
       {170, 174, 178},
       16,
       4,
       4,
       0,
       0,
       kElectronicKit,
       {{kKick, "x.........x....."},
        {kSnare, "....X.......X...", 4},
        {kClosedHat, "xoxxxoxxxoxxxoxo", -3}},
       38,
       "x---------x-----",
       89,
       "x---------------",
       38},
      {"dnb-halftime",
       {172, 176},
       16,
       4,
       4,
       0,
       0,
       kStandardKit,
       {{kKick, "x.......o.x....."}, {kSnare, "........X.......", 4}, {kRide, "x.x.x.x.x.x.x.x."}},
       38,
       "x-------x-------",
       89,
       "x---------------",
       40},
      {"swing",
       {124, 160, 188},
       12,
       3,
       3,
       0,
       0,
       kJazzKit,
       {{kRide, "x..x.xx..x.x", -5},
        {kPedalHat, "...x.....x.."},
        {kKick, "o..o..o..o.."},
        {kSnare, "......o....o", 8}},
       32,
       "x..5..8..3..",
       0,
       "...x.....x..",
       41},
      {"brushes",
       {112, 136},
       12,
       3,
       3,
       0,
       0,
       kBrushKit,
       {{kSnare, "x.ox.ox.ox.o"}, {kPedalHat, "...x.....x.."}, {kKick, "o.....o....."}},
       32,
       "x..5..8..5..",
       0,
       "x.....x.....",
       43},
      {"shuffle",
       {88, 104, 124},
       12,
       3,
       3,
       0,
       0,
       kRoomKit,
       {{kKick, "x.....x....."}, {kSnare, "...X.....X..", 10}, {kClosedHat, "x.xx.xx.xx.x"}},
       33,
       "x.x5.58.85.5",
       27,
       "...x.....x..",
       40},
      {"funk",
       {96, 104, 112},
       16,
       4,
       4,
       1,
       0.1,
       kStandardKit,
       {{kKick, "x..x..x...x..x.."},
        {kSnare, "....X..o.o..X..o", 6},
        {kClosedHat, "xoxoxoxoxoxoxoxo", -3}},
       36,
       "x..8..x.5.x..8.x",
       27,
       "..x...x...x..x..",
       40},
      {"bossa",
       {120, 136},
       16,
       4,
       4,
       0,
       0,
       kStandardKit,
       {{kKick, "x.....x.x.....x."}, {kRim, "x..x..x...x..x.."}, {kShaker, "xoxoxoxoxoxoxoxo"}},
       32,
       "x.....5.x.....5.",
       24,
       "x..x..x...x..x..",
       43},
      {"afrobeat",
       {104, 112},
       16,
       4,
       4,
       1,
       0.08,
       kRoomKit,
       {{kKick, "x.....x...x.x..."},
        {kSnare, "....x..o.o..x...", 5},
        {kCowbell, "x.x.xx.x.x.xx.x."},
        {kCongaHigh, "..x...xx..x...xx"},
        {kCongaLow, "x.......x......."}},
       33,
       "x..8..x.x.5..8..",
       27,
       "..x..x....x..x..",
       41},
      {"latin",
       {96, 118},
       16,
       4,
       4,
       0,
       0,
       kStandardKit,
       {{kClaves, "x..x..x...x.x..."},
        {kCowbell, "x.x.x.x.x.x.x.x."},
        {kCongaLow, "......xx......xx"},
        {kCongaHigh, "..x.......x....."},
        {kKick, "...x.......x...."}},
       33,
       "...x..x....x..x.",
       0,
       "x..x..x.x..x..x.",
       43},
      {"breakbeat",
       {136, 160},
       16,
       4,
       4,
       0,
       0,
       kStandardKit,
       {{kKick, "x.x.......xx...."},
        {kSnare, "....X..o.o..X..o"},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       38,
       "x.x.......x.x...",
       30,
       "x...............",
       40},
      {"house",
       {122, 126},
       16,
       4,
       4,
       1,
       0.05,
       kElectronicKit,
       {{kKick, "X...x...X...x..."},
        {kClap, "....x.......x...", 3},
        {kOpenHat, "..x...x...x...x."},
        {kShaker, "oxoooxoooxoooxoo"}},
       38,
       "..x...x...x..5x.",
       89,
       "x.....x.....x...",
       45},
      {"techno",
       {130, 138},
       16,
       4,
       4,
       0,
       0,
       kTr808Kit,
       {{kKick, "X...X...X...X..."}, {kClosedHat, "oxoxoxoxoxoxoxox"}, {kRim, "......x.......x."}},
       39,
       "x.xxx.xxx.xxx.xx",
       81,
       "x...............",
       43},
      {"trance",
       {138, 142},
       16,
       4,
       4,
       0,
       0,
       kElectronicKit,
       {{kKick, "X...X...X...X..."}, {kOpenHat, "..x...x...x...x."}, {kClap, "....x.......x..."}},
       38,
       "..x...x...x...x.",
       81,
       "xxxxxxxxxxxxxxxx",
       45},
      {"disco",
       {116, 124},
       16,
       4,
       4,
       0,
       0,
       kRoomKit,
       {{kKick, "x...x...x...x..."},
        {kSnare, "....x.......x..."},
        {kOpenHat, "..x...x...x...x."},
        {kTambourine, "x.x.x.x.x.x.x.x."}},
       33,
       "x.8.x.8.x.8.x.8.",
       48,
       "x-----x-----x---",
       40},
      {"rock",
       {100, 128, 152},
       16,
       4,
       4,
       0,
       0,
       kPowerKit,
       {{kKick, "x.......x.x....."},
        {kSnare, "....X.......X...", 5},
        {kClosedHat, "x.x.x.x.x.x.x.x.", -3}},
       34,
       "x.x.x.x.x.x.x.x.",
       29,
       "x.......x.......",
       40},
      {"metal",
       {160, 176, 190},
       16,
       4,
       4,
       0,
       0,
       kPowerKit,
       {{kKick, "xxxxxxxxxxxxxxxx"}, {kSnare, "....X.......X..."}, {kChina, "x...x...x...x..."}},
       34,
       "xxxxxxxxxxxxxxxx",
       30,
       "x.......x.......",
       40},
      {"ballad",
       {60, 66, 72},
       16,
       4,
       4,
       0,
       0,
       kRoomKit,
       {{kKick, "x.......x.x....."},
        {kRim, "....x.......x...", 8},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       33,
       "x-------x---5---",
       0,
       "x.x.x.x.x.x.x.x.",
       41},
      {"waltz",
       {96, 144, 180},
       12,
       4,
       4,
       0,
       0,
       kStandardKit,
       {{kKick, "x..........."}, {kSnare, "....o...o..."}, {kClosedHat, "x...x...x..."}},
       32,
       "x.......5...",
       48,
       "....x...x...",
       43},
      {"sixeight",
       {60, 72},
       12,
       2,
       3,
       0,
       0,
       kRoomKit,
       {{kKick, "x.....x....."}, {kSnare, "...x.....x..", 6}, {kClosedHat, "xxxxxxxxxxxx"}},
       33,
       "x..5..x..8..",
       48,
       "x-----x-----",
       40},
      {"punk",
       {176, 186},
       16,
       4,
       4,
       0,
       0,
       kPowerKit,
       {{kKick, "x...x...x...x..."}, {kSnare, "..x...x...x...x."}, {kCrash, "x...x...x...x..."}},
       34,
       "xxxxxxxxxxxxxxxx",
       30,
       "x.x.x.x.x.x.x.x.",
       40},
      {"garage",
       {132, 136},
       16,
       4,
       4,
       1,
       0.3,
       kElectronicKit,
       {{kKick, "x.........x....."},
        {kSnare, "....x.......x...", 4},
        {kClosedHat, "..xx..xx..xx..xx"}},
       38,
       "x..x..x.x..x..x.",
       4,
       "..x..x....x..x..",
       45},
      {"electro",
       {110, 128},
       16,
       4,
       4,
       0,
       0,
       kTr808Kit,
       {{kKick, "x..x..x...x....."},
        {kClap, "....x.......x..."},
        {kClosedHat, "xxxxxxxxxxxxxxxx"},
        {kKick2, "..........x....."}},
       38,
       "x..x..x...x.x...",
       81,
       "x...x...x...x...",
       45},
  };
}

// How a song is played: one of four ways, taken in turn.
struct Playing {
  int jitterMs;        // each note up to this far off, a triangle around its place
  bool pushes;         // the lines' pushes applied
  int velocitySpread;  // +- on each velocity
  bool intro;          // the song opens with about 8 s without drums
  bool breakdown;      // the drums drop out for about 6 s in the middle
  bool snareRoll;      // fills are a rising snare roll instead of toms
  const char* soundfont;
};

constexpr Playing kPlayings[] = {
    {2, false, 8, false, false, false, "fluidr3"},
    {12, true, 20, false, true, false, "timgm6mb"},
    {6, true, 24, true, false, true, "musescore"},
    {9, true, 16, true, true, true, "fluidr3"},
};

constexpr int kProgression[] = {0, -4, 3, -2};

class Writer {
 public:
  Writer(const Genre& genre, int bpm, const Playing& playing, uint32_t seed)
      : g_(genre), playing_(playing), random_(seed) {
    stepTicks_ = kTicksPerQuarter / genre.stepsPerQuarter;
    beatTicks_ = stepTicks_ * genre.beatSteps;
    tempo_ = static_cast<uint32_t>(std::lround(60'000'000.0 / bpm * kTicksPerQuarter / beatTicks_));
    ticksPerMs_ = kTicksPerQuarter * 1000.0 / tempo_;
    barTicks_ = stepTicks_ * genre.steps;
    const double barSeconds = static_cast<double>(barTicks_) * tempo_ / kTicksPerQuarter / 1e6;
    bars_ = static_cast<int>(60.0 / barSeconds) + 1;
    introBars_ = playing.intro ? std::max(1, static_cast<int>(std::lround(8.0 / barSeconds))) : 0;
    breakBars_ =
        playing.breakdown ? std::max(1, static_cast<int>(std::lround(6.0 / barSeconds))) : 0;
    breakStart_ = bars_ / 2;
  }

  bool Write(const std::string& base) {
    song_.Meta(0, 0x51,
               {static_cast<uint8_t>(tempo_ >> 16), static_cast<uint8_t>(tempo_ >> 8),
                static_cast<uint8_t>(tempo_)});
    song_.Program(0, g_.bassProgram);
    song_.Program(1, g_.chordProgram);
    song_.Program(9, g_.kit);
    for (int bar = 0; bar < bars_; ++bar) {
      const bool drums =
          bar >= introBars_ && (bar < breakStart_ || bar >= breakStart_ + breakBars_);
      const bool bass = bar >= introBars_;
      if (drums) Drums(bar);
      if (bass) Melodic(0, g_.bass, bar, 0, 92);
      Melodic(1, g_.chords, bar, 12, 66);
    }
    if (!song_.Write(base + ".mid")) return false;

    return kolibri::bench::WriteBeatTimes(base + ".beats", bars_ * barTicks_ / beatTicks_,
                                          beatTicks_, tempo_);
  }

 private:
  // Where step s of a bar is played: on the grid, swung, pushed and jittered.
  int64_t Place(int64_t barStart, int s, int pushMs) {
    double ticks = static_cast<double>(barStart + s * stepTicks_);
    if (g_.swingSteps > 0 && s % (2 * g_.swingSteps) == g_.swingSteps) {
      ticks += g_.swing * g_.swingSteps * stepTicks_;
    }
    double ms = playing_.pushes ? pushMs : 0;
    const int j = playing_.jitterMs;
    ms += (random_.Next(2 * j + 1) - j + random_.Next(2 * j + 1) - j) / 2.0;
    return std::max<int64_t>(0, std::llround(ticks + ms * ticksPerMs_));
  }

  int Velocity(char c, bool downbeat) {
    const int base = c == 'X' ? 116 : c == 'x' ? 96 : 58;
    const int spread = playing_.velocitySpread;
    return base + (downbeat ? 6 : 0) - spread + random_.Next(2 * spread + 1);
  }

  void Drums(int bar) {
    const int64_t start = bar * barTicks_;
    // A fill ends every eighth bar and leads into the breakdown.
    const bool fill = bar % 8 == 7 || (breakBars_ > 0 && bar + 1 == breakStart_);
    const int fillFrom = g_.steps / 2;
    for (const DrumLine& line : g_.drums) {
      const bool hands = line.key == kSnare || line.key == kRim || line.key == kClap;
      for (int s = 0; s < g_.steps; ++s) {
        const char c = line.steps[s];
        if (c == '.' || (fill && hands && s >= fillFrom)) continue;
        song_.Note(9, Place(start, s, line.pushMs), stepTicks_, line.key,
                   Velocity(c, s % g_.beatSteps == 0));
      }
    }
    if (fill) {
      const int toms[] = {kHighTom, kHighTom, kLowTom, kLowTom, kFloorTom, kFloorTom};
      for (int s = fillFrom, i = 0; s < g_.steps; ++s, ++i) {
        if (playing_.snareRoll) {
          song_.Note(9, Place(start, s, 0), stepTicks_, kSnare,
                     60 + 50 * i / (g_.steps - fillFrom));
        } else if (i % 2 == 0) {
          song_.Note(9, Place(start, s, 0), stepTicks_, toms[std::min(i / 2, 5)],
                     90 + random_.Next(20));
        }
      }
    }
    const bool afterGap = bar == introBars_ || (breakBars_ > 0 && bar == breakStart_ + breakBars_);
    if (bar % 8 == 0 || afterGap) song_.Note(9, Place(start, 0, 0), stepTicks_ * 2, kCrash, 100);
  }

  void Melodic(int channel, const char* line, int bar, int octave, int velocity) {
    const int64_t start = bar * barTicks_;
    const int root = g_.key + kProgression[bar % 4] + octave;
    for (int s = 0; s < g_.steps; ++s) {
      const char c = line[s];
      if (c == '.' || c == '-') continue;
      int length = 1;
      while (s + length < g_.steps && line[s + length] == '-') ++length;
      const int64_t at = Place(start, s, 0);
      const int64_t ticks = length * stepTicks_ - 10;
      if (channel == 1) {
        for (int interval : {12, 15, 19}) {
          song_.Note(1, at, ticks, root + interval, velocity + random_.Next(12));
        }
      } else {
        const int offset = c == '8' ? 12 : c == '5' ? 7 : c == '3' ? 3 : 0;
        song_.Note(0, at, ticks, root + offset, velocity + random_.Next(12));
      }
    }
  }

  const Genre& g_;
  const Playing& playing_;
  Random random_;
  MidiSong song_;
  int64_t stepTicks_, beatTicks_, barTicks_;
  uint32_t tempo_;
  double ticksPerMs_;
  int bars_, introBars_, breakBars_, breakStart_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varied_tracks OUT_DIR\n");
    return 2;
  }
  const std::vector<Genre> genres = Genres();
  for (const Genre& genre : genres) {
    std::vector<const char*> lines{genre.bass, genre.chords};
    for (const DrumLine& line : genre.drums) lines.push_back(line.steps);
    for (const char* line : lines) {
      if (std::string(line).size() != static_cast<size_t>(genre.steps)) {
        std::fprintf(stderr, "varied_tracks: %s: '%s' is not %d steps\n", genre.name, line,
                     genre.steps);
        return 1;
      }
    }
  }
  int index = 0;
  for (const Genre& genre : genres) {
    for (int bpm : genre.tempos) {
      const Playing& playing = kPlayings[index % 4];
      char name[64];
      std::snprintf(name, sizeof name, "%s-%d", genre.name, bpm);
      Writer writer(genre, bpm, playing, static_cast<uint32_t>(1000 + index));
      if (!writer.Write(std::string(argv[1]) + "/" + name)) {
        std::fprintf(stderr, "varied_tracks: cannot write %s/%s\n", argv[1], name);
        return 1;
      }
      std::printf("%s %d %s %s\n", name, bpm, genre.name, playing.soundfont);
      ++index;
    }
  }
  return 0;
}
