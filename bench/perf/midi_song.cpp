// Writes a small General MIDI song to render with a soundfont: music to measure the program
// with, made here so that nothing has to be downloaded. 126 BPM, four-on-the-floor kick,
// snare on two and four, hi-hat eighths, a bass line, string chords and a piano melody, with
// an intro and a break without drums, about 100 seconds.
//
//   midi_song OUT.mid [BPM]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "midi_file.h"

namespace {

constexpr int kTicksPerBeat = kolibri::bench::kTicksPerQuarter;
constexpr int kBeatsPerBar = 4;

enum Channel { kPiano = 0, kBass = 1, kStrings = 2, kDrums = 9 };
enum Drum { kKick = 36, kSnare = 38, kClosedHat = 42, kOpenHat = 46, kCrash = 49 };

struct Section {
  int bars;
  bool drums;
  bool melody;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: midi_song OUT.mid [BPM]\n");
    return 2;
  }
  const int bpm = argc == 3 ? std::atoi(argv[2]) : 126;
  if (bpm < 40 || bpm > 240) {
    std::fprintf(stderr, "midi_song: BPM must be 40..240\n");
    return 2;
  }

  kolibri::bench::MidiSong song;
  const auto usPerBeat = static_cast<uint32_t>(60'000'000 / bpm);
  song.Meta(0, 0x51,
            {static_cast<uint8_t>(usPerBeat >> 16), static_cast<uint8_t>(usPerBeat >> 8 & 0xFF),
             static_cast<uint8_t>(usPerBeat & 0xFF)});
  song.Meta(0, 0x58, {4, 2, 24, 8});
  song.Program(kPiano, 4);     // electric piano
  song.Program(kBass, 33);     // fingered bass
  song.Program(kStrings, 48);  // string ensemble

  // A minor: Am F C G, one chord a bar; roots for the bass, triads for the strings.
  const int roots[4] = {45, 41, 48, 43};
  const int triads[4][3] = {{57, 60, 64}, {53, 57, 60}, {55, 60, 64}, {55, 59, 62}};
  // A pentatonic phrase of eight eighths a bar (0: rest).
  const int phrase[4][8] = {{69, 0, 72, 74, 76, 0, 74, 72},
                            {69, 0, 69, 72, 69, 0, 67, 0},
                            {72, 0, 74, 76, 79, 0, 76, 74},
                            {74, 0, 72, 0, 71, 0, 67, 0}};
  const Section sections[] = {{4, false, false}, {16, true, false}, {4, false, true},
                              {16, true, true},  {8, true, false},  {4, false, false}};

  constexpr int64_t kBar = int64_t{kTicksPerBeat} * kBeatsPerBar;
  constexpr int64_t kEighth = kTicksPerBeat / 2;
  int64_t bar = 0;
  for (const Section& section : sections) {
    for (int i = 0; i < section.bars; ++i, ++bar) {
      const int64_t start = bar * kBar;
      const int chord = static_cast<int>(bar % 4);
      for (int key : triads[chord]) song.Note(kStrings, start, kBar - 20, key, 62);
      for (int eighth = 0; eighth < 8; ++eighth) {
        const int64_t t = start + eighth * kEighth;
        // The bass plays on the beat and pushes into the next one.
        if (eighth % 2 == 0 || eighth == 7) {
          song.Note(kBass, t, kEighth - 30, roots[chord] - 12, eighth % 2 == 0 ? 100 : 80);
        }
        if (section.melody && phrase[chord][eighth] != 0) {
          song.Note(kPiano, t, kEighth - 10, phrase[chord][eighth], 84);
        }
        if (!section.drums) continue;
        if (eighth % 2 == 0) song.Note(kDrums, t, 60, kKick, 116);
        if (eighth == 2 || eighth == 6) song.Note(kDrums, t, 60, kSnare, 96);
        song.Note(kDrums, t, 40, eighth == 7 && bar % 4 == 3 ? kOpenHat : kClosedHat,
                  eighth % 2 == 0 ? 70 : 52);
      }
      if (section.drums && i == 0) song.Note(kDrums, start, 200, kCrash, 100);
    }
  }
  // Let the last chord ring out.
  song.Note(kStrings, bar * kBar, kBar, 57, 50);

  if (!song.Write(argv[1])) {
    std::fprintf(stderr, "midi_song: cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s: %lld bars at %d BPM, %.1f s\n", argv[1], static_cast<long long>(bar + 1), bpm,
              static_cast<double>(bar + 1) * kBeatsPerBar * 60.0 / bpm);
  return 0;
}
