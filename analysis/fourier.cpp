#include "analysis/fourier.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

// The fast path below computes exactly the same stored doubles as the plain algorithm
// (fourier.md explains why); only the bookkeeping around the arithmetic is cached.

namespace kolibri::Fourier {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Blocks start on a cache line, so that no vector load or store is split across two.
constexpr std::align_val_t kLine{64};

template <typename T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kLine)); }
  void deallocate(T* p, size_t) { ::operator delete(p, kLine); }
  bool operator==(const LineAllocator&) const = default;
};

template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

// Tables that only depend on the sample count and the angle numerator. They grow to the
// largest count seen and are then reused, so a steady caller obtains no memory.
struct Tables {
  // MirrorBits(i, maxBits); a smaller count's mirror is this shifted down.
  LineVector<uint16_t> mirror;
  uint16_t maxBits = 0;
  // The twiddle sequence of the stage with half-size h sits at [h, 2h): every block of a
  // stage restarts the recurrence at 1, so one sequence per stage serves all its blocks.
  LineVector<double> twiddleRe;
  LineVector<double> twiddleIm;
  uint64_t angleBits = 0;
  uint32_t twiddleSize = 1;  // largest block size whose sequence is in the table
  // The same values again in the order in which passes over two stages read them: for the
  // passes after two stages (SSE2, AVX) and after three (AVX-512); see PairTwiddleOffset.
  LineVector<double> pairs4;
  LineVector<double> pairs8;
  uint32_t pairSize = 0;  // twiddleSize when the pairs were built; 0: to be built
};

// After a first pass over two stages (SSE2, AVX) the passes over two stages have the half-sizes
// h = 4, 16, 64, ...; after three (AVX-512) h = 8, 32, 128, .... A pass reads its twiddles in
// groups of g = first butterflies (4 or 8). Group m .. m + g - 1 holds six runs of g doubles:
// real, then imaginary parts of the first stage's twiddles m .., of the second stage's m ..
// and of the second stage's h + m ... Pass h starts at 6 (first + 4 first + ... + h/4).
constexpr uint32_t PairTwiddleOffset(uint32_t first, uint32_t h) {
  return 2 * (h - first);
}

// The twiddles of one stage, by the recurrence as the plain algorithm runs it per block.
void FillStageTwiddles(double angleNumerator, uint32_t size, double* re, double* im) {
  const uint32_t half = size / 2;
  const double delta = angleNumerator / static_cast<double>(size);
  const double s = std::sin(0.5 * delta);
  const double alpha = 2.0 * s * s;
  const double beta = std::sin(delta);
  double wr = 1.0;
  double wi = 0.0;
  for (uint32_t m = 0; m < half; ++m) {
    re[m] = wr;
    im[m] = wi;
    const double t = alpha * wr + beta * wi;
    wi = wi - (alpha * wi - beta * wr);
    wr = wr - t;
  }
}

void FillPairTwiddles(const Tables& tables, LineVector<double>& pairs, uint32_t first) {
  const uint32_t size = tables.twiddleSize;
  uint32_t end = 0;
  for (uint32_t h = first; 4 * h <= size; h *= 4) end = PairTwiddleOffset(first, h) + 6 * h;
  pairs.resize(end);
  for (uint32_t h = first; 4 * h <= size; h *= 4) {
    double* out = pairs.data() + PairTwiddleOffset(first, h);
    for (uint32_t m = 0; m < h; m += first) {
      for (const uint32_t from : {h + m, 2 * h + m, 3 * h + m}) {
        for (const LineVector<double>* part : {&tables.twiddleRe, &tables.twiddleIm}) {
          for (uint32_t l = 0; l < first; ++l) *out++ = (*part)[from + l];
        }
      }
    }
  }
}

void PrepareTables(Tables& tables, double angleNumerator, uint16_t numSamples, uint16_t bits) {
  if (bits > tables.maxBits) {
    tables.mirror.resize(numSamples);
    for (uint32_t i = 0; i < numSamples; ++i) {
      tables.mirror[i] = MirrorBits(static_cast<uint16_t>(i), bits);
    }
    tables.maxBits = bits;
    tables.twiddleRe.resize(numSamples);
    tables.twiddleIm.resize(numSamples);
  }
  // Compared by bits so that a NaN numerator (never equal to itself) still matches itself.
  const uint64_t angleBits = std::bit_cast<uint64_t>(angleNumerator);
  if (angleBits != tables.angleBits) {
    tables.angleBits = angleBits;
    tables.twiddleSize = 1;
    tables.pairSize = 0;
  }
  for (uint32_t size = tables.twiddleSize * 2; size <= numSamples; size *= 2) {
    FillStageTwiddles(angleNumerator, size, &tables.twiddleRe[size / 2],
                      &tables.twiddleIm[size / 2]);
    tables.twiddleSize = size;
  }
  if (tables.pairSize != tables.twiddleSize) {
    FillPairTwiddles(tables, tables.pairs4, 4);
    FillPairTwiddles(tables, tables.pairs8, 8);
    tables.pairSize = tables.twiddleSize;
  }
}

// What the kernels get: the count, the permutation and the twiddles.
struct Plan {
  uint32_t n;
  const uint16_t* mirror;  // MirrorBits(i) = mirror[i] >> shift
  unsigned shift;
  const double* wRe;  // stage with half-size h at [h, 2h)
  const double* wIm;
  const double* pairs4;
  const double* pairs8;
};

// out[j] := in[MirrorBits(j)] is the permutation itself (MirrorBits is its own inverse),
// fused with the first stage, whose twiddle is exactly 1 + 0i.
void TransformPortable(const Plan& plan, const double* inRe, const double* inIm, double* re,
                       double* im) {
  const uint32_t n = plan.n;
  for (uint32_t j = 0; j < n; j += 2) {
    const uint32_t k = j + 1;
    const double xjr = inRe[plan.mirror[j] >> plan.shift];
    const double xji = inIm[plan.mirror[j] >> plan.shift];
    const double xkr = inRe[plan.mirror[k] >> plan.shift];
    const double xki = inIm[plan.mirror[k] >> plan.shift];
    const double tr = 1.0 * xkr - 0.0 * xki;
    const double ti = 1.0 * xki + 0.0 * xkr;
    re[k] = xjr - tr;
    im[k] = xji - ti;
    re[j] = xjr + tr;
    im[j] = xji + ti;
  }
  for (uint32_t half = 2; half < n; half *= 2) {
    const double* wRe = plan.wRe + half;
    const double* wIm = plan.wIm + half;
    for (uint32_t b = 0; b < n; b += 2 * half) {
      for (uint32_t m = 0; m < half; ++m) {
        const uint32_t j = b + m;
        const uint32_t k = j + half;
        const double tr = wRe[m] * re[k] - wIm[m] * im[k];
        const double ti = wRe[m] * im[k] + wIm[m] * re[k];
        re[k] = re[j] - tr;
        im[k] = im[j] - ti;
        re[j] = re[j] + tr;
        im[j] = im[j] + ti;
      }
    }
  }
}

// The vector kernels share one plan.
// - First pass: the permutation with stages 1 and 2. Their twiddles are 1 + 0i (the
//   recurrence's start) and the table's entry 3. The output block of four at
//   j = MirrorBits(r) takes in[r], in[r + n/2], in[r + n/4] and in[r + 3n/4], so neighbouring
//   r load side by side into the lanes and only the stores are scattered, one block per lane.
// - Then two stages per pass: the points b + m, b + h + m, b + 2h + m and b + 3h + m meet
//   only each other in the stages of half-sizes h and 2h, so they stay in registers.
// - A last single stage when the number of stages is odd.

#if defined(__SSE2__)

inline void Butterfly(__m128d wr, __m128d wi, __m128d& rj, __m128d& ij, __m128d& rk, __m128d& ik) {
  const __m128d tr = _mm_sub_pd(_mm_mul_pd(wr, rk), _mm_mul_pd(wi, ik));
  const __m128d ti = _mm_add_pd(_mm_mul_pd(wr, ik), _mm_mul_pd(wi, rk));
  rk = _mm_sub_pd(rj, tr);
  ik = _mm_sub_pd(ij, ti);
  rj = _mm_add_pd(rj, tr);
  ij = _mm_add_pd(ij, ti);
}

// n >= 8.
void FirstStagesSse2(const Plan& plan, const double* inRe, const double* inIm, double* re,
                     double* im) {
  const __m128d one = _mm_set1_pd(1.0);
  const __m128d zero = _mm_setzero_pd();
  const __m128d w3r = _mm_set1_pd(plan.wRe[3]), w3i = _mm_set1_pd(plan.wIm[3]);
  const size_t q = plan.n / 4;
  for (size_t r = 0; r < q; r += 2) {
    __m128d xr0 = _mm_loadu_pd(inRe + r), xi0 = _mm_loadu_pd(inIm + r);
    __m128d xr1 = _mm_loadu_pd(inRe + r + 2 * q), xi1 = _mm_loadu_pd(inIm + r + 2 * q);
    __m128d xr2 = _mm_loadu_pd(inRe + r + q), xi2 = _mm_loadu_pd(inIm + r + q);
    __m128d xr3 = _mm_loadu_pd(inRe + r + 3 * q), xi3 = _mm_loadu_pd(inIm + r + 3 * q);
    Butterfly(one, zero, xr0, xi0, xr1, xi1);
    Butterfly(one, zero, xr2, xi2, xr3, xi3);
    Butterfly(one, zero, xr0, xi0, xr2, xi2);
    Butterfly(w3r, w3i, xr1, xi1, xr3, xi3);
    const uint32_t j0 = plan.mirror[r] >> plan.shift;
    const uint32_t j1 = plan.mirror[r + 1] >> plan.shift;
    _mm_storeu_pd(re + j0, _mm_unpacklo_pd(xr0, xr1));
    _mm_storeu_pd(re + j0 + 2, _mm_unpacklo_pd(xr2, xr3));
    _mm_storeu_pd(re + j1, _mm_unpackhi_pd(xr0, xr1));
    _mm_storeu_pd(re + j1 + 2, _mm_unpackhi_pd(xr2, xr3));
    _mm_storeu_pd(im + j0, _mm_unpacklo_pd(xi0, xi1));
    _mm_storeu_pd(im + j0 + 2, _mm_unpacklo_pd(xi2, xi3));
    _mm_storeu_pd(im + j1, _mm_unpackhi_pd(xi0, xi1));
    _mm_storeu_pd(im + j1 + 2, _mm_unpackhi_pd(xi2, xi3));
  }
}

// One group of two butterflies per stage of a two-stage pass; w as in PairTwiddleOffset,
// advanced to the lanes' half of the group.
inline void TwoStagesSse2Lanes(double* r, double* i, size_t h, const double* w) {
  __m128d ar0 = _mm_loadu_pd(r), ai0 = _mm_loadu_pd(i);
  __m128d ar1 = _mm_loadu_pd(r + h), ai1 = _mm_loadu_pd(i + h);
  __m128d ar2 = _mm_loadu_pd(r + 2 * h), ai2 = _mm_loadu_pd(i + 2 * h);
  __m128d ar3 = _mm_loadu_pd(r + 3 * h), ai3 = _mm_loadu_pd(i + 3 * h);
  const __m128d w1r = _mm_loadu_pd(w), w1i = _mm_loadu_pd(w + 4);
  Butterfly(w1r, w1i, ar0, ai0, ar1, ai1);
  Butterfly(w1r, w1i, ar2, ai2, ar3, ai3);
  Butterfly(_mm_loadu_pd(w + 8), _mm_loadu_pd(w + 12), ar0, ai0, ar2, ai2);
  Butterfly(_mm_loadu_pd(w + 16), _mm_loadu_pd(w + 20), ar1, ai1, ar3, ai3);
  _mm_storeu_pd(r, ar0);
  _mm_storeu_pd(i, ai0);
  _mm_storeu_pd(r + h, ar1);
  _mm_storeu_pd(i + h, ai1);
  _mm_storeu_pd(r + 2 * h, ar2);
  _mm_storeu_pd(i + 2 * h, ai2);
  _mm_storeu_pd(r + 3 * h, ar3);
  _mm_storeu_pd(i + 3 * h, ai3);
}

// h = 4, 16, ...; n >= 4h.
void TwoStagesSse2(uint32_t n, size_t h, const double* pairs, double* re, double* im) {
  for (size_t b = 0; b < n; b += 4 * h) {
    double* r = re + b;
    double* i = im + b;
    const double* w = pairs + PairTwiddleOffset(4, uint32_t(h));
    for (double* const end = r + h; r != end; r += 4, i += 4, w += 24) {
      TwoStagesSse2Lanes(r, i, h, w);
      TwoStagesSse2Lanes(r + 2, i + 2, h, w + 2);
    }
  }
}

// The last stage, half = n / 2 >= 4: one block.
void LastStageSse2(size_t half, const double* wRe, const double* wIm, double* re, double* im) {
  for (size_t m = 0; m < half; m += 2) {
    __m128d xrj = _mm_loadu_pd(re + m), xij = _mm_loadu_pd(im + m);
    __m128d xrk = _mm_loadu_pd(re + half + m), xik = _mm_loadu_pd(im + half + m);
    Butterfly(_mm_loadu_pd(wRe + half + m), _mm_loadu_pd(wIm + half + m), xrj, xij, xrk, xik);
    _mm_storeu_pd(re + m, xrj);
    _mm_storeu_pd(im + m, xij);
    _mm_storeu_pd(re + half + m, xrk);
    _mm_storeu_pd(im + half + m, xik);
  }
}

void TransformSse2(const Plan& plan, const double* inRe, const double* inIm, double* re,
                   double* im) {
  FirstStagesSse2(plan, inRe, inIm, re, im);
  uint32_t half = 4;
  for (; 4 * half <= plan.n; half *= 4) TwoStagesSse2(plan.n, half, plan.pairs4, re, im);
  if (half < plan.n) LastStageSse2(half, plan.wRe, plan.wIm, re, im);
}

#endif

#if defined(__x86_64__) || defined(__i386__)
#define KOLIBRI_FOURIER_AVX 1

// AVX without FMA: the same IEEE multiplies and adds as SSE2, four lanes wide. Only these
// functions use it, and only when the processor offers it.
#define KOLIBRI_AVX __attribute__((target("avx")))

KOLIBRI_AVX inline void Butterfly(__m256d wr, __m256d wi, __m256d& rj, __m256d& ij, __m256d& rk,
                                  __m256d& ik) {
  const __m256d tr = _mm256_sub_pd(_mm256_mul_pd(wr, rk), _mm256_mul_pd(wi, ik));
  const __m256d ti = _mm256_add_pd(_mm256_mul_pd(wr, ik), _mm256_mul_pd(wi, rk));
  rk = _mm256_sub_pd(rj, tr);
  ik = _mm256_sub_pd(ij, ti);
  rj = _mm256_add_pd(rj, tr);
  ij = _mm256_add_pd(ij, ti);
}

// Lane l of x0 .. x3 holds the block of four at out + j[l]; stores the four blocks.
KOLIBRI_AVX inline void StoreBlocks(__m256d x0, __m256d x1, __m256d x2, __m256d x3, double* out,
                                    const uint32_t j[4]) {
  const __m256d t0 = _mm256_unpacklo_pd(x0, x1);
  const __m256d t1 = _mm256_unpackhi_pd(x0, x1);
  const __m256d t2 = _mm256_unpacklo_pd(x2, x3);
  const __m256d t3 = _mm256_unpackhi_pd(x2, x3);
  _mm256_storeu_pd(out + j[0], _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(out + j[1], _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(out + j[2], _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(out + j[3], _mm256_permute2f128_pd(t1, t3, 0x31));
}

// n >= 16.
KOLIBRI_AVX void FirstStagesAvx(const Plan& plan, const double* inRe, const double* inIm,
                                double* re, double* im) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d w3r = _mm256_set1_pd(plan.wRe[3]), w3i = _mm256_set1_pd(plan.wIm[3]);
  const size_t q = plan.n / 4;
  const uint16_t* mirror = plan.mirror;
  const unsigned shift = plan.shift;
  for (size_t r = 0; r < q; r += 4) {
    __m256d xr0 = _mm256_loadu_pd(inRe + r), xi0 = _mm256_loadu_pd(inIm + r);
    __m256d xr1 = _mm256_loadu_pd(inRe + r + 2 * q), xi1 = _mm256_loadu_pd(inIm + r + 2 * q);
    __m256d xr2 = _mm256_loadu_pd(inRe + r + q), xi2 = _mm256_loadu_pd(inIm + r + q);
    __m256d xr3 = _mm256_loadu_pd(inRe + r + 3 * q), xi3 = _mm256_loadu_pd(inIm + r + 3 * q);
    Butterfly(one, zero, xr0, xi0, xr1, xi1);
    Butterfly(one, zero, xr2, xi2, xr3, xi3);
    Butterfly(one, zero, xr0, xi0, xr2, xi2);
    Butterfly(w3r, w3i, xr1, xi1, xr3, xi3);
    const uint32_t j[4] = {uint32_t(mirror[r]) >> shift, uint32_t(mirror[r + 1]) >> shift,
                           uint32_t(mirror[r + 2]) >> shift, uint32_t(mirror[r + 3]) >> shift};
    StoreBlocks(xr0, xr1, xr2, xr3, re, j);
    StoreBlocks(xi0, xi1, xi2, xi3, im, j);
  }
}

// h = 4, 16, ...; n >= 4h.
KOLIBRI_AVX void TwoStagesAvx(uint32_t n, size_t h, const double* pairs, double* re, double* im) {
  for (size_t b = 0; b < n; b += 4 * h) {
    double* r = re + b;
    double* i = im + b;
    const double* w = pairs + PairTwiddleOffset(4, uint32_t(h));
    for (double* const end = r + h; r != end; r += 4, i += 4, w += 24) {
      __m256d ar0 = _mm256_loadu_pd(r), ai0 = _mm256_loadu_pd(i);
      __m256d ar1 = _mm256_loadu_pd(r + h), ai1 = _mm256_loadu_pd(i + h);
      __m256d ar2 = _mm256_loadu_pd(r + 2 * h), ai2 = _mm256_loadu_pd(i + 2 * h);
      __m256d ar3 = _mm256_loadu_pd(r + 3 * h), ai3 = _mm256_loadu_pd(i + 3 * h);
      const __m256d w1r = _mm256_loadu_pd(w), w1i = _mm256_loadu_pd(w + 4);
      Butterfly(w1r, w1i, ar0, ai0, ar1, ai1);
      Butterfly(w1r, w1i, ar2, ai2, ar3, ai3);
      Butterfly(_mm256_loadu_pd(w + 8), _mm256_loadu_pd(w + 12), ar0, ai0, ar2, ai2);
      Butterfly(_mm256_loadu_pd(w + 16), _mm256_loadu_pd(w + 20), ar1, ai1, ar3, ai3);
      _mm256_storeu_pd(r, ar0);
      _mm256_storeu_pd(i, ai0);
      _mm256_storeu_pd(r + h, ar1);
      _mm256_storeu_pd(i + h, ai1);
      _mm256_storeu_pd(r + 2 * h, ar2);
      _mm256_storeu_pd(i + 2 * h, ai2);
      _mm256_storeu_pd(r + 3 * h, ar3);
      _mm256_storeu_pd(i + 3 * h, ai3);
    }
  }
}

// The last stage, half = n / 2 >= 8: one block.
KOLIBRI_AVX void LastStageAvx(size_t half, const double* wRe, const double* wIm, double* re,
                              double* im) {
  for (size_t m = 0; m < half; m += 4) {
    __m256d xrj = _mm256_loadu_pd(re + m), xij = _mm256_loadu_pd(im + m);
    __m256d xrk = _mm256_loadu_pd(re + half + m), xik = _mm256_loadu_pd(im + half + m);
    Butterfly(_mm256_loadu_pd(wRe + half + m), _mm256_loadu_pd(wIm + half + m), xrj, xij, xrk, xik);
    _mm256_storeu_pd(re + m, xrj);
    _mm256_storeu_pd(im + m, xij);
    _mm256_storeu_pd(re + half + m, xrk);
    _mm256_storeu_pd(im + half + m, xik);
  }
}

KOLIBRI_AVX void TransformAvx(const Plan& plan, const double* inRe, const double* inIm, double* re,
                              double* im) {
  FirstStagesAvx(plan, inRe, inIm, re, im);
  uint32_t half = 4;
  for (; 4 * half <= plan.n; half *= 4) TwoStagesAvx(plan.n, half, plan.pairs4, re, im);
  if (half < plan.n) LastStageAvx(half, plan.wRe, plan.wIm, re, im);
}

// AVX-512F, again without fused operations: eight lanes.
#define KOLIBRI_AVX512 __attribute__((target("avx512f")))

// GCC 12 takes the deliberately undefined start value inside its AVX-512 intrinsics for an
// uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

KOLIBRI_AVX512 inline void Butterfly(__m512d wr, __m512d wi, __m512d& rj, __m512d& ij, __m512d& rk,
                                     __m512d& ik) {
  const __m512d tr = _mm512_sub_pd(_mm512_mul_pd(wr, rk), _mm512_mul_pd(wi, ik));
  const __m512d ti = _mm512_add_pd(_mm512_mul_pd(wr, ik), _mm512_mul_pd(wi, rk));
  rk = _mm512_sub_pd(rj, tr);
  ik = _mm512_sub_pd(ij, ti);
  rj = _mm512_add_pd(rj, tr);
  ij = _mm512_add_pd(ij, ti);
}

// Lane l of a, b, c, d holds places 0 .. 3 (or 4 .. 7) of the block of eight at out + j[l]:
// a 4 x 8 transpose, eight stores of four.
KOLIBRI_AVX512 inline void StoreHalfBlocks(__m512d a, __m512d b, __m512d c, __m512d d, double* out,
                                           const uint32_t j[8]) {
  const __m512i even = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i odd = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  // (a[l], b[l]) and (c[l], d[l]) in 128-bit pieces, for even and for odd l.
  const __m512d abEven = _mm512_unpacklo_pd(a, b), abOdd = _mm512_unpackhi_pd(a, b);
  const __m512d cdEven = _mm512_unpacklo_pd(c, d), cdOdd = _mm512_unpackhi_pd(c, d);
  const __m512d l04 = _mm512_permutex2var_pd(abEven, even, cdEven);
  const __m512d l26 = _mm512_permutex2var_pd(abEven, odd, cdEven);
  const __m512d l15 = _mm512_permutex2var_pd(abOdd, even, cdOdd);
  const __m512d l37 = _mm512_permutex2var_pd(abOdd, odd, cdOdd);
  _mm256_storeu_pd(out + j[0], _mm512_castpd512_pd256(l04));
  _mm256_storeu_pd(out + j[4], _mm512_extractf64x4_pd(l04, 1));
  _mm256_storeu_pd(out + j[2], _mm512_castpd512_pd256(l26));
  _mm256_storeu_pd(out + j[6], _mm512_extractf64x4_pd(l26, 1));
  _mm256_storeu_pd(out + j[1], _mm512_castpd512_pd256(l15));
  _mm256_storeu_pd(out + j[5], _mm512_extractf64x4_pd(l15, 1));
  _mm256_storeu_pd(out + j[3], _mm512_castpd512_pd256(l37));
  _mm256_storeu_pd(out + j[7], _mm512_extractf64x4_pd(l37, 1));
}

// The permutation with stages 1 to 3, n >= 64: the output block of eight at
// j = MirrorBits(r) takes in[r + MirrorBits(q, 3) n/8] at its place q.
KOLIBRI_AVX512 void FirstStagesAvx512(const Plan& plan, const double* inRe, const double* inIm,
                                      double* re, double* im) {
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd();
  const __m512d w3r = _mm512_set1_pd(plan.wRe[3]), w3i = _mm512_set1_pd(plan.wIm[3]);
  const __m512d w5r = _mm512_set1_pd(plan.wRe[5]), w5i = _mm512_set1_pd(plan.wIm[5]);
  const __m512d w6r = _mm512_set1_pd(plan.wRe[6]), w6i = _mm512_set1_pd(plan.wIm[6]);
  const __m512d w7r = _mm512_set1_pd(plan.wRe[7]), w7i = _mm512_set1_pd(plan.wIm[7]);
  const size_t e = plan.n / 8;
  const uint16_t* mirror = plan.mirror;
  const unsigned shift = plan.shift;
  for (size_t r = 0; r < e; r += 8) {
    const double* pr = inRe + r;
    const double* pi = inIm + r;
    __m512d r0 = _mm512_loadu_pd(pr), i0 = _mm512_loadu_pd(pi);
    __m512d r1 = _mm512_loadu_pd(pr + 4 * e), i1 = _mm512_loadu_pd(pi + 4 * e);
    __m512d r2 = _mm512_loadu_pd(pr + 2 * e), i2 = _mm512_loadu_pd(pi + 2 * e);
    __m512d r3 = _mm512_loadu_pd(pr + 6 * e), i3 = _mm512_loadu_pd(pi + 6 * e);
    __m512d r4 = _mm512_loadu_pd(pr + e), i4 = _mm512_loadu_pd(pi + e);
    __m512d r5 = _mm512_loadu_pd(pr + 5 * e), i5 = _mm512_loadu_pd(pi + 5 * e);
    __m512d r6 = _mm512_loadu_pd(pr + 3 * e), i6 = _mm512_loadu_pd(pi + 3 * e);
    __m512d r7 = _mm512_loadu_pd(pr + 7 * e), i7 = _mm512_loadu_pd(pi + 7 * e);
    Butterfly(one, zero, r0, i0, r1, i1);
    Butterfly(one, zero, r2, i2, r3, i3);
    Butterfly(one, zero, r4, i4, r5, i5);
    Butterfly(one, zero, r6, i6, r7, i7);
    Butterfly(one, zero, r0, i0, r2, i2);
    Butterfly(w3r, w3i, r1, i1, r3, i3);
    Butterfly(one, zero, r4, i4, r6, i6);
    Butterfly(w3r, w3i, r5, i5, r7, i7);
    Butterfly(one, zero, r0, i0, r4, i4);
    Butterfly(w5r, w5i, r1, i1, r5, i5);
    Butterfly(w6r, w6i, r2, i2, r6, i6);
    Butterfly(w7r, w7i, r3, i3, r7, i7);
    uint32_t j[8];
    for (int l = 0; l < 8; ++l) j[l] = uint32_t(mirror[r + l]) >> shift;
    StoreHalfBlocks(r0, r1, r2, r3, re, j);
    StoreHalfBlocks(r4, r5, r6, r7, re + 4, j);
    StoreHalfBlocks(i0, i1, i2, i3, im, j);
    StoreHalfBlocks(i4, i5, i6, i7, im + 4, j);
  }
}

// h = 8, 32, ...; n >= 4h.
KOLIBRI_AVX512 void TwoStagesAvx512(uint32_t n, size_t h, const double* pairs, double* re,
                                    double* im) {
  for (size_t b = 0; b < n; b += 4 * h) {
    double* r = re + b;
    double* i = im + b;
    const double* w = pairs + PairTwiddleOffset(8, uint32_t(h));
    for (double* const end = r + h; r != end; r += 8, i += 8, w += 48) {
      __m512d ar0 = _mm512_loadu_pd(r), ai0 = _mm512_loadu_pd(i);
      __m512d ar1 = _mm512_loadu_pd(r + h), ai1 = _mm512_loadu_pd(i + h);
      __m512d ar2 = _mm512_loadu_pd(r + 2 * h), ai2 = _mm512_loadu_pd(i + 2 * h);
      __m512d ar3 = _mm512_loadu_pd(r + 3 * h), ai3 = _mm512_loadu_pd(i + 3 * h);
      const __m512d w1r = _mm512_loadu_pd(w), w1i = _mm512_loadu_pd(w + 8);
      Butterfly(w1r, w1i, ar0, ai0, ar1, ai1);
      Butterfly(w1r, w1i, ar2, ai2, ar3, ai3);
      Butterfly(_mm512_loadu_pd(w + 16), _mm512_loadu_pd(w + 24), ar0, ai0, ar2, ai2);
      Butterfly(_mm512_loadu_pd(w + 32), _mm512_loadu_pd(w + 40), ar1, ai1, ar3, ai3);
      _mm512_storeu_pd(r, ar0);
      _mm512_storeu_pd(i, ai0);
      _mm512_storeu_pd(r + h, ar1);
      _mm512_storeu_pd(i + h, ai1);
      _mm512_storeu_pd(r + 2 * h, ar2);
      _mm512_storeu_pd(i + 2 * h, ai2);
      _mm512_storeu_pd(r + 3 * h, ar3);
      _mm512_storeu_pd(i + 3 * h, ai3);
    }
  }
}

// The last stage, half = n / 2 >= 8: one block.
KOLIBRI_AVX512 void LastStageAvx512(size_t half, const double* wRe, const double* wIm, double* re,
                                    double* im) {
  for (size_t m = 0; m < half; m += 8) {
    __m512d xrj = _mm512_loadu_pd(re + m), xij = _mm512_loadu_pd(im + m);
    __m512d xrk = _mm512_loadu_pd(re + half + m), xik = _mm512_loadu_pd(im + half + m);
    Butterfly(_mm512_loadu_pd(wRe + half + m), _mm512_loadu_pd(wIm + half + m), xrj, xij, xrk, xik);
    _mm512_storeu_pd(re + m, xrj);
    _mm512_storeu_pd(im + m, xij);
    _mm512_storeu_pd(re + half + m, xrk);
    _mm512_storeu_pd(im + half + m, xik);
  }
}

// n >= 64.
KOLIBRI_AVX512 void TransformAvx512(const Plan& plan, const double* inRe, const double* inIm,
                                    double* re, double* im) {
  FirstStagesAvx512(plan, inRe, inIm, re, im);
  uint32_t half = 8;
  for (; 4 * half <= plan.n; half *= 4) TwoStagesAvx512(plan.n, half, plan.pairs8, re, im);
  if (half < plan.n) LastStageAvx512(half, plan.wRe, plan.wIm, re, im);
}

// Every int32 is a double exactly. Each returns how many it converted: all but n mod 8.
KOLIBRI_AVX512 uint32_t ConvertAvx512(uint32_t n, const int32_t* in, double* out) {
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm512_storeu_pd(
        out + i, _mm512_cvtepi32_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i))));
  }
  return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

KOLIBRI_AVX uint32_t ConvertAvx(uint32_t n, const int32_t* in, double* out) {
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(out + i,
                     _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  }
  return i;
}

#endif

bool Offered(Kernel kernel) {
  switch (kernel) {
    case Kernel::Portable:
      return true;
    case Kernel::Sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case Kernel::Avx:
#if defined(KOLIBRI_FOURIER_AVX)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx");
#else
      return false;
#endif
    case Kernel::Avx512:
#if defined(KOLIBRI_FOURIER_AVX)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
      return false;
#endif
  }
  return false;
}

Kernel Fastest() {
  for (Kernel k : {Kernel::Avx512, Kernel::Avx, Kernel::Sse2}) {
    if (Offered(k)) return k;
  }
  return Kernel::Portable;
}

// Read by every transformer on every thread; written only by SelectKernel.
std::atomic<Kernel> activeKernel{Fastest()};

void Convert(Kernel kernel, uint32_t n, const int32_t* in, double* out) {
  uint32_t i = 0;
#if defined(KOLIBRI_FOURIER_AVX)
  if (kernel == Kernel::Avx512) i = ConvertAvx512(n, in, out);
  if (kernel == Kernel::Avx) i = ConvertAvx(n, in, out);
#else
  (void)kernel;
#endif
  for (; i < n; ++i) out[i] = static_cast<double>(in[i]);
}

void ThrowInvalidCount(uint16_t numSamples) {
  throw std::invalid_argument(
      "Error in procedure Fourier:  NumSamples=" + std::to_string(numSamples) +
      " is not a positive integer power of 2.");
}

void Transform(Tables& tables, double angleNumerator, uint16_t numSamples, const double* realIn,
               const double* imagIn, double* realOut, double* imagOut) {
  if (!IsValidSampleCount(numSamples) || numSamples < 2) ThrowInvalidCount(numSamples);
  const uint16_t bits = SampleBits(numSamples);
  PrepareTables(tables, angleNumerator, numSamples, bits);
  const Kernel kernel = activeKernel.load(std::memory_order_relaxed);
  const Plan plan{numSamples,
                  tables.mirror.data(),
                  static_cast<unsigned>(tables.maxBits - bits),
                  tables.twiddleRe.data(),
                  tables.twiddleIm.data(),
                  tables.pairs4.data(),
                  tables.pairs8.data()};
#if defined(KOLIBRI_FOURIER_AVX)
  if (kernel == Kernel::Avx512 && plan.n >= 64) {
    return TransformAvx512(plan, realIn, imagIn, realOut, imagOut);
  }
  if (kernel != Kernel::Sse2 && kernel != Kernel::Portable && plan.n >= 16) {
    return TransformAvx(plan, realIn, imagIn, realOut, imagOut);
  }
#endif
#if defined(__SSE2__)
  if (kernel != Kernel::Portable && plan.n >= 8) {
    return TransformSse2(plan, realIn, imagIn, realOut, imagOut);
  }
#endif
  TransformPortable(plan, realIn, imagIn, realOut, imagOut);
}

}  // namespace

struct Transformer::Memory {
  double* scratchRe = nullptr;
  double* scratchIm = nullptr;
  uint16_t scratchSize = 0;
  Tables tables;

  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory() { Free(); }

  void Free() {
    if (scratchSize == 0) return;
    ::operator delete[](scratchRe, kLine);
    ::operator delete[](scratchIm, kLine);
    scratchRe = nullptr;
    scratchIm = nullptr;
    scratchSize = 0;
  }

  void Grow(uint16_t numSamples) {
    if (numSamples <= scratchSize) return;
    Free();
    // Both blocks or neither: a failure on the second must not leave the first unowned.
    auto* re = static_cast<double*>(::operator new[](numSamples * sizeof(double), kLine));
    try {
      scratchIm = static_cast<double*>(::operator new[](numSamples * sizeof(double), kLine));
    } catch (...) {
      ::operator delete[](re, kLine);
      throw;
    }
    scratchRe = re;
    scratchSize = numSamples;
  }
};

Transformer::Transformer() : memory_(std::make_unique<Memory>()) {}

Transformer::Transformer(uint16_t NumSamples) : Transformer() {
  if (!IsValidSampleCount(NumSamples)) ThrowInvalidCount(NumSamples);
  memory_->Grow(NumSamples);
  // The tables are built by the same steps a first call would take, so nothing depends on
  // whether they were built here or there.
  PrepareTables(memory_->tables, kTwoPi, NumSamples, SampleBits(NumSamples));
}

Transformer::~Transformer() = default;
Transformer::Transformer(Transformer&&) noexcept = default;
Transformer& Transformer::operator=(Transformer&&) noexcept = default;

void Transformer::FFT(uint16_t NumSamples, const int32_t* RealIn, const int32_t* ImagIn,
                      double* RealOut, double* ImagOut) {
  Memory& m = *memory_;
  m.Grow(NumSamples);
  const Kernel kernel = activeKernel.load(std::memory_order_relaxed);
  Convert(kernel, NumSamples, RealIn, m.scratchRe);
  Convert(kernel, NumSamples, ImagIn, m.scratchIm);
  ComplexTransform(kTwoPi, NumSamples, m.scratchRe, m.scratchIm, RealOut, ImagOut);
}

void Transformer::ComplexTransform(double AngleNumerator, uint16_t NumSamples, const double* RealIn,
                                   const double* ImagIn, double* RealOut, double* ImagOut) {
  Transform(memory_->tables, AngleNumerator, NumSamples, RealIn, ImagIn, RealOut, ImagOut);
}

const double* Transformer::ScratchRe() const {
  return memory_->scratchRe;
}

const double* Transformer::ScratchIm() const {
  return memory_->scratchIm;
}

uint16_t Transformer::ScratchSize() const {
  return memory_->scratchSize;
}

void Transformer::FreeScratch() {
  memory_->Free();
}

bool KernelOffered(Kernel kernel) {
  return Offered(kernel);
}

bool SelectKernel(Kernel kernel) {
  if (!Offered(kernel)) return false;
  activeKernel.store(kernel, std::memory_order_relaxed);
  return true;
}

Kernel SelectedKernel() {
  return activeKernel.load(std::memory_order_relaxed);
}

bool IsValidSampleCount(uint16_t NumSamples) {
  uint32_t candidate = 2;
  for (int i = 0; i < 15; ++i) {
    if (NumSamples == candidate) return true;
    candidate *= 2;
  }
  return false;
}

uint16_t SampleBits(uint16_t PowerOfTwo) {
  for (uint16_t i = 0; i <= 16; ++i) {
    if ((static_cast<uint32_t>(PowerOfTwo) >> i) & 1u) return i;
  }
  return 0;  // no bit set: not a count the transform accepts
}

uint16_t MirrorBits(uint16_t Index, uint16_t NumBits) {
  uint16_t result = 0;
  for (uint16_t i = 0; i < NumBits; ++i) {
    result = static_cast<uint16_t>(2 * result + (Index & 1));
    Index = static_cast<uint16_t>(Index >> 1);
  }
  return result;
}

}  // namespace kolibri::Fourier
