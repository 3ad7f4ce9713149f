#pragma once
// Radix-2 decimation-in-time FFT with the positive exponent, unnormalised:
//   X[k] = sum_n (re[n] + i im[n]) e^(+i 2 pi n k / N)
// Every result is fixed to the bit: the order of the operations, the twiddle recurrence
// and the rounding of each stored double are part of the contract (see fourier.md).

#include <cstdint>
#include <memory>

namespace kolibri::Fourier {

// One user's transform: its scratch blocks and its twiddle and permutation tables. Objects
// share nothing, so each thread (or each analysis) that transforms owns one.
class Transformer {
 public:
  Transformer();
  // Obtains the scratch blocks and the tables for NumSamples (a valid count) at once, so
  // that calls with that count or a smaller one obtain no memory.
  explicit Transformer(uint16_t NumSamples);
  ~Transformer();
  // A transformer moved from may only be assigned to or destroyed.
  Transformer(Transformer&&) noexcept;
  Transformer& operator=(Transformer&&) noexcept;
  Transformer(const Transformer&) = delete;
  Transformer& operator=(const Transformer&) = delete;

  // Transforms NumSamples int32 samples. Throws std::invalid_argument with the text
  // "Error in procedure Fourier:  NumSamples=N is not a positive integer power of 2."
  // when NumSamples is not one of 2, 4, ..., 32768 (after the scratch has been filled).
  void FFT(uint16_t NumSamples, const int32_t* RealIn, const int32_t* ImagIn, double* RealOut,
           double* ImagOut);

  // The transform with the angle numerator AngleNumerator (2 pi for FFT); inputs are only
  // read. Throws as FFT does.
  void ComplexTransform(double AngleNumerator, uint16_t NumSamples, const double* RealIn,
                        const double* ImagIn, double* RealOut, double* ImagOut);

  // The scratch blocks hold the last input of FFT as doubles; they only grow.
  const double* ScratchRe() const;
  const double* ScratchIm() const;
  uint16_t ScratchSize() const;
  void FreeScratch();

 private:
  struct Memory;
  std::unique_ptr<Memory> memory_;
};

// The instruction sets the transform can run on. All of them store the same bits; the
// fastest one the processor offers is chosen at start-up. Tests and benchmarks select the
// others to compare them; the choice holds for every transformer.
enum class Kernel { Portable, Sse2, Avx, Avx512 };
bool KernelOffered(Kernel kernel);
bool SelectKernel(Kernel kernel);  // false, and nothing changes, when not offered
Kernel SelectedKernel();

bool IsValidSampleCount(uint16_t NumSamples);
uint16_t SampleBits(uint16_t PowerOfTwo);
uint16_t MirrorBits(uint16_t Index, uint16_t NumBits);

}  // namespace kolibri::Fourier
