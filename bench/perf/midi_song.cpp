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

namespace {

constexpr int kTicksPerBeat = 480;
constexpr int kBeatsPerBar = 4;

struct Event {
  int64_t tick;
  int order;  // at the same tick: note-offs (0) before everything else (1)
  std::vector<uint8_t> bytes;
};

class Song {
 public:
  void Meta(int64_t tick, uint8_t type, std::vector<uint8_t> data) {
    std::vector<uint8_t> bytes{0xFF, type, static_cast<uint8_t>(data.size())};
    bytes.insert(bytes.end(), data.begin(), data.end());
    events_.push_back({tick, 1, bytes});
  }
  void Program(int channel, int program) {
    events_.push_back(
        {0, 1, {static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(program)}});
  }
  void Note(int channel, int64_t tick, int64_t length, int key, int velocity) {
    const auto status = static_cast<uint8_t>(channel);
    events_.push_back({tick,
                       1,
                       {static_cast<uint8_t>(0x90 | status), static_cast<uint8_t>(key),
                        static_cast<uint8_t>(velocity)}});
    events_.push_back(
        {tick + length, 0, {static_cast<uint8_t>(0x80 | status), static_cast<uint8_t>(key), 0}});
  }

  bool Write(const char* path) {
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::vector<uint8_t> track;
    int64_t last = 0;
    for (const Event& e : events_) {
      VariableLength(track, static_cast<uint32_t>(e.tick - last));
      last = e.tick;
      track.insert(track.end(), e.bytes.begin(), e.bytes.end());
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});  // end of track

    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&out](uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.put(static_cast<char>(v >> shift & 0xFF));
    };
    const auto u16 = [&out](uint32_t v) {
      out.put(static_cast<char>(v >> 8 & 0xFF));
      out.put(static_cast<char>(v & 0xFF));
    };
    out << "MThd";
    u32(6);
    u16(0);  // one track holding every channel
    u16(1);
    u16(kTicksPerBeat);
    out << "MTrk";
    u32(static_cast<uint32_t>(track.size()));
    out.write(reinterpret_cast<const char*>(track.data()),
              static_cast<std::streamsize>(track.size()));
    return static_cast<bool>(out);
  }

 private:
  static void VariableLength(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
      groups[n++] = static_cast<uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
  }

  std::vector<Event> events_;
};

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

  Song song;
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
