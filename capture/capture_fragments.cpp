#include "capture/capture_fragments.h"

#include <cstdlib>

namespace kolibri {

uint32_t ChooseFragmentBytes(const CaptureDeviceReport& report, uint32_t smallBytes,
                             uint32_t wholeBytes, uint32_t bytesPerSecond) {
  // Without an answer, keep the latency: small fragments cost some work, never sound.
  if (!report.known) return smallBytes;
  if (!report.dynamicLatency) return wholeBytes;
  const uint64_t smallUs = uint64_t{smallBytes} * 1'000'000 / bytesPerSecond;
  // The block size includes our own request: only clearly finer is someone else's doing (the
  // server rounds requests a little). Read as someone else's, our own small-fragment request
  // would make the choice swing back and forth.
  if (report.blockUs != 0 && report.blockUs * 10 < smallUs * 9) return wholeBytes;
  // Another stream's request at or below a small fragment (give or take the rounding to the
  // graph's quantum) makes the server work that finely already.
  if (report.finestOtherStreamUs != 0 && report.finestOtherStreamUs * 10 <= smallUs * 11) {
    return wholeBytes;
  }
  return smallBytes;
}

uint32_t HiddenCaptureDelayUs(bool pipeWire, uint32_t fragmentBytes, uint32_t wholeBytes) {
  if (!pipeWire) return 0;
  return fragmentBytes >= wholeBytes ? kPipeWireWholeUs : kPipeWireSmallUs;
}

uint64_t FractionLatencyUs(const char* text) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long frames = std::strtoull(text, &end, 10);
  if (end == text || *end != '/') return 0;
  const char* rateText = end + 1;
  const unsigned long long rate = std::strtoull(rateText, &end, 10);
  if (end == rateText || *end != '\0' || rate == 0 || frames > 1'000'000'000ULL) return 0;
  return frames * 1'000'000ULL / rate;
}

}  // namespace kolibri
