// The capture's choice of fragment size from what the server reports.

#include "capture/capture_fragments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "capture/capture_format.h"

namespace kolibri {
namespace {

constexpr uint32_t kWhole = kolibri::capture_format::kBufferBytes, kSmall = kWhole / 4,
                   kBytesPerSecond = kolibri::capture_format::kBytesPerSecond;
constexpr uint64_t kSmallUs = 5804, kWholeUs = 23219;  // what PulseAudio reports for our own

struct Case {
  const char* what;
  CaptureDeviceReport report;
  uint32_t expected;
};

TEST(CaptureFragments, ChoiceFollowsWhatSetsTheServersBlocks) {
  const Case cases[] = {
      {"no answer: keep the latency", {false, true, 0, 0}, kSmall},
      {"fixed blocks", {true, false, kWholeUs, 0}, kWhole},
      {"fixed blocks, another stream asks finer", {true, false, 0, 2000}, kWhole},
      {"our whole request sets the blocks", {true, true, kWholeUs, 0}, kSmall},
      {"our small request sets the blocks", {true, true, kSmallUs, 0}, kSmall},
      {"another stream's 10 ms, finer small fragments still help", {true, true, 10000, 0}, kSmall},
      {"another stream's 2.5 ms blocks", {true, true, 2506, 0}, kWhole},
      {"just below our small request: rounding", {true, true, 5300, 0}, kSmall},
      {"nothing reported (PipeWire, alone)", {true, true, 0, 0}, kSmall},
      {"another PipeWire stream at its least, 236/44100", {true, true, 0, 5351}, kWhole},
      {"another PipeWire stream at the quantum's rounding", {true, true, 0, 6384}, kWhole},
      {"another PipeWire stream a little coarser", {true, true, 0, 6500}, kSmall},
      {"a media player's long queue, 8192/44100", {true, true, 0, 185759}, kSmall},
      {"finer block size wins over a coarse stream", {true, true, 2000, 185759}, kWhole},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseFragmentBytes(c.report, kSmall, kWhole, kBytesPerSecond), c.expected) << c.what;
  }
}

// PulseAudio reports the block size with our own request in it. Whatever another stream asks,
// the choice made while asking for whole fragments must stand once small ones are granted,
// and the other way round: otherwise the capture would switch back and forth.
TEST(CaptureFragments, OwnRequestDoesNotSwingTheChoice) {
  for (uint64_t otherUs = 1000; otherUs <= 40000; otherUs += 250) {
    auto reportWith = [otherUs](uint64_t ownUs) {
      return CaptureDeviceReport{true, true, std::min(otherUs, ownUs), 0};
    };
    const uint32_t first =
        ChooseFragmentBytes(reportWith(kWholeUs), kSmall, kWhole, kBytesPerSecond);
    const uint64_t grantedUs = first == kSmall ? kSmallUs : kWholeUs;
    EXPECT_EQ(ChooseFragmentBytes(reportWith(grantedUs), kSmall, kWhole, kBytesPerSecond), first)
        << "another stream at " << otherUs << " us";
  }
}

TEST(CaptureFragments, ReadsPipeWireLatencies) {
  const struct {
    const char* text;
    uint64_t us;
  } cases[] = {
      {"236/44100", 5351},
      {"64/11025", 5804},
      {"1024/48000", 21333},
      {nullptr, 0},
      {"", 0},
      {"256", 0},
      {"256/0", 0},
      {"abc/48000", 0},
      {"256/x", 0},
      {"256/48000 ", 0},
      {"-5/48000", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FractionLatencyUs(c.text), c.us) << (c.text != nullptr ? c.text : "(none)");
  }
}

}  // namespace
}  // namespace kolibri
