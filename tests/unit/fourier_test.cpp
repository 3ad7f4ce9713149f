#include "analysis/fourier.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Counts the memory the process obtains while a test asks for it, to show that the
// transform's steady state obtains none.
namespace {
std::atomic<bool> countAllocations{false};
std::atomic<int> allocations{0};

// Kept out of line so that the compiler does not pair the inlined free() with new.
[[gnu::noinline]] void* Obtain(std::size_t size, std::size_t alignment) {
  if (countAllocations) ++allocations;
  size = std::max<std::size_t>(size, 1);
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void Release(void* p) noexcept {
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  return Obtain(size, 0);
}
void* operator new[](std::size_t size) {
  return Obtain(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return Obtain(size, std::size_t(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return Obtain(size, std::size_t(a));
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  Release(p);
}

namespace {

namespace F = kolibri::Fourier;

constexpr double kTwoPi = 6.283185307179586;

// The algorithm written down as plainly as possible, 16-bit counters and all: the fast
// module must give exactly these doubles.
uint16_t RefMirror(uint16_t index, uint16_t bits) {
  uint16_t result = 0;
  for (uint16_t i = 0; i < bits; ++i) {
    result = static_cast<uint16_t>(2 * result + (index & 1));
    index = static_cast<uint16_t>(index >> 1);
  }
  return result;
}

void ReferenceTransform(double a, uint16_t n, const double* realIn, const double* imagIn,
                        double* realOut, double* imagOut) {
  uint16_t bits = 0;
  while (((n >> bits) & 1) == 0) ++bits;
  for (uint16_t i = 0; i < n; ++i) {
    const uint16_t j = RefMirror(i, bits);
    realOut[j] = realIn[i];
    imagOut[j] = imagIn[i];
  }
  uint32_t half = 1;
  uint32_t size = 2;
  while (size <= n) {
    const double delta = a / size;
    const double s = std::sin(0.5 * delta);
    const double alpha = 2 * s * s;
    const double beta = std::sin(delta);
    for (uint32_t b = 0; b < n; b += size) {
      double wr = 1.0;
      double wi = 0.0;
      for (uint16_t j = static_cast<uint16_t>(b); j <= b + half - 1; ++j) {
        const uint16_t k = static_cast<uint16_t>(j + half);
        const double tr = wr * realOut[k] - wi * imagOut[k];
        const double ti = wr * imagOut[k] + wi * realOut[k];
        realOut[k] = realOut[j] - tr;
        imagOut[k] = imagOut[j] - ti;
        realOut[j] = realOut[j] + tr;
        imagOut[j] = imagOut[j] + ti;
        const double t = alpha * wr + beta * wi;
        wi = wi - (alpha * wi - beta * wr);
        wr = wr - t;
      }
    }
    half = size;
    size = 2 * size;
  }
}

// SplitMix64: a fixed, portable sequence, so that pinned results do not depend on the
// standard library's generators.
class Sequence {
 public:
  explicit Sequence(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int32_t Between(int32_t low, int32_t high) {
    return static_cast<int32_t>(low + static_cast<int64_t>(Next() % (uint64_t(high - low) + 1)));
  }

 private:
  uint64_t state_;
};

struct Block {
  explicit Block(size_t n) : re(n), im(n), outRe(n), outIm(n) {}
  std::vector<int32_t> re, im;
  std::vector<double> outRe, outIm;
  void Run(F::Transformer& transform) {
    transform.FFT(static_cast<uint16_t>(re.size()), re.data(), im.data(), outRe.data(),
                  outIm.data());
  }
};

std::vector<uint16_t> ValidCounts() {
  std::vector<uint16_t> counts;
  for (uint32_t n = 2; n <= 32768; n *= 2) counts.push_back(static_cast<uint16_t>(n));
  return counts;
}

uint64_t HashBits(const std::vector<double>& re, const std::vector<double>& im) {
  uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over the bytes of every double's bits
  for (const auto* v : {&re, &im}) {
    for (double x : *v) {
      uint64_t bits = std::bit_cast<uint64_t>(x);
      for (int i = 0; i < 8; ++i) {
        h = (h ^ (bits & 0xFF)) * 0x100000001B3ull;
        bits >>= 8;
      }
    }
  }
  return h;
}

// Index of the first element whose bits differ, or -1.
long FirstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return long(i);
  }
  return -1;
}

std::vector<F::Kernel> OfferedKernels() {
  std::vector<F::Kernel> kernels;
  for (F::Kernel k : {F::Kernel::Portable, F::Kernel::Sse2, F::Kernel::Avx, F::Kernel::Avx512}) {
    if (F::KernelOffered(k)) kernels.push_back(k);
  }
  return kernels;
}

TEST(FourierExamples, SmallBlocksGiveTheirExactTransforms) {
  struct Case {
    std::vector<int32_t> re, im;
    std::vector<double> wantRe, wantIm;
  };
  const Case cases[] = {
      // The positive exponent: a unit impulse at n = 1 turns counter-clockwise.
      {{0, 1, 0, 0}, {0, 0, 0, 0}, {1, 0, -1, 0}, {0, 1, 0, -1}},
      {{5, -3}, {7, 2}, {2, 8}, {9, 5}},
      {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
      {{1, 2, 3, 4}, {0, 0, 0, 0}, {10, -2, -2, -2}, {0, -2, 0, 2}},
  };
  F::Transformer transform;
  for (const Case& c : cases) {
    Block block(c.re.size());
    block.re = c.re;
    block.im = c.im;
    block.Run(transform);
    for (size_t k = 0; k < c.re.size(); ++k) {
      EXPECT_NEAR(block.outRe[k], c.wantRe[k], 1e-12) << "n=" << c.re.size() << " k=" << k;
      EXPECT_NEAR(block.outIm[k], c.wantIm[k], 1e-12) << "n=" << c.re.size() << " k=" << k;
    }
  }
}

TEST(FourierExamples, ConstantInputFillsOnlyBinZero) {
  F::Transformer transform;
  for (int32_t c : {32768, -7, 65280}) {
    for (uint16_t n : {uint16_t{2}, uint16_t{256}, uint16_t{4096}}) {
      Block block(n);
      std::fill(block.re.begin(), block.re.end(), c);
      block.Run(transform);
      EXPECT_EQ(block.outRe[0], double(n) * c);
      EXPECT_EQ(block.outIm[0], 0.0);
      for (size_t k = 1; k < n; ++k) {
        ASSERT_LE(std::abs(block.outRe[k]) + std::abs(block.outIm[k]), 1e-9 * n * std::abs(c))
            << "c=" << c << " n=" << n << " k=" << k;
      }
    }
  }
}

TEST(FourierExamples, RealInputGivesConjugateSymmetricSpectrum) {
  Sequence seq(7);
  F::Transformer transform;
  Block block(256);
  for (auto& x : block.re) x = seq.Between(0, 65280);
  block.Run(transform);
  EXPECT_EQ(block.outIm[0], 0.0);
  for (size_t k = 1; k < 256; ++k) {
    EXPECT_NEAR(block.outRe[256 - k], block.outRe[k], 1e-6) << k;
    EXPECT_NEAR(block.outIm[256 - k], -block.outIm[k], 1e-6) << k;
  }
}

TEST(FourierAccuracy, AgreesWithTheDirectSum) {
  Sequence seq(12345);
  F::Transformer transform;
  for (int trial = 0; trial < 4; ++trial) {
    Block block(256);
    for (auto& x : block.re) x = seq.Between(0, 65280);
    block.Run(transform);
    double worst = 0;
    for (int k = 0; k < 256; ++k) {
      long double sumRe = 0, sumIm = 0;
      for (int n = 0; n < 256; ++n) {
        // Reduce n·k first so that the angle is exact before the sine and cosine.
        const long double angle = 2 * std::numbers::pi_v<long double> * ((n * k) % 256) / 256;
        sumRe += block.re[n] * std::cos(angle);
        sumIm += block.re[n] * std::sin(angle);
      }
      worst = std::max({worst, double(std::abs(sumRe - block.outRe[k])),
                        double(std::abs(sumIm - block.outIm[k]))});
    }
    EXPECT_LT(worst, 1e-6) << "trial " << trial;
  }
}

// FFTW's backward transform has the positive exponent and no normalisation; its forward
// transform is what ComplexTransform gives for a negative angle numerator.
TEST(FourierAccuracy, AgreesWithFftwForEveryValidCount) {
  Sequence seq(99);
  F::Transformer transform;
  for (uint16_t n : ValidCounts()) {
    for (int sign : {FFTW_BACKWARD, FFTW_FORWARD}) {
      fftw_complex* in = fftw_alloc_complex(n);
      fftw_complex* out = fftw_alloc_complex(n);
      fftw_plan plan = fftw_plan_dft_1d(n, in, out, sign, FFTW_ESTIMATE);
      std::vector<double> re(n), im(n), outRe(n), outIm(n);
      for (size_t i = 0; i < n; ++i) {
        re[i] = in[i][0] = seq.Between(-1'000'000, 1'000'000);
        im[i] = in[i][1] = seq.Between(-1'000'000, 1'000'000);
      }
      fftw_execute(plan);
      transform.ComplexTransform(sign == FFTW_BACKWARD ? kTwoPi : -kTwoPi, n, re.data(), im.data(),
                                 outRe.data(), outIm.data());
      double scale = 0, worst = 0;
      for (size_t k = 0; k < n; ++k) {
        scale = std::max(scale, std::hypot(out[k][0], out[k][1]));
        worst = std::max(worst, std::hypot(outRe[k] - out[k][0], outIm[k] - out[k][1]));
      }
      // The recurrence's twiddles drift along a block: about 3e-15 of the largest bin at 32768.
      EXPECT_LT(worst / scale, 1e-13) << "n=" << n << " sign=" << sign;
      fftw_destroy_plan(plan);
      fftw_free(in);
      fftw_free(out);
    }
  }
}

// Blocks where a shortcut would show: wide exponents down to subnormal and up near overflow;
// signed zeros; an infinity among zeros, where dropping a multiplication by the twiddle 0
// (0 times infinity is NaN) moves the NaNs.
enum class Mix { Wide, MostlyZeros, Infinity };

void FillAwkward(Sequence& seq, Mix mix, std::vector<double>& v) {
  for (double& x : v) {
    switch (seq.Next() % (mix == Mix::Wide ? 4 : 32)) {
      case 1:
        x = std::ldexp(double(seq.Between(-1'000'000, 1'000'000)), seq.Between(-1080, 980));
        break;
      case 2:
      case 3:
        x = seq.Between(-65280, 65280);
        break;
      default:
        x = (seq.Next() & 1) ? -0.0 : 0.0;
    }
  }
  if (mix == Mix::Infinity) {
    v[seq.Next() % v.size()] = (seq.Next() & 1) ? -INFINITY : INFINITY;
  }
}

// Every stored double, including signs of zeros and results near the ends of the range,
// must be what the plain algorithm stores, whichever counts and angles came before.
TEST(FourierBitExactness, FastPathsEqualThePlainAlgorithmForEveryValidCount) {
  Sequence seq(2024);
  F::Transformer transform;
  const F::Kernel fastest = F::SelectedKernel();
  const auto counts = ValidCounts();
  std::vector<uint16_t> order(counts.rbegin(), counts.rend());  // shrinking after the largest
  order.insert(order.end(), counts.begin(), counts.end());
  for (uint16_t n : order) {
    for (auto [a, mix] : {std::pair{kTwoPi, Mix::Wide}, std::pair{kTwoPi, Mix::MostlyZeros},
                          std::pair{kTwoPi, Mix::Infinity}, std::pair{-kTwoPi, Mix::Wide},
                          std::pair{1.0, Mix::MostlyZeros}}) {
      std::vector<double> re(n), im(n), want(n), wantIm(n);
      FillAwkward(seq, mix, re);
      FillAwkward(seq, mix, im);
      ReferenceTransform(a, n, re.data(), im.data(), want.data(), wantIm.data());
      for (F::Kernel kernel : OfferedKernels()) {
        ASSERT_TRUE(F::SelectKernel(kernel));
        std::vector<double> gotRe(n), gotIm(n);
        const std::vector<double> inRe = re, inIm = im;
        transform.ComplexTransform(a, n, re.data(), im.data(), gotRe.data(), gotIm.data());
        const int k = static_cast<int>(kernel);
        EXPECT_EQ(FirstDifference(gotRe, want), -1) << "n=" << n << " a=" << a << " kernel " << k;
        EXPECT_EQ(FirstDifference(gotIm, wantIm), -1) << "n=" << n << " a=" << a << " kernel " << k;
        EXPECT_EQ(FirstDifference(re, inRe), -1) << "input changed";
        EXPECT_EQ(FirstDifference(im, inIm), -1) << "input changed";
      }
    }
  }
  F::SelectKernel(fastest);
}

// Pinned with the plain algorithm: any change in the order of the operations, the
// twiddle recurrence or the rounding of a stored value changes these bits.
TEST(FourierBitExactness, FixedBlockGivesPinnedBits) {
  constexpr uint64_t kPinnedHash = 0xB5230BE2DF7491B9ull;
  Sequence seq(0x4B6F6C69627269ull);
  F::Transformer transform;
  Block block(256);
  for (auto& x : block.re) x = seq.Between(0, 65280);
  for (auto& x : block.im) x = seq.Between(-32768, 32767);
  std::vector<double> inRe(block.re.begin(), block.re.end());
  std::vector<double> inIm(block.im.begin(), block.im.end());
  std::vector<double> refRe(256), refIm(256);
  ReferenceTransform(kTwoPi, 256, inRe.data(), inIm.data(), refRe.data(), refIm.data());
  EXPECT_EQ(HashBits(refRe, refIm), kPinnedHash);
  const F::Kernel fastest = F::SelectedKernel();
  for (F::Kernel kernel : OfferedKernels()) {
    ASSERT_TRUE(F::SelectKernel(kernel));
    block.Run(transform);
    EXPECT_EQ(HashBits(block.outRe, block.outIm), kPinnedHash) << static_cast<int>(kernel);
  }
  F::SelectKernel(fastest);
}

TEST(FourierErrors, InvalidCountThrowsAfterFillingTheScratch) {
  for (uint16_t n : {uint16_t{0}, uint16_t{1}, uint16_t{3}, uint16_t{65535}}) {
    F::Transformer transform;
    Block block(std::max<size_t>(n, 1));
    for (size_t i = 0; i < block.re.size(); ++i) {
      block.re[i] = int32_t(i) - 5;
      block.im[i] = int32_t(3 * i);
    }
    const std::string want = "Error in procedure Fourier:  NumSamples=" + std::to_string(n) +
                             " is not a positive integer power of 2.";
    testing::internal::CaptureStdout();
    try {
      transform.FFT(n, block.re.data(), block.im.data(), block.outRe.data(), block.outIm.data());
      ADD_FAILURE() << "no exception for " << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), want);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(transform.ScratchSize(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(transform.ScratchRe()[i], double(int32_t(i) - 5)) << n << " " << i;
      ASSERT_EQ(transform.ScratchIm()[i], double(3 * i)) << n << " " << i;
    }
    double re = 0, im = 0, out = 0;
    EXPECT_THROW(transform.ComplexTransform(kTwoPi, n, &re, &im, &out, &out),
                 std::invalid_argument);
    // Preparing for a count checks it the same way.
    try {
      F::Transformer prepared(n);
      ADD_FAILURE() << "no exception for a transformer prepared for " << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

TEST(FourierScratch, GrowsOnlyAndKeepsTheLastInput) {
  F::Transformer transform;
  EXPECT_EQ(transform.ScratchSize(), 0);
  EXPECT_EQ(transform.ScratchRe(), nullptr);
  EXPECT_EQ(transform.ScratchIm(), nullptr);
  transform.FreeScratch();  // nothing held: nothing to do
  EXPECT_EQ(transform.ScratchSize(), 0);

  Block big(256);
  for (size_t i = 0; i < 256; ++i) big.re[i] = int32_t(1000 + i);
  big.Run(transform);
  ASSERT_EQ(transform.ScratchSize(), 256);
  const double* const re = transform.ScratchRe();
  const double* const im = transform.ScratchIm();

  Block small(128);
  for (size_t i = 0; i < 128; ++i) small.re[i] = -int32_t(i), small.im[i] = 7;
  small.Run(transform);
  EXPECT_EQ(transform.ScratchSize(), 256);
  EXPECT_EQ(transform.ScratchRe(), re);
  EXPECT_EQ(transform.ScratchIm(), im);
  EXPECT_EQ(transform.ScratchRe()[127], -127.0);
  EXPECT_EQ(transform.ScratchIm()[127], 7.0);
  EXPECT_EQ(transform.ScratchRe()[128], 1128.0);  // beyond the count: left from the larger call

  Block larger(512);
  for (size_t i = 0; i < 512; ++i) larger.re[i] = int32_t(i) * 3;
  larger.Run(transform);
  EXPECT_EQ(transform.ScratchSize(), 512);
  EXPECT_EQ(transform.ScratchRe()[511], 1533.0);
  EXPECT_EQ(transform.ScratchIm()[511], 0.0);

  // Another transformer's scratch is its own.
  F::Transformer other;
  small.Run(other);
  EXPECT_EQ(other.ScratchSize(), 128);
  EXPECT_EQ(transform.ScratchSize(), 512);
  EXPECT_EQ(transform.ScratchRe()[0], 0.0);
  EXPECT_EQ(transform.ScratchRe()[1], 3.0);

  transform.FreeScratch();
  EXPECT_EQ(transform.ScratchSize(), 0);
  EXPECT_EQ(transform.ScratchRe(), nullptr);
  EXPECT_EQ(transform.ScratchIm(), nullptr);
}

// A transformer prepared for a count obtains nothing more, not even at its first call; one
// that was not prepared obtains nothing once a call has built its tables.
TEST(FourierScratch, SteadyCallsObtainNoMemory) {
  F::Transformer prepared(256);
  F::Transformer warmed;
  Block block(256), smaller(128);
  block.Run(warmed);
  allocations = 0;
  countAllocations = true;
  for (int i = 0; i < 3; ++i) {
    for (F::Transformer* transform : {&prepared, &warmed}) {
      block.Run(*transform);
      smaller.Run(*transform);
    }
  }
  countAllocations = false;
  EXPECT_EQ(allocations, 0);
}

// Two transformers on two threads at once, each switching counts and angles all the time so
// that its tables are rebuilt again and again: every stored double must equal what one
// thread alone computes. Shared memory between the two would show as differing bits here (or
// as a report under the sanitizers).
TEST(FourierThreads, TwoTransformersAtOnceGiveTheBitsOfOne) {
  struct Job {
    double angle;  // of ComplexTransform; FFT's is 2 pi
    std::vector<double> re, im;
    Block samples;
  };
  Sequence seq(31337);
  std::vector<Job> jobs;
  for (int i = 0; i < 96; ++i) {
    const size_t n = size_t{1} << (2 + seq.Next() % 10);  // 4 .. 2048
    Job job{i % 3 == 0 ? -kTwoPi : (i % 3 == 1 ? kTwoPi : 1.0), std::vector<double>(n),
            std::vector<double>(n), Block(n)};
    FillAwkward(seq, Mix::Wide, job.re);
    FillAwkward(seq, Mix::Wide, job.im);
    for (auto* v : {&job.samples.re, &job.samples.im}) {
      for (int32_t& x : *v) x = seq.Between(-32768, 65280);
    }
    jobs.push_back(std::move(job));
  }
  // Each thread runs all jobs, the second in the reverse order, FFT on integer samples too.
  const auto runAll = [&jobs](bool reverse, std::vector<uint64_t>& hashes, std::latch* start) {
    F::Transformer transform;
    hashes.assign(2 * jobs.size(), 0);
    if (start != nullptr) start->arrive_and_wait();
    for (size_t step = 0; step < jobs.size(); ++step) {
      const size_t i = reverse ? jobs.size() - 1 - step : step;
      const Job& job = jobs[i];
      const uint16_t n = static_cast<uint16_t>(job.re.size());
      std::vector<double> re(n), im(n);
      transform.ComplexTransform(job.angle, n, job.re.data(), job.im.data(), re.data(), im.data());
      hashes[2 * i] = HashBits(re, im);
      Block block = job.samples;  // its outputs are this thread's own
      block.Run(transform);
      hashes[2 * i + 1] = HashBits(block.outRe, block.outIm);
    }
  };
  std::vector<uint64_t> alone;
  runAll(false, alone, nullptr);
  for (int round = 0; round < 16; ++round) {
    std::vector<uint64_t> first, second;
    {
      std::latch start(2);
      std::jthread a(runAll, false, std::ref(first), &start);
      std::jthread b(runAll, true, std::ref(second), &start);
    }
    EXPECT_EQ(first, alone) << "round " << round;
    EXPECT_EQ(second, alone) << "round " << round;
  }
}

TEST(FourierHelpers, IsValidSampleCountAcceptsExactlyThePowersTwoTo32768) {
  for (uint32_t n = 0; n <= 65535; ++n) {
    const bool want = n >= 2 && std::has_single_bit(n);
    ASSERT_EQ(F::IsValidSampleCount(uint16_t(n)), want) << n;
  }
}

TEST(FourierHelpers, SampleBitsAndMirrorBits) {
  for (uint16_t bits = 0; bits < 16; ++bits) {
    EXPECT_EQ(F::SampleBits(uint16_t(1u << bits)), bits);
  }
  EXPECT_EQ(F::SampleBits(12), 2);  // lowest set bit
  struct Case {
    uint16_t index, bits, want;
  };
  const Case cases[] = {{1, 8, 128},          {3, 8, 192},    {0, 8, 0},
                        {255, 8, 255},        {6, 3, 3},      {1, 15, 0x4000},
                        {0x7FFF, 15, 0x7FFF}, {0x0100, 8, 0}, {5, 0, 0},
                        {0x8001, 16, 0x8001}, {2, 1, 0},      {1, 1, 1}};
  for (const Case& c : cases) {
    EXPECT_EQ(F::MirrorBits(c.index, c.bits), c.want) << c.index << " " << c.bits;
  }
}

}  // namespace
