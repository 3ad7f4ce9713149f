// The per-buffer handler and everything an accepted beat sets off (tempo statistics, tempo
// clock, patterns, the panel's automatic adaptation), driven by the fuzz input: one sound
// buffer, a band within the panel's limits, any panel texts, then a script of buffers, clock
// steps, timer ticks, keys and panel edits. A ConvertError is the one failure a handler may
// report; anything else, or a broken invariant, aborts.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/integer_text.h"
#include "core/light_organ.h"
#include "fakes.h"

namespace {

using namespace kolibri;
using namespace kolibri::testing;

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// A timer that keeps its own schedule in simulated time: enabling starts a fresh period.
struct ScheduledTimer : FakeTimer {
  explicit ScheduledTimer(const FakeClock& clock) : clock_(clock) {}
  void SetEnabled(bool on) override {
    FakeTimer::SetEnabled(on);
    if (on) due = clock_.now + interval;
  }
  int64_t due = 0;

 private:
  const FakeClock& clock_;
};

class Session {
 public:
  explicit Session(FuzzedDataProvider& input) : input_(input) {
    organ_.FormCreate();
    {
      const int32_t first = input_.ConsumeIntegralInRange<int32_t>(1, 127);
      organ_.SetBand(first, input_.ConsumeIntegralInRange<int32_t>(first, 127));
    }
    panel_.autoChecked = input_.ConsumeBool();
    panel_.direct = input_.ConsumeBool();
    keys_.state = input_.ConsumeIntegral<int16_t>();
    panel_.minBPM = input_.ConsumeRandomLengthString(16);
    panel_.minBer = input_.ConsumeRandomLengthString(16);
    panel_.maxBer = input_.ConsumeRandomLengthString(16);
    panel_.stdBer = input_.ConsumeRandomLengthString(16);
    loud_.fill(0x80);
    quiet_.fill(0x80);
    const std::string bytes = input_.ConsumeBytesAsString(loud_.size());
    std::copy(bytes.begin(), bytes.end(), loud_.begin());
  }

  void Run() {
    // Bounded work per input keeps the fuzzer fast: some seconds of sound at most.
    for (int op = 0; op < 400 && buffers_ < 1000 && input_.remaining_bytes() > 0; ++op) {
      switch (input_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
        case 1:
          // The usual rhythm: a few quiet buffers, then the loud one.
          for (int i = input_.ConsumeIntegralInRange<int>(0, 8); i > 0; --i) Buffer(quiet_);
          Buffer(loud_);
          break;
        case 2:
          Buffer(quiet_);
          break;
        case 3: {
          // The loud buffer at another volume around the silence line.
          const int gain = input_.ConsumeIntegralInRange<int>(-4, 4);
          std::array<uint8_t, 512> scaled;
          for (size_t i = 0; i < scaled.size(); ++i) {
            scaled[i] = static_cast<uint8_t>(std::clamp(128 + gain * (loud_[i] - 128), 0, 255));
          }
          Buffer(scaled);
          break;
        }
        case 4:
          Advance(input_.ConsumeIntegralInRange<int64_t>(0, 5'000));
          break;
        case 5:
          // Long pauses, up to several days.
          Advance(input_.ConsumeIntegralInRange<int64_t>(0, 400'000'000));
          break;
        case 6: {
          // Mostly keys of the table (a random code rarely hits one), sometimes any code.
          static constexpr uint16_t kKeys[] = {12, 33, 34, 35, 36, 37, 38, 39, 40, 45, 144};
          uint16_t key = input_.ConsumeBool() ? input_.ConsumeIntegral<uint16_t>()
                         : input_.ConsumeBool()
                             ? static_cast<uint16_t>(96 + input_.ConsumeIntegralInRange(0, 9))
                             : input_.PickValueInArray(kKeys);
          organ_.FormKeyDown(key);
          break;
        }
        case 7:
          EditText();
          break;
        case 8:
          panel_.autoChecked = input_.ConsumeBool();
          panel_.direct = input_.ConsumeBool();
          keys_.state = input_.ConsumeIntegral<int16_t>();
          organ_.StateTimerTimer();
          break;
        case 9: {
          const int32_t first = input_.ConsumeIntegralInRange<int32_t>(1, 127);
          organ_.SetBand(first, input_.ConsumeIntegralInRange<int32_t>(first, 127));
        } break;
      }
      Check();
    }
    organ_.FormDestroy();
    if (port_.writes.back().second != 0) Broken("lights left on at the end");
  }

 private:
  void Buffer(const std::array<uint8_t, 512>& buffer) {
    ++buffers_;
    int32_t size = static_cast<int32_t>(buffer.size());
    try {
      if (!organ_.AudioinBufferFilled(buffer.data(), size)) Broken("buffer handler gave false");
    } catch (const ConvertError& e) {
      // Only the texts converted by the handler can be named, and on error they keep their text.
      const std::string_view message = e.what();
      if (message != ErrorText(panel_.minBPM) && message != ErrorText(panel_.minBer) &&
          message != ErrorText(panel_.maxBer)) {
        Broken("conversion error names no text the handler converts");
      }
    }
    if (size != 512) Broken("buffer handler changed the size");
    if (view_.thresholdGauge < 20) Broken("threshold below its floor");
    // One buffer holds 256 frames at 11025 per second.
    Advance(23);
  }

  static std::string ErrorText(const std::string& text) {
    std::string message = "'" + text + "' is not a valid integer value";
    // what() is a C string: a text with a NUL in it is cut off there.
    message.resize(std::min(message.size(), message.find('\0')));
    return message;
  }

  // Simulated time passes; the tempo clock ticks on its schedule. A real timer coalesces ticks
  // it could not deliver, so a long pause gives a handful of ticks, not millions.
  void Advance(int64_t ms) {
    const int64_t target = clock_.now + ms;
    for (int fired = 0; timer_.enabled && timer_.due <= target; ++fired) {
      if (fired == 16) {
        timer_.due = target + timer_.interval;
        break;
      }
      clock_.now = timer_.due;
      timer_.due += timer_.interval;
      organ_.SyncTimerTimer();
    }
    clock_.now = target;
  }

  void EditText() {
    std::string text = input_.ConsumeRandomLengthString(16);
    switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        panel_.minBPM = std::move(text);
        break;
      case 1:
        panel_.minBer = std::move(text);
        break;
      case 2:
        panel_.maxBer = std::move(text);
        break;
      case 3:
        panel_.stdBer = std::move(text);
        break;
    }
  }

  void Check() {
    if (port_.writes.back().first != LightOrgan::kPortAddress) Broken("port address");
    if (organ_.Tempo().SyncHold() < 1 || organ_.Tempo().SyncHold() > 10)
      Broken("SyncHold outside 1..10");
    if (timer_.enables > 0 && !timer_.enabled) Broken("tempo clock stopped");
    if (timer_.enabled && timer_.interval < 1) Broken("tempo clock with a zero period");
    for (Rgb fill : {view_.beatFill, view_.clockFill}) {
      if (fill != kWhite && fill != kRed) Broken("indicator neither white nor red");
    }
    // Memory stays bounded however long the script: the recorders here are the only growth.
    if (view_.trend.size() > 4096) view_.trend.clear();
    if (port_.writes.size() > 4096)
      port_.writes.erase(port_.writes.begin(), port_.writes.end() - 1);
  }

  FuzzedDataProvider& input_;
  FakeView view_;
  FakePanel panel_;
  FakeClock clock_;
  ScheduledTimer timer_{clock_};
  FakeKeys keys_;
  FakePort port_;
  FakeAudio audio_;
  LightOrgan organ_{view_, panel_, clock_, timer_, keys_, port_, audio_};
  std::array<uint8_t, 512> loud_{};
  std::array<uint8_t, 512> quiet_{};
  int buffers_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  Session session(input);
  session.Run();
  return 0;
}
