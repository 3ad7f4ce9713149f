// The whole per-buffer analysis, once as the core computes it and once with the spectrum
// drawn as the main window draws it, against the 23.2 ms between two buffers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/frame_analysis.h"
#include "core/interfaces.h"

#ifdef KOLIBRI_BENCH_DRAWING
#include <QColor>
#include <QImage>
#include <QPainter>

#include "app/paint_box_drawing.h"
#endif

namespace {

using Buffer = std::array<uint8_t, kolibri::FrameAnalysis::kBufferBytes>;

// Other work on the machine only ever adds time: the fastest repetition is the steadiest.
double Fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// One second of stereo sound: a 60 Hz kick-like tone with a little noise on top.
std::vector<Buffer> Sound() {
  std::vector<Buffer> buffers(43);
  uint32_t noise = 1;
  int frame = 0;
  for (auto& buffer : buffers) {
    for (size_t i = 0; i < buffer.size(); i += 2, ++frame) {
      noise = noise * 1664525u + 1013904223u;
      const double tone = 90.0 * std::sin(2 * 3.141592653589793 * 60.0 * frame / 11025.0);
      const int left = 128 + static_cast<int>(tone) + static_cast<int>((noise >> 24) % 21) - 10;
      buffer[i] = static_cast<uint8_t>(left);
      buffer[i + 1] = static_cast<uint8_t>(256 - left);
    }
  }
  return buffers;
}

void BM_AnalyseBuffer(benchmark::State& state) {
  const auto sound = Sound();
  kolibri::FrameAnalysis frames;
  kolibri::SpectrumPicture picture;
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        frames.Analyse(sound[next].data(), kolibri::FrameAnalysis::kBufferBytes, 1, 7, picture));
    benchmark::ClobberMemory();
    next = next + 1 == sound.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_AnalyseBuffer)->ComputeStatistics("min", Fastest);

#ifdef KOLIBRI_BENCH_DRAWING
void BM_AnalyseAndDrawBuffer(benchmark::State& state) {
  const auto sound = Sound();
  kolibri::FrameAnalysis frames;
  kolibri::SpectrumPicture picture;
  QImage image(512, kolibri::FrameAnalysis::kSpectrumHeight, QImage::Format_RGB32);
  const QColor background(0xF0, 0xF0, 0xF0);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        frames.Analyse(sound[next].data(), kolibri::FrameAnalysis::kBufferBytes, 1, 7, picture));
    QPainter painter(&image);
    kolibri::PaintSpectrum(painter, picture, background);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
    benchmark::ClobberMemory();
    next = next + 1 == sound.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_AnalyseAndDrawBuffer)->ComputeStatistics("min", Fastest);
#endif

}  // namespace

BENCHMARK_MAIN();
