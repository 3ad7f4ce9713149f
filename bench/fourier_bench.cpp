// The 256-point transform of every audio buffer beside two libraries' complex transforms of
// the same size, so that the ratios come from one run on one machine.

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fft.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "analysis/fourier.h"

namespace {

constexpr int kN = 256;

// Other work on the machine only ever adds time: with --benchmark_repetitions the fastest
// repetition is the steadiest figure to compare.
double Fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// Music-like samples: the downmix range 0 .. 65280, deterministic.
std::array<int32_t, kN> Samples() {
  std::array<int32_t, kN> samples{};
  uint32_t state = 12345;
  for (auto& s : samples) {
    state = state * 1664525u + 1013904223u;
    s = static_cast<int32_t>((state >> 8) % 65281);
  }
  return samples;
}

// Argument: the kernel (0 portable, 1 SSE2, 2 AVX, 3 AVX-512). The program itself runs the
// fastest one the processor offers.
void BM_FourierFFT(benchmark::State& state) {
  const auto kernel = static_cast<kolibri::Fourier::Kernel>(state.range(0));
  const auto fastest = kolibri::Fourier::SelectedKernel();
  if (!kolibri::Fourier::SelectKernel(kernel)) {
    state.SkipWithError("kernel not offered by this processor");
    return;
  }
  const auto re = Samples();
  const std::array<int32_t, kN> im{};
  alignas(64) std::array<double, kN> outRe{}, outIm{};  // as FFTW's own blocks
  kolibri::Fourier::Transformer transform(kN);
  for (auto _ : state) {
    transform.FFT(kN, re.data(), im.data(), outRe.data(), outIm.data());
    benchmark::DoNotOptimize(outRe.data());
    benchmark::DoNotOptimize(outIm.data());
    benchmark::ClobberMemory();
  }
  kolibri::Fourier::SelectKernel(fastest);
}
BENCHMARK(BM_FourierFFT)->ComputeStatistics("min", Fastest)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The transform alone, without the conversion of the samples into the scratch blocks.
void BM_FourierComplexTransform(benchmark::State& state) {
  const auto samples = Samples();
  alignas(64) std::array<double, kN> re{}, im{}, outRe{}, outIm{};
  for (int i = 0; i < kN; ++i) re[i] = samples[i];
  kolibri::Fourier::Transformer transform(kN);
  for (auto _ : state) {
    transform.ComplexTransform(6.283185307179586, kN, re.data(), im.data(), outRe.data(),
                               outIm.data());
    benchmark::DoNotOptimize(outRe.data());
    benchmark::DoNotOptimize(outIm.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FourierComplexTransform)->ComputeStatistics("min", Fastest);

void BM_Fftw(benchmark::State& state) {
  fftw_complex* in = fftw_alloc_complex(kN);
  fftw_complex* out = fftw_alloc_complex(kN);
  fftw_plan plan = fftw_plan_dft_1d(kN, in, out, FFTW_BACKWARD, FFTW_MEASURE);
  const auto samples = Samples();  // planning with FFTW_MEASURE overwrites the arrays
  for (int i = 0; i < kN; ++i) {
    in[i][0] = samples[i];
    in[i][1] = 0;
  }
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_Fftw)->ComputeStatistics("min", Fastest);

// Debian's KissFFT is built for float only.
void BM_KissFft(benchmark::State& state) {
  kiss_fft_cfg cfg = kiss_fft_alloc(kN, 1, nullptr, nullptr);
  std::array<kiss_fft_cpx, kN> in{}, out{};
  const auto samples = Samples();
  for (int i = 0; i < kN; ++i) in[i].r = static_cast<float>(samples[i]);
  for (auto _ : state) {
    kiss_fft(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kiss_fft_free(cfg);
}
BENCHMARK(BM_KissFft)->ComputeStatistics("min", Fastest);

}  // namespace

BENCHMARK_MAIN();
