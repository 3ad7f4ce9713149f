// Writes a set of General MIDI songs with a steady beat and a known tempo, in many styles from
// 60 to 180 BPM, to render with a soundfont: drums, a bass line and chords, so that the low
// bins hold what real music puts there (a bass line beside the kick, toms, a snare's body).
// Each song lasts about a minute; the tempo is the quarter note's (a dotted quarter's in 6/8).
//
//   steady_tracks OUT_DIR [PERCENT]
//       writes OUT_DIR/NN-style-BPM.mid and prints "NN-style-BPM BPM" a line for each; with
//       PERCENT every style's tempo is scaled by it (rounded to whole BPM), for a second set
//       of songs that a judgement tuned on the first has not seen. Beside each song
//       NN-style-BPM.beats lists the time of every counted beat in seconds, one a line, as
//       the file's tempo puts them (the reference of bench/beat_eval).

#include <algorithm>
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

// One drum voice over a bar: a character per step, 'X' accent, 'x' hit, 'o' soft, '.' rest.
struct DrumLine {
  int key;
  const char* steps;
};

// A style: the bar's steps (16 for 4/4 in sixteenths, 12 for 3/4 in sixteenths, 12 for 6/8 in
// eighths), drum lines, a bass line ('x' root, '8' octave, '5' fifth, '-' held, '.' rest) and
// a chord rhythm in the same steps.
struct Style {
  const char* name;
  int bpm;
  int steps;
  int stepsPerBeat;  // 4: sixteenths of a quarter; 3: triplets of a quarter; 6: 6/8 in eighths
  std::vector<DrumLine> drums;
  int bassProgram;
  const char* bass;
  int chordProgram;
  const char* chords;
  int key;  // root of the first chord, a MIDI note in the bass octave
};

using namespace kolibri::bench::drum;

std::vector<Style> Styles() {
  return {
      {"house",
       124,
       16,
       4,
       {{kKick, "X...x...X...x..."},
        {kClap, "....x.......x..."},
        {kOpenHat, "..x...x...x...x."},
        {kClosedHat, "x.o.x.o.x.o.x.o."}},
       38,
       "..x...x...x...x.",
       89,
       "x.....x.....x...",
       45},
      {"techno",
       132,
       16,
       4,
       {{kKick, "X...X...X...X..."}, {kClosedHat, "oxoxoxoxoxoxoxox"}, {kRim, "......x.......x."}},
       39,
       "x.xxx.xxx.xxx.xx",
       81,
       "x...............",
       43},
      {"disco",
       116,
       16,
       4,
       {{kKick, "x...x...x...x..."},
        {kSnare, "....x.......x..."},
        {kOpenHat, "..x...x...x...x."},
        {kClosedHat, "x...x...x...x..."}},
       33,
       "x.8.x.8.x.8.x.8.",
       48,
       "x-----x-----x---",
       40},
      {"pop",
       100,
       16,
       4,
       {{kKick, "x.....x.x......."},
        {kSnare, "....x.......x..."},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       33,
       "x-----x-x-----5-",
       0,
       "x...x...x...x...",
       48},
      {"rock",
       140,
       16,
       4,
       {{kKick, "x.......x.x....."},
        {kSnare, "....X.......X..."},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       34,
       "x.x.x.x.x.x.x.x.",
       29,
       "x.......x.......",
       40},
      {"hiphop",
       92,
       16,
       4,
       {{kKick, "x......x..x....."},
        {kSnare, "....X.......X..."},
        {kClosedHat, "x.x.x.x.x.x.x.xo"}},
       38,
       "x------x--x-----",
       4,
       "x.......x.......",
       43},
      {"drumandbass",
       174,
       16,
       4,
       {{kKick, "x.........x....."},
        {kSnare, "....X.......X..."},
        {kClosedHat, "x.xxx.xxx.xxx.xx"}},
       38,
       "x---------x-----",
       89,
       "x---------------",
       38},
      {"waltz",
       150,
       12,
       4,
       {{kKick, "x..........."}, {kSnare, "....o...o..."}, {kClosedHat, "x...x...x..."}},
       32,
       "x.......5...",
       48,
       "....x...x...",
       43},
      {"ballad",
       64,
       16,
       4,
       {{kKick, "x.......x....x.."},
        {kSnare, "....x.......x..."},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       33,
       "x-------x-------",
       0,
       "x.x.x.x.x.x.x.x.",
       41},
      {"funk",
       104,
       16,
       4,
       {{kKick, "x..x..x...x..x.."},
        {kSnare, "....X..o.o..X..."},
        {kClosedHat, "xxxxxxxxxxxxxxxx"}},
       36,
       "x..8..x.5.x..8.x",
       27,
       "..x...x...x..x..",
       40},
      {"march",
       120,
       8,
       4,
       {{kKick, "x...x..."}, {kSnare, "x.xxx.xx"}, {kCrash, "x......."}},
       58,
       "x...5...",
       56,
       "x...x...",
       46},
      {"polka",
       160,
       8,
       4,
       {{kKick, "x......."}, {kSnare, "....x..."}, {kClosedHat, "....x..."}},
       58,
       "x...5...",
       21,
       "....x...",
       46},
      {"country",
       168,
       16,
       4,
       {{kKick, "x.......x......."}, {kSnare, "....x.......x..."}, {kShaker, "xoxoxoxoxoxoxoxo"}},
       33,
       "x.......5.......",
       25,
       "..x.x.x...x.x.x.",
       43},
      {"electro",
       128,
       16,
       4,
       {{kKick, "x...x...x...x..."}, {kClap, "....x.......x..."}, {kClosedHat, "..x...x...x...x."}},
       38,
       "x.x.x.x.8.x.x.x.",
       81,
       "x...x...x...x...",
       45},
      {"trance",
       138,
       16,
       4,
       {{kKick, "X...X...X...X..."}, {kOpenHat, "..x...x...x...x."}, {kClap, "....x.......x..."}},
       38,
       "..x...x...x...x.",
       81,
       "xxxxxxxxxxxxxxxx",
       45},
      {"eurodance",
       144,
       16,
       4,
       {{kKick, "x...x...x...x..."}, {kSnare, "....x.......x..."}, {kOpenHat, "..x...x...x...x."}},
       38,
       "x.8.x.8.x.8.x.8.",
       81,
       "x.....x.....x...",
       43},
      {"hardstyle",
       150,
       16,
       4,
       {{kKick, "X...X...X...X..."}, {kClap, "....x.......x..."}, {kClosedHat, "..x...x...x...x."}},
       38,
       "..x...x...x...x.",
       81,
       "x-------x-------",
       40},
      {"synthwave",
       108,
       16,
       4,
       {{kKick, "x.......x......."},
        {kSnare, "....X.......X..."},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       38,
       "xxxxxxxxxxxxxxxx",
       89,
       "x---------------",
       45},
      {"rnb",
       80,
       16,
       4,
       {{kKick, "x......x.x......"},
        {kSnare, "....x.......x..."},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       33,
       "x------x.x------",
       4,
       "x.......x.......",
       41},
      {"lofi",
       76,
       16,
       4,
       {{kKick, "x.........x....."}, {kRim, "....x.......x..."}, {kClosedHat, "x.x.x.x.x.x.x.x."}},
       32,
       "x---------x-----",
       0,
       "x-------x-------",
       43},
      {"shuffle",
       96,
       12,
       3,
       {{kKick, "x.....x....."}, {kSnare, "...x.....x.."}, {kRide, "x.ox.ox.ox.o"}},
       32,
       "x.8x.85.8x.8",
       0,
       "...x.....x..",
       40},
      {"punk",
       180,
       16,
       4,
       {{kKick, "x...x...x...x..."}, {kSnare, "..x...x...x...x."}, {kCrash, "x...x...x...x..."}},
       34,
       "xxxxxxxxxxxxxxxx",
       30,
       "x.x.x.x.x.x.x.x.",
       40},
      {"ska",
       156,
       16,
       4,
       {{kKick, "x.......x......."},
        {kSnare, "....x.......x..."},
        {kClosedHat, "x.x.x.x.x.x.x.x."}},
       33,
       "x...5...8...5...",
       27,
       "..x...x...x...x.",
       43},
      {"motown",
       120,
       16,
       4,
       {{kKick, "x.x...x.x.x...x."},
        {kTambourine, "x...x...x...x..."},
        {kSnare, "x...x...x...x..."}},
       33,
       "x.x.5.x.x.x.5.x.",
       0,
       "....x.......x...",
       41},
      {"bigbeat",
       100,
       16,
       4,
       {{kKick, "x.x.....x.x....."}, {kSnare, "....X.......X..."}, {kOpenHat, "x.x.x.x.x.x.x.x."}},
       38,
       "x.x.....x.x.....",
       30,
       "x...............",
       40},
      {"dubtechno",
       122,
       16,
       4,
       {{kKick, "x...x...x...x..."},
        {kClosedHat, "..x...x...x...x."},
        {kShaker, "oooooooooooooooo"}},
       38,
       "x-----x-----x---",
       89,
       "...x.....x......",
       43},
      {"garage",
       134,
       16,
       4,
       {{kKick, "x...x...x...x..."},
        {kSnare, "....x.......x..."},
        {kClosedHat, "..xx..xx..xx..xx"}},
       38,
       "x..x..x.x..x..x.",
       4,
       "..x..x....x..x..",
       45},
      {"sixeight",
       66,
       12,
       6,
       {{kKick, "x.....x....."}, {kSnare, "...x.....x.."}, {kClosedHat, "xxxxxxxxxxxx"}},
       33,
       "x..5..x..8..",
       48,
       "x-----x-----",
       40},
      {"latin",
       112,
       16,
       4,
       {{kKick, "x..x....x..x...."},
        {kCowbell, "x.x.x.x.x.x.x.x."},
        {kBongo, "..x...xx..x...xx"},
        {kLowTom, "......x.......x."}},
       33,
       "x..5..x.x..5..x.",
       0,
       "x..x..x...x..x..",
       43},
      {"tomtom",
       88,
       16,
       4,
       {{kFloorTom, "x...x...x...x..."},
        {kHighTom, "..x...x...x...x."},
        {kPedalHat, "x.x.x.x.x.x.x.x."},
        {kSnare, "....x.......x..."}},
       33,
       "x-----5-x-----8-",
       48,
       "x-------x-------",
       41},
  };
}

// A minor-ish four-chord loop, one chord a bar: semitones from the key.
constexpr int kProgression[] = {0, -4, 3, -2};

int Velocity(char c, Random& random) {
  const int base = c == 'X' ? 118 : c == 'x' ? 96 : 64;
  return base - 8 + random.Next(17);
}

void WriteStyle(const Style& style, int index, const std::string& path) {
  MidiSong song;
  // The tempo names the counted beat; in 6/8 that is a dotted quarter of three eighth steps.
  const int64_t beatTicks = style.stepsPerBeat == 6 ? kTicksPerQuarter * 3 / 2 : kTicksPerQuarter;
  const int64_t stepTicks = style.stepsPerBeat == 6   ? kTicksPerQuarter / 2
                            : style.stepsPerBeat == 3 ? kTicksPerQuarter / 3
                                                      : kTicksPerQuarter / 4;
  // Microseconds per quarter note.
  const auto tempo =
      static_cast<uint32_t>(60'000'000.0 / style.bpm * kTicksPerQuarter / beatTicks + 0.5);
  song.Meta(0, 0x51,
            {static_cast<uint8_t>(tempo >> 16), static_cast<uint8_t>(tempo >> 8),
             static_cast<uint8_t>(tempo)});
  song.Program(0, style.bassProgram);
  song.Program(1, style.chordProgram);

  const int64_t barTicks = stepTicks * style.steps;
  const double barSeconds = static_cast<double>(barTicks) / beatTicks * 60.0 / style.bpm;
  const int bars = static_cast<int>(60.0 / barSeconds) + 1;
  Random random(static_cast<uint32_t>(index + 1));

  for (int bar = 0; bar < bars; ++bar) {
    const int64_t start = bar * barTicks;
    const int root = style.key + kProgression[bar % 4];
    const bool fill = bar % 8 == 7;
    for (const DrumLine& line : style.drums) {
      for (int s = 0; s < style.steps; ++s) {
        const char c = line.steps[s];
        if (c == '.') continue;
        // The last bar of eight ends in a tom fill in place of the snare's last half bar.
        if (fill && line.key == kSnare && s >= style.steps / 2) continue;
        song.Note(9, start + s * stepTicks, stepTicks, line.key, Velocity(c, random));
      }
    }
    if (fill) {
      const int toms[] = {kHighTom, kHighTom, kLowTom, kFloorTom};
      for (int s = style.steps / 2, i = 0; s < style.steps; s += 2, ++i) {
        song.Note(9, start + s * stepTicks, stepTicks, toms[std::min(i, 3)], 90 + random.Next(20));
      }
    }
    if (bar % 8 == 0) song.Note(9, start, stepTicks * 2, kCrash, 90);

    for (int s = 0; s < style.steps; ++s) {
      const char c = style.bass[s];
      if (c == '.' || c == '-') continue;
      int length = 1;
      while (s + length < style.steps && style.bass[s + length] == '-') ++length;
      const int key = root + (c == '8' ? 12 : c == '5' ? 7 : 0);
      song.Note(0, start + s * stepTicks, length * stepTicks - 10, key, 92 + random.Next(12));
    }
    for (int s = 0; s < style.steps; ++s) {
      const char c = style.chords[s];
      if (c == '.' || c == '-') continue;
      int length = 1;
      while (s + length < style.steps && style.chords[s + length] == '-') ++length;
      for (int interval : {12, 15, 19}) {
        song.Note(1, start + s * stepTicks, length * stepTicks - 10, root + 12 + interval,
                  66 + random.Next(12));
      }
    }
  }
  if (!song.Write(path + ".mid")) {
    std::fprintf(stderr, "steady_tracks: cannot write %s.mid\n", path.c_str());
    std::exit(1);
  }

  if (!kolibri::bench::WriteBeatTimes(path + ".beats", bars * barTicks / beatTicks, beatTicks,
                                      tempo)) {
    std::fprintf(stderr, "steady_tracks: cannot write %s.beats\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: steady_tracks OUT_DIR [PERCENT]\n");
    return 2;
  }
  const int percent = argc == 3 ? std::atoi(argv[2]) : 100;
  if (percent < 25 || percent > 400) {
    std::fprintf(stderr, "steady_tracks: PERCENT must lie between 25 and 400\n");
    return 2;
  }
  std::vector<Style> styles = Styles();
  for (Style& style : styles) style.bpm = (style.bpm * percent + 50) / 100;
  for (size_t i = 0; i < styles.size(); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%02zu-%s-%d", i + 1, styles[i].name, styles[i].bpm);
    WriteStyle(styles[i], static_cast<int>(i), std::string(argv[1]) + "/" + name);
    std::printf("%s %d\n", name, styles[i].bpm);
  }
  return 0;
}
