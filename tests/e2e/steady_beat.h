#pragma once
// A steady drum beat played into the sound server, with the time at which each beat plays on
// the steady clock (CLOCK_MONOTONIC): for checking and measuring where the program's steps fall
// against the beats of the music it hears.
//
// The track: 44.1 kHz stereo 16-bit, a kick on every beat, a snare on beats 2 and 4 and a
// closed hi-hat on every off-beat, the same samples on every machine. When a beat plays is
// taken from the server's own word: before each 5 ms chunk is written, the playback stream's
// latency says when the chunk's first frame will play, which gives the moment the track's
// frame 0 plays; the median over all chunks stands for it.

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace kolibri::probe {

inline int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct SteadyBeat {
  static constexpr int kRate = 44100;
  std::vector<int16_t> samples;  // interleaved stereo
  std::vector<int64_t> beats;    // the frame on which each beat starts

  int64_t Frames() const { return static_cast<int64_t>(samples.size() / 2); }
};

inline SteadyBeat MakeSteadyBeat(double bpm, double seconds, double firstBeat = 0.5) {
  SteadyBeat track;
  const auto frames = static_cast<size_t>(seconds * SteadyBeat::kRate);
  std::vector<double> mix(frames, 0.0);
  uint32_t noiseState = 2463534242u;
  const auto noise = [&noiseState] {
    noiseState ^= noiseState << 13;
    noiseState ^= noiseState >> 17;
    noiseState ^= noiseState << 5;
    return static_cast<double>(noiseState) / 2147483648.0 - 1.0;
  };
  const auto add = [&mix](double t, int i, double v) {
    const auto at = static_cast<size_t>(std::llround(t * SteadyBeat::kRate)) + i;
    if (at < mix.size()) mix[at] += v;
  };
  const double period = 60.0 / bpm;
  int beat = 0;
  for (double t = firstBeat; t < seconds - 0.3; t += period, ++beat) {
    track.beats.push_back(std::llround(t * SteadyBeat::kRate));
    double phase = 0.0;
    for (int i = 0; i < SteadyBeat::kRate / 4; ++i) {  // kick: 110 Hz falling to 50 Hz
      const double s = static_cast<double>(i) / SteadyBeat::kRate;
      phase += 2 * std::numbers::pi * (50.0 + 60.0 * std::exp(-s / 0.03)) / SteadyBeat::kRate;
      add(t, i, 0.75 * std::exp(-s / 0.07) * std::sin(phase));
    }
    if (beat % 2 == 1) {  // snare on 2 and 4
      for (int i = 0; i < SteadyBeat::kRate / 6; ++i) {
        const double s = static_cast<double>(i) / SteadyBeat::kRate;
        add(t, i,
            std::exp(-s / 0.05) *
                (0.25 * noise() + 0.15 * std::sin(2 * std::numbers::pi * 190 * s)));
      }
    }
    double last = 0.0;  // hi-hat on the off-beat: bright noise
    for (int i = 0; i < SteadyBeat::kRate / 25; ++i) {
      const double n = noise();
      add(t + period / 2, i,
          0.2 * std::exp(-static_cast<double>(i) / SteadyBeat::kRate / 0.01) * (n - last));
      last = n;
    }
  }
  track.samples.resize(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(std::clamp(mix[i], -1.0, 1.0) * 32000));
    track.samples[2 * i] = track.samples[2 * i + 1] = v;
  }
  return track;
}

// A recorded track instead (a 16-bit stereo 44.1 kHz WAV file) whose beats fall every
// 60/bpm s from its start, as in a rendered MIDI song; an empty track when the file is not
// such a WAV. Up to `seconds` of it.
inline SteadyBeat ReadBeatTrack(const std::string& path, double bpm, double seconds) {
  SteadyBeat track;
  std::ifstream in(path, std::ios::binary);
  const auto u32 = [&in] {
    uint8_t b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  };
  char tag[5] = {};
  in.read(tag, 4);
  u32();
  char wave[5] = {};
  in.read(wave, 4);
  if (std::string(tag) != "RIFF" || std::string(wave) != "WAVE") return track;
  bool format = false;
  while (in) {
    char id[5] = {};
    in.read(id, 4);
    const uint32_t size = u32();
    if (!in) break;
    std::vector<char> body(size + (size & 1));
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    const auto u16at = [&body](size_t i) {
      return static_cast<uint16_t>(static_cast<uint8_t>(body[i]) | static_cast<uint8_t>(body[i + 1])
                                                                       << 8);
    };
    if (std::string(id) == "fmt " && size >= 16) {
      const uint32_t rate = u16at(4) | static_cast<uint32_t>(u16at(6)) << 16;
      format = (u16at(0) == 1 || u16at(0) == 0xFFFE) && u16at(2) == 2 &&
               rate == SteadyBeat::kRate && u16at(14) == 16;
    } else if (std::string(id) == "data" && format) {
      const size_t frames =
          std::min<size_t>(size / 4, static_cast<size_t>(seconds * SteadyBeat::kRate));
      track.samples.resize(2 * frames);
      std::memcpy(track.samples.data(), body.data(), 4 * frames);
      for (double t = 0; t * SteadyBeat::kRate < static_cast<double>(frames); t += 60.0 / bpm) {
        track.beats.push_back(std::llround(t * SteadyBeat::kRate));
      }
      break;
    }
  }
  return track;
}

// When the track's frames play, from what the server said before each chunk was written. A
// player that ran dry (the machine was busy) plays the rest of the track later: each beat is
// taken from the chunks around it, the median of their figures.
class PlayClock {
 public:
  void Note(int64_t writeNs, uint64_t latencyUs, int64_t framesBefore) {
    chunks_.push_back(
        {framesBefore, static_cast<double>(writeNs) + static_cast<double>(latencyUs) * 1e3 -
                           static_cast<double>(framesBefore) * 1e9 / SteadyBeat::kRate});
  }
  bool Known() const { return !chunks_.empty(); }
  // Frame 0's time in ms of the steady clock, from the chunks within a second of it.
  double ZeroMs() const { return ZeroNear(0) / 1e6; }
  // How far the chunks' figures scatter around the times taken, over the whole track: the
  // 10th to the 90th percentile, ms.
  double SpreadMs() const {
    std::vector<double> v;
    for (const Chunk& c : chunks_) v.push_back(c.zeroNs - ZeroNear(c.frame));
    std::sort(v.begin(), v.end());
    if (v.size() < 10) return 0.0;
    return (v[v.size() * 9 / 10] - v[v.size() / 10]) / 1e6;
  }
  // Each beat's time in ms of the steady clock.
  std::vector<double> BeatsMs(const SteadyBeat& track) const {
    std::vector<double> beats;
    for (int64_t frame : track.beats) {
      beats.push_back((ZeroNear(frame) + static_cast<double>(frame) * 1e9 / SteadyBeat::kRate) /
                      1e6);
    }
    return beats;
  }

 private:
  struct Chunk {
    int64_t frame;
    double zeroNs;  // when frame 0 would have played, by this chunk's figures
  };
  double ZeroNear(int64_t frame) const {
    std::vector<double> near;
    for (const Chunk& c : chunks_) {
      if (std::abs(c.frame - frame) <= SteadyBeat::kRate) near.push_back(c.zeroNs);
    }
    return MedianOf(near);
  }
  std::vector<Chunk> chunks_;
};

// Plays the track through `out` in 5 ms chunks, noting each chunk in `clock`. Stops early when
// `quit` is set; false when the server refused a write.
inline bool PlaySteadyBeat(pa_simple* out, const SteadyBeat& track, PlayClock& clock,
                           const std::atomic<bool>& quit) {
  constexpr int64_t kChunkFrames = SteadyBeat::kRate / 200;
  int error = 0;
  for (int64_t frame = 0; frame < track.Frames() && !quit; frame += kChunkFrames) {
    const int64_t count = std::min(kChunkFrames, track.Frames() - frame);
    const pa_usec_t queued = pa_simple_get_latency(out, &error);
    const int64_t now = SteadyNowNs();
    if (queued != static_cast<pa_usec_t>(-1)) clock.Note(now, queued, frame);
    if (pa_simple_write(out, track.samples.data() + 2 * frame,
                        static_cast<size_t>(count) * 2 * sizeof(int16_t), &error) != 0) {
      return false;
    }
  }
  return true;
}

// A playback stream into the default sink that keeps at most playerMs queued.
inline pa_simple* OpenPlayer(int playerMs, int& error) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, SteadyBeat::kRate, 2};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(SteadyBeat::kRate / 1000 * 4 * playerMs);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  return pa_simple_new(nullptr, "Kolibri test", PA_STREAM_PLAYBACK, nullptr, "steady beat", &format,
                       nullptr, &attr, &error);
}

// The beats as the server played them and the span in which steps are judged: from 10 s into
// the track (the tracker has locked by then) to just after the last beat (the grid runs on
// through the silence after the track).
struct JudgedBeats {
  std::vector<double> beatsMs;
  double fromMs = 0, toMs = 0;
};
inline JudgedBeats BeatsToJudge(const PlayClock& clock, const SteadyBeat& track) {
  JudgedBeats judged{clock.BeatsMs(track), clock.ZeroMs() + 10'000, 0};
  judged.toMs = judged.beatsMs.empty() ? judged.fromMs : judged.beatsMs.back() + 200;
  return judged;
}

// From a log of dmx_listen ("TIME UNIVERSE v,v,..." a frame, TIME in ms of CLOCK_MONOTONIC):
// the times of the frames of the universe that differ from the frame before them.
inline std::vector<double> ChangedFramesMs(const std::string& log, unsigned universe) {
  std::vector<double> times;
  std::ifstream in(log);
  std::string previous;
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text);
    double ms = 0;
    unsigned number = 0;
    std::string values;
    if (!(words >> ms >> number >> values) || number != universe) continue;  // "connected"
    if (values != previous) times.push_back(ms);
    previous = values;
  }
  return times;
}

// The signed distance in ms from each step to the nearest beat, for the steps in [fromMs,
// toMs) (+ late, - early).
inline std::vector<double> OffsetsToBeats(const std::vector<double>& stepsMs,
                                          const std::vector<double>& beatsMs, double fromMs,
                                          double toMs) {
  std::vector<double> offsets;
  for (double step : stepsMs) {
    if (step < fromMs || step >= toMs || beatsMs.empty()) continue;
    const auto next = std::lower_bound(beatsMs.begin(), beatsMs.end(), step);
    double best = next == beatsMs.end() ? 1e9 : *next - step;
    if (next != beatsMs.begin()) best = std::min(best, step - *(next - 1));
    const bool late = next != beatsMs.begin() && step - *(next - 1) == best;
    offsets.push_back(late ? best : -best);
  }
  return offsets;
}

}  // namespace kolibri::probe
