#pragma once
// A Standard MIDI file of one track, written from notes, programs and meta events, for the
// songs the benchmarks render with a soundfont (so that nothing has to be downloaded).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kolibri::bench {

inline constexpr int kTicksPerQuarter = 480;

// General MIDI drum keys (channel 10).
namespace drum {
inline constexpr int kKick2 = 35, kKick = 36, kRim = 37, kSnare = 38, kClap = 39, kFloorTom = 41,
                     kClosedHat = 42, kPedalHat = 44, kLowTom = 45, kOpenHat = 46, kCrash = 49,
                     kHighTom = 50, kRide = 51, kChina = 52, kTambourine = 54, kCowbell = 56,
                     kBongo = 61, kCongaHigh = 63, kCongaLow = 64, kShaker = 70, kClaves = 75;
}  // namespace drum

// Writes the time of each of `count` beats `beatTicks` apart, in seconds, one a line, from the
// tempo as the file holds it (microseconds a quarter), so they fall where a synthesiser plays
// them: the reference beats of a song.
inline bool WriteBeatTimes(const std::string& path, int64_t count, int64_t beatTicks,
                           uint32_t tempo) {
  std::ofstream beats(path);
  for (int64_t k = 0; k < count; ++k) {
    char line[32];
    std::snprintf(line, sizeof line, "%.6f\n",
                  static_cast<double>(k * beatTicks) / kTicksPerQuarter * tempo / 1e6);
    beats << line;
  }
  return static_cast<bool>(beats);
}

// Repeatable small variations (velocities, timing), the same on every machine.
class Random {
 public:
  explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  int Next(int range) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<int>(state_ % static_cast<uint32_t>(range));
  }

 private:
  uint32_t state_;
};

class MidiSong {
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
    const auto c = static_cast<uint8_t>(channel);
    velocity = std::clamp(velocity, 1, 127);
    events_.push_back({tick,
                       1,
                       {static_cast<uint8_t>(0x90 | c), static_cast<uint8_t>(key),
                        static_cast<uint8_t>(velocity)}});
    events_.push_back(
        {tick + length, 0, {static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(key), 0}});
  }

  bool Write(const std::string& path) {
    std::stable_sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    std::vector<uint8_t> track;
    int64_t last = 0;
    for (const Event& e : events_) {
      uint32_t delta = static_cast<uint32_t>(e.tick - last);
      last = e.tick;
      uint8_t groups[5];
      int n = 0;
      do {
        groups[n++] = static_cast<uint8_t>(delta & 0x7F);
        delta >>= 7;
      } while (delta != 0);
      while (n > 1) track.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
      track.push_back(groups[0]);
      track.insert(track.end(), e.bytes.begin(), e.bytes.end());
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});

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
    u16(0);
    u16(1);
    u16(kTicksPerQuarter);
    out << "MTrk";
    u32(static_cast<uint32_t>(track.size()));
    out.write(reinterpret_cast<const char*>(track.data()),
              static_cast<std::streamsize>(track.size()));
    return static_cast<bool>(out);
  }

 private:
  struct Event {
    int64_t tick;
    int order;  // note-offs first at the same tick
    std::vector<uint8_t> bytes;
  };
  std::vector<Event> events_;
};

}  // namespace kolibri::bench
