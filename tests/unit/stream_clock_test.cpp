// Stream time to clock time: the buffers' earliest arrival, less the capture's hidden delay,
// against buffers handled late, odd figures, a gap in the capture and dropped buffers.

#include "core/stream_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_format.h"

namespace kolibri {
namespace {

constexpr double kBufferMs =
    1000.0 * kolibri::capture_format::kFramesPerBuffer / kolibri::capture_format::kFrameRate;
constexpr double kStart = 1'000'000.0;  // clock time at which stream time 0 played

// A repeatable jitter in [0, 1).
double Jitter(int i) {
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 12345u;
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  return static_cast<double>(x % 10000) / 10000.0;
}

// Buffer i reaches the handler 15 ms after its sound played at the earliest: every third on
// time, the others up to 4 ms later, every seventh 30 ms later still.
double Late(int i) {
  return 15.0 + (i % 7 == 0 ? 30.0 : 0.0) + (i % 3 == 0 ? 0.0 : 4.0 * Jitter(i));
}

struct Case {
  std::string name;
  int buffers;
  // Buffer i's delay from playing to handling, and the hidden delay the capture gives for it.
  std::function<double(int i)> delay;
  std::function<double(int i)> hidden;
  // The offset (less kStart) expected after buffer i; nothing: not checked there.
  std::function<std::optional<double>(int i)> expected;
};

TEST(StreamClock, TakesTheEarliestArrivalLessTheHiddenDelay) {
  const auto none = [](int) { return 0.0; };
  const std::vector<Case> cases = {
      {"steady", 300, [](int) { return 15.0; }, none, [](int) { return 15.0; }},
      {"buffers handled late now and then", 600, Late, none,
       [](int i) { return i >= 3 ? std::optional(15.0) : std::nullopt; }},
      {"a hidden delay is taken off", 300, Late, [](int) { return 9.5; },
       [](int i) { return i >= 3 ? std::optional(5.5) : std::nullopt; }},
      {"odd hidden delays count as none; absurd ones are held to 100 ms", 300, Late,
       [](int i) {
         if (i % 3 == 1) return std::nan("");
         if (i % 3 == 2) return -40.0;
         return i < 150 ? 0.0 : 1e12;
       },
       [](int i) -> std::optional<double> {
         if (i < 3) return std::nullopt;
         return i < 150 ? 15.0 : -85.0;
       }},
      {"the fragments change: the arrival comes sooner and less is hidden", 400,
       [](int i) { return Late(i) + (i < 200 ? 9.5 : 3.5); },
       [](int i) { return i < 200 ? 9.5 : 3.5; },
       [](int i) { return i >= 3 ? std::optional(15.0) : std::nullopt; }},
      {"one buffer handled half a second late", 300, [](int i) { return i == 100 ? 500.0 : 15.0; },
       none, [](int) { return 15.0; }},
      {"a gap: the capture goes on 2 s later", 400,
       [](int i) { return Late(i) + (i >= 200 ? 2000.0 : 0.0); }, none,
       [](int i) -> std::optional<double> {
         if (i < 3) return std::nullopt;
         if (i < 200) return 15.0;
         if (i >= 200 + StreamClock::kJumpRun - 1) return 2015.0;
         return std::nullopt;
       }},
      {"two buffers dropped: the stream falls behind the clock by two buffers", 400,
       [](int i) { return 15.0 + (i >= 200 ? 2 * kBufferMs : 0.0); }, none,
       [](int i) -> std::optional<double> {
         if (i < 200) return 15.0;
         if (i >= 200 + StreamClock::kJumpRun - 1) return 15.0 + 2 * kBufferMs;
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClock clock;
    int misses = 0;
    for (int i = 0; i < c.buffers; ++i) {
      const double s = (i + 1) * kBufferMs;
      clock.Note(s, kStart + s + c.delay(i), c.hidden(i));
      const std::optional<double> want = c.expected(i);
      const double offset = clock.OffsetMs() - kStart;
      if (want && std::abs(offset - *want) > 1e-6 && ++misses <= 3) {
        ADD_FAILURE() << "after buffer " << i << ": offset " << offset << ", expected " << *want;
      }
    }
  }
}

TEST(StreamClock, ResetStartsAfresh) {
  StreamClock clock;
  for (int i = 0; i < 100; ++i) {
    const double s = (i + 1) * kBufferMs;
    clock.Note(s, kStart + s + 10.0, 0.0);
  }
  EXPECT_DOUBLE_EQ(clock.OffsetMs(), kStart + 10.0);
  clock.Reset();
  // Later than before by far less than a jump needs: only a fresh start takes it.
  clock.Note(kBufferMs, kStart + kBufferMs + 12.0, 0.0);
  EXPECT_DOUBLE_EQ(clock.OffsetMs(), kStart + 12.0);
}

}  // namespace
}  // namespace kolibri
