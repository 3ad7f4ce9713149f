// When the capture thread listens to the server: a stream of server blocks replayed through the
// pacing as the event loop would serve it (blocks that arrive during a hold are read when it
// ends), checking that no buffer is handed on later than without the hold, and how often the
// thread wakes.

#include "capture/capture_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>

#include "capture/capture_format.h"

namespace kolibri {
namespace {

using Clock = CapturePacing::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr uint32_t kRate = kolibri::capture_format::kBytesPerSecond;
constexpr size_t kBuffer = kolibri::capture_format::kBufferBytes;
constexpr auto kMargin = milliseconds(3);

// Where block k (counted from 0) of the stream's sound ends, in real time.
Clock::duration BlockEnd(size_t blockBytes, int k) {
  return std::chrono::nanoseconds(static_cast<int64_t>(k + 1) * static_cast<int64_t>(blockBytes) *
                                  1'000'000'000 / kRate);
}

struct Outcome {
  Clock::duration latestBuffer{};  // the most a buffer was handed on after its last block came
  double wakesPerBuffer = 0;       // over the second half, once the pacing has settled
  int holds = 0;
};

// arrival(k): when block k reaches the program.
Outcome Replay(size_t blockBytes, int blocks, const std::function<Clock::duration(int)>& arrival) {
  CapturePacing pacing(kRate, kMargin);
  const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
  constexpr Clock::time_point kNone = Clock::time_point::min();
  Outcome out;
  Clock::time_point holdEnd = kNone;  // while input is held
  Clock::time_point lastWake = kNone;
  Clock::time_point previous = start;
  size_t readable = 0;
  size_t filled = 0;
  int wakes = 0;
  int buffers = 0;
  for (int k = 0; k < blocks; ++k) {
    const bool counted = k >= blocks / 2;
    const Clock::time_point came = std::max(previous, start + arrival(k));
    previous = came;
    Clock::time_point served = came;
    if (holdEnd != kNone && came < holdEnd) {
      served = holdEnd;
    } else if (holdEnd != kNone) {
      if (lastWake < holdEnd && counted) ++wakes;  // the hold ended with nothing come
      holdEnd = kNone;
    }
    if (lastWake != served) {
      if (counted) ++wakes;
      lastWake = served;
    }
    readable += blockBytes;
    pacing.Arrived(readable);
    if (readable < kBuffer - filled) continue;
    out.latestBuffer = std::max(out.latestBuffer, served - came);
    if (counted) buffers += static_cast<int>((filled + readable) / kBuffer);
    filled = (filled + readable) % kBuffer;
    holdEnd = pacing.Taken(readable, kBuffer - filled, served).value_or(kNone);
    readable = 0;
    if (holdEnd <= served) holdEnd = kNone;
    if (holdEnd != kNone) ++out.holds;
  }
  out.wakesPerBuffer = buffers > 0 ? static_cast<double>(wakes) / buffers : 0;
  return out;
}

TEST(CapturePacing, NoBufferIsHandedOnLaterAndBlocksAreReadTogether) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> lateUs(0, 2500);
  std::vector<int> late(4000);
  for (int& us : late) us = lateUs(random);

  struct Case {
    const char* what;
    size_t blockBytes;
    std::function<Clock::duration(size_t, int)> arrival;
    double maxWakesPerBuffer;  // without the hold: a wake per block
  };
  const auto onTime = [](size_t bytes, int k) { return BlockEnd(bytes, k); };
  const auto jittered = [&late](size_t bytes, int k) {
    return BlockEnd(bytes, k) + microseconds(late[static_cast<size_t>(k) % late.size()]);
  };
  const Case cases[] = {
      {"quarter fragments on time", 128, onTime, 2.05},
      {"quarter fragments, each up to 2.5 ms late", 128, jittered, 3.0},
      {"a server's own 5 ms blocks across buffer edges", 110, jittered, 3.0},
      {"fine 2.5 ms blocks", 55, jittered, 4.0},
      {"whole buffers: nothing to hold", 512, jittered, 1.0},
      {"a source fed faster than it plays: never held back", 128,
       [](size_t bytes, int k) { return BlockEnd(bytes, k) * 8 / 10; }, 4.0},
      {"a stretch of 30 ms handed over at once, now and then", 128,
       [](size_t bytes, int k) {
         const Clock::duration end = BlockEnd(bytes, k);
         const auto stretch = milliseconds(30);
         const int64_t n = end / milliseconds(500);
         const auto burstEnd = milliseconds(500) * n + stretch;
         return end > milliseconds(500) * n && end < burstEnd ? burstEnd : end;
       },
       2.5},
      {"a pause of 200 ms in the stream", 128,
       [](size_t bytes, int k) {
         return BlockEnd(bytes, k) + (k >= 1000 ? milliseconds(200) : milliseconds(0));
       },
       2.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome out =
        Replay(c.blockBytes, 2000, [&](int k) { return c.arrival(c.blockBytes, k); });
    EXPECT_EQ(out.latestBuffer, Clock::duration::zero())
        << "a buffer was handed on "
        << std::chrono::duration_cast<microseconds>(out.latestBuffer).count()
        << " µs after its last block came";
    EXPECT_LE(out.wakesPerBuffer, c.maxWakesPerBuffer);
    if (c.blockBytes * 3 <= kBuffer && c.maxWakesPerBuffer < 4.0) {
      EXPECT_GT(out.holds, 0);
    }
  }
}

// A new stream starts afresh: nothing is held until its blocks and times are known again.
TEST(CapturePacing, ResetForgetsTheOldStream) {
  CapturePacing pacing(kRate, kMargin);
  const Clock::time_point t{std::chrono::hours(1)};
  const auto buffer = [&pacing] {
    for (size_t bytes = 128; bytes <= kBuffer; bytes += 128) pacing.Arrived(bytes);
  };
  buffer();
  EXPECT_FALSE(pacing.Taken(kBuffer, kBuffer, t)) << "its times are not known yet";
  buffer();
  const auto held = pacing.Taken(kBuffer, kBuffer, t + BlockEnd(kBuffer, 0));
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, t + BlockEnd(kBuffer, 0) + BlockEnd(kBuffer, 0) - kMargin);
  pacing.Reset();
  buffer();
  EXPECT_FALSE(pacing.Taken(kBuffer, kBuffer, t + BlockEnd(kBuffer, 1)));
}

}  // namespace
}  // namespace kolibri
