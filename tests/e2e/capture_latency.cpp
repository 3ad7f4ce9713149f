// Latency of live capture: from the moment a loud tone, after silence, is handed to the sound
// server for playback to the moment the first loud buffer reaches the sink on the main
// thread. Plays into the default sink and captures from the default source, so the server
// must loop one into the other (measure_latency.sh sets that up).
//
//   capture_latency [RUNS]

#include <pulse/error.h>
#include <pulse/simple.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "app/pulse_audio_input.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kRate = 44100;
constexpr int kChunkFrames = 220;  // 5 ms
constexpr double kLoudLevel = 20;  // mean |x - 128| of a captured buffer

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

double Level(const uint8_t* data, int size) {
  long sum = 0;
  for (int i = 0; i < size; ++i) sum += std::abs(static_cast<int>(data[i]) - 128);
  return static_cast<double>(sum) / size;
}

struct Shared {
  std::atomic<int64_t> toneStartNs{0};  // 0: no tone under way
  std::atomic<int64_t> latencyNs{-1};   // set by the sink for the tone under way
  std::atomic<bool> capturing{false};
  std::atomic<bool> quit{false};
};

// Plays silence, and for each run a tone after a random stretch of silence, so the tone
// falls at a different place within the capture buffers every time.
void Play(Shared& shared, int runs, std::vector<double>& results) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 2};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = kChunkFrames * 4 * 2;  // 10 ms queued ahead of the tone at most
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "Kolibri latency", PA_STREAM_PLAYBACK, nullptr, "tone",
                                 &format, nullptr, &attr, &error);
  if (out == nullptr) {
    std::fprintf(stderr, "capture_latency: no playback: %s\n", pa_strerror(error));
    shared.quit = true;
    return;
  }
  std::vector<int16_t> silence(kChunkFrames * 2, 0);
  std::vector<int16_t> tone(kChunkFrames * 2);
  std::mt19937 random(12345);
  auto write = [&](const std::vector<int16_t>& chunk) {
    return pa_simple_write(out, chunk.data(), chunk.size() * sizeof(int16_t), &error) == 0;
  };
  auto playSilence = [&](int ms) {
    for (int i = 0; i < ms / 5 && !shared.quit; ++i) {
      if (!write(silence)) return false;
    }
    return true;
  };

  // Until capture delivers, and a second more, so both streams are settled.
  while (!shared.capturing && !shared.quit) playSilence(50);
  playSilence(1000);
  for (int run = 0; run < runs && !shared.quit; ++run) {
    playSilence(600 + static_cast<int>(random() % 500));
    shared.latencyNs = -1;
    shared.toneStartNs = NowNs();
    long frame = 0;
    for (int chunk = 0; chunk < 30; ++chunk) {  // 150 ms of 220 Hz
      for (int i = 0; i < kChunkFrames; ++i, ++frame) {
        const auto v =
            static_cast<int16_t>(24000 * std::sin(2 * std::numbers::pi * 220 * frame / kRate));
        tone[2 * i] = tone[2 * i + 1] = v;
      }
      if (!write(tone)) break;
    }
    const int64_t deadline = NowNs() + 3'000'000'000;
    while (shared.latencyNs < 0 && NowNs() < deadline && !shared.quit) playSilence(20);
    const int64_t latency = shared.latencyNs;
    shared.toneStartNs = 0;
    if (latency < 0) {
      std::printf("run %d: no loud buffer within 3 s\n", run + 1);
      continue;
    }
    results.push_back(latency / 1e6);
    std::printf("run %d: %.1f ms\n", run + 1, latency / 1e6);
  }
  pa_simple_free(out);
  shared.quit = true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  Shared shared;
  kolibri::PulseAudioInput input([&](const uint8_t* data, int size) {
    shared.capturing = true;
    const int64_t start = shared.toneStartNs;
    if (start == 0 || shared.latencyNs >= 0) return;
    if (Level(data, size) >= kLoudLevel) shared.latencyNs = NowNs() - start;
  });

  std::vector<double> results;
  std::thread player([&] { Play(shared, runs, results); });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &app, [&] {
    if (shared.quit) app.quit();
  });
  poll.start(50);
  input.Start();
  app.exec();
  input.Stop();
  shared.quit = true;
  player.join();

  if (results.empty()) {
    std::printf("no measurement\n");
    return 1;
  }
  std::sort(results.begin(), results.end());
  const size_t n = results.size();
  const double median = n % 2 ? results[n / 2] : (results[n / 2 - 1] + results[n / 2]) / 2;
  std::printf(
      "latency from tone start to first loud buffer on the main thread, %zu runs: "
      "min %.1f ms, median %.1f ms, max %.1f ms\n",
      n, results.front(), median, results.back());
  return 0;
}
