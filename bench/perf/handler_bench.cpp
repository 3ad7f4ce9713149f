// The whole per-buffer handler against the 23.2 ms between two buffers: the light organ's
// AudioinBufferFilled with in-memory fakes (through the simulation, which also runs the tempo
// clock's ticks), and the desktop program's main window taking the same buffers, with and
// without its repaint (offscreen platform).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "app/application.h"
#include "app/main_form.h"
#include "capture/capture_format.h"
#include "core/simulation.h"

namespace {

using Buffer = std::array<uint8_t, kolibri::Simulation::kBufferBytes>;

double Fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Ten seconds of music-like sound at 120 BPM in the capture format: a decaying 60 Hz kick
// every 500 ms over a chord and a little noise, so beats, the clock and the lamps all run.
std::vector<Buffer> Music() {
  constexpr double kRate = kolibri::capture_format::kFrameRate;
  std::vector<Buffer> buffers(431);
  uint32_t noise = 1;
  int64_t frame = 0;
  for (auto& buffer : buffers) {
    for (size_t i = 0; i < buffer.size(); i += 2, ++frame) {
      const double t = static_cast<double>(frame) / kRate;
      const double beat = std::fmod(t, 0.5);
      double v =
          0.2 *
          (std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277 * t) +
           std::sin(2 * std::numbers::pi * 330 * t)) /
          3;
      if (beat < 0.12)
        v += 0.7 * std::exp(-beat / 0.04) * std::sin(2 * std::numbers::pi * 60 * beat);
      noise = noise * 1664525u + 1013904223u;
      v += (static_cast<double>(noise >> 24) - 128) / 128 * 0.03;
      const int sample = std::clamp(static_cast<int>(std::lround(128 + 127 * v)), 0, 255);
      buffer[i] = buffer[i + 1] = static_cast<uint8_t>(sample);
    }
  }
  return buffers;
}

void BM_HandlerSimulated(benchmark::State& state) {
  const auto music = Music();
  kolibri::SimulationSettings settings;
  settings.panel.pattern = 0;
  kolibri::Simulation simulation(settings);
  simulation.Start();
  size_t next = 0;
  for (auto _ : state) {
    simulation.Feed(music[next].data());
    next = next + 1 == music.size() ? 0 : next + 1;
  }
  state.counters["beats"] = static_cast<double>(simulation.Beats());
  state.counters["ticks"] = static_cast<double>(simulation.Ticks());
}
BENCHMARK(BM_HandlerSimulated)->ComputeStatistics("min", Fastest);

struct SilentInput : kolibri::AudioInput {
  bool Start() override { return true; }
  void Stop() override {}
};

struct NullPort : kolibri::Port {
  void Write(uint16_t, uint8_t) override {}
};

// The main window's buffer handler; with repaint, also the drawing that follows it once the
// event loop runs, as it does after every buffer in the program.
void MainWindow(benchmark::State& state, bool repaint) {
  const auto music = Music();
  NullPort port;
  SilentInput audio;
  kolibri::KolibriWindows windows(port, audio);
  windows.Main().show();
  QApplication::processEvents();
  size_t next = 0;
  for (auto _ : state) {
    windows.Main().BufferFilled(music[next].data(), kolibri::Simulation::kBufferBytes);
    if (repaint) QApplication::processEvents();
    next = next + 1 == music.size() ? 0 : next + 1;
  }
}

void BM_MainWindowHandler(benchmark::State& state) {
  MainWindow(state, false);
}
BENCHMARK(BM_MainWindowHandler)->ComputeStatistics("min", Fastest);

void BM_MainWindowHandlerAndRepaint(benchmark::State& state) {
  MainWindow(state, true);
}
BENCHMARK(BM_MainWindowHandlerAndRepaint)->ComputeStatistics("min", Fastest);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
