// The engine on its own thread: the buffer ring, the command queue, and commands from several
// clients interleaved with buffers, each applied whole and in the order it was queued.

#include "engine/engine_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "lights/key_table.h"
#include "tests/unit/rhythm.h"

namespace kolibri {
namespace {

using namespace std::chrono_literals;

struct RecordingPort : Port {
  std::mutex mutex;
  std::vector<uint8_t> values;
  void Write(uint16_t, uint8_t value) override {
    const std::lock_guard<std::mutex> hold(mutex);
    values.push_back(value);
  }
  std::vector<uint8_t> Values() {
    const std::lock_guard<std::mutex> hold(mutex);
    return values;
  }
};

struct NoInput : AudioInput {
  bool Start() override { return true; }
  void Stop() override {}
};

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Microseconds of the steady clock, the alarms' time base.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::array<uint8_t, 512> Filled(uint8_t value) {
  std::array<uint8_t, 512> buffer{};
  buffer.fill(value);
  return buffer;
}

TEST(BufferRing, KeepsTheNewestWhenTheEngineFallsBehind) {
  BufferRing ring;
  for (uint8_t i = 1; i <= 7; ++i) ring.Post(Filled(i).data());
  std::array<uint8_t, 512> out{};
  std::vector<uint8_t> taken;
  while (ring.Take(out.data())) taken.push_back(out[0]);
  EXPECT_EQ(taken, (std::vector<uint8_t>{4, 5, 6, 7}));
  EXPECT_EQ(ring.Dropped(), 3u);
  // Afterwards it goes on in order.
  ring.Post(Filled(8).data());
  ASSERT_TRUE(ring.Take(out.data()));
  EXPECT_EQ(out[0], 8);
  EXPECT_FALSE(ring.Take(out.data()));
}

TEST(CommandQueue, RefusesWhenFullAndKeepsTheOrder) {
  CommandQueue queue;
  for (size_t i = 0; i < CommandQueue::kSize; ++i) {
    ASSERT_TRUE(queue.Push({EngineCommand::Kind::LeadMs, static_cast<int32_t>(i), {}}));
  }
  EXPECT_FALSE(queue.Push({EngineCommand::Kind::LeadMs, -1, {}}));
  EngineCommand command;
  for (size_t i = 0; i < CommandQueue::kSize; ++i) {
    ASSERT_TRUE(queue.Pop(command));
    EXPECT_EQ(command.value, static_cast<int32_t>(i));
  }
  EXPECT_FALSE(queue.Pop(command));
  // A text too long for the string's own room travels whole.
  const std::string text(300, '7');
  ASSERT_TRUE(queue.Push({EngineCommand::Kind::MinBPMText, 0, text}));
  ASSERT_TRUE(queue.Pop(command));
  EXPECT_EQ(command.text, text);
}

// Two clients (the window's keys and a remote page, say) toggle a channel each, 200 times, while
// a third hands over buffers: every toggle is one output step of its own, none is lost or
// merged with another, and each client's toggles come in its own order.
TEST(EngineThread, CommandsFromTwoClientsBetweenBuffersApplyOneAtATimeInOrder) {
  RecordingPort port;
  NoInput input;
  EngineThread engine(PanelSetting{}, port, input);
  ASSERT_TRUE(engine.Valid());
  engine.Core().Apply({EngineCommand::Kind::NumLock, 1, {}});
  engine.Core().Create();
  engine.Start();

  constexpr int kToggles = 200;
  // A starved engine (a busy machine) lets the queue fill: the clients then try again, and
  // every refusal is counted.
  std::atomic<uint64_t> refused{0};
  const auto client = [&engine, &refused](uint16_t key) {
    for (int i = 0; i < kToggles; ++i) {
      while (!engine.Submit({EngineCommand::Kind::Key, key, {}})) {
        refused.fetch_add(1);
        std::this_thread::yield();
      }
      if (i % 16 == 0) std::this_thread::sleep_for(100us);
    }
  };
  std::atomic<bool> playing{true};
  std::thread sound([&] {
    const auto quiet = Filled(128);
    while (playing.load()) {
      engine.Post(quiet.data());
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread keys(client, vk::END);     // channel 1
  std::thread remote(client, vk::DOWN);  // channel 2
  keys.join();
  remote.join();
  ASSERT_TRUE(WaitFor([&] { return port.Values().size() == 1 + 2 * kToggles; }))
      << port.Values().size();
  playing.store(false);
  sound.join();
  engine.Stop();

  const std::vector<uint8_t> values = port.Values();
  EXPECT_EQ(values.front(), 0x00);  // the start's output step
  int first = 0, second = 0;
  for (size_t i = 1; i < values.size(); ++i) {
    const auto changed = static_cast<uint8_t>(values[i] ^ values[i - 1]);
    ASSERT_TRUE(changed == 0x01 || changed == 0x02) << "step " << i << ": " << int(values[i]);
    // Each client's own toggles alternate on, off, on ...
    if (changed == 0x01) {
      EXPECT_EQ((values[i] & 0x01) != 0, first++ % 2 == 0);
    } else {
      EXPECT_EQ((values[i] & 0x02) != 0, second++ % 2 == 0);
    }
  }
  EXPECT_EQ(first, kToggles);
  EXPECT_EQ(second, kToggles);
  EXPECT_GT(engine.Core().Snapshot().buffers, 0u);
  EXPECT_EQ(engine.RefusedCommands(), refused.load());
}

// A panel text that is not a number ends the beat's handling where it is read; the error
// reaches the readers with its text, and the engine goes on with the next buffer.
TEST(EngineThread, ConversionErrorReachesTheReaders) {
  RecordingPort port;
  NoInput input;
  EngineThread engine(PanelSetting{}, port, input);
  ASSERT_TRUE(engine.Valid());
  engine.Core().Apply({EngineCommand::Kind::NumLock, 1, {}});
  engine.Core().Create();
  engine.Start();
  ASSERT_TRUE(engine.Submit({EngineCommand::Kind::DirectMode, 1, {}}));
  ASSERT_TRUE(engine.Submit({EngineCommand::Kind::MinBPMText, 0, "35O"}));

  testing::Rhythm rhythm(4.0);
  for (double t = 0.25; t < 4.0; t += 0.5) rhythm.Kick(t);
  const std::vector<uint8_t> track = rhythm.Capture();
  std::vector<std::string> errors;
  for (size_t at = 0; at + 512 <= track.size(); at += 512) {
    const uint64_t before = engine.Core().Snapshot().buffers;
    engine.Post(track.data() + at);
    ASSERT_TRUE(WaitFor([&] { return engine.Core().Snapshot().buffers > before; }));
    for (std::string& error : engine.Core().TakeErrors()) errors.push_back(std::move(error));
  }
  engine.Stop();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "'35O' is not a valid integer value");
  // Ended before the beat: no step, no tempo figure.
  EXPECT_EQ(port.Values(), std::vector<uint8_t>{0x00});
  EXPECT_EQ(engine.Core().Snapshot().bpmText.View(), "");
}

// A client's timer (Link's follow mode beats) fires on the engine's thread, and what its handler
// submits is applied before anything else happens; a stopped timer never fires.
TEST(EngineThread, AlarmsFireOnTheEngineThreadAndTheirCommandsApplyAtOnce) {
  struct ThreadPort : RecordingPort {
    std::atomic<std::thread::id> writer{};
    void Write(uint16_t address, uint8_t value) override {
      writer.store(std::this_thread::get_id());
      RecordingPort::Write(address, value);
    }
  } port;
  NoInput input;
  EngineThread engine(PanelSetting{}, port, input);
  ASSERT_TRUE(engine.Valid());
  engine.Core().Apply({EngineCommand::Kind::NumLock, 1, {}});
  engine.Core().Create();

  std::mutex mutex;
  std::vector<std::thread::id> firedOn;
  std::vector<size_t> stepsSeen;  // output steps already made when the handler ran
  AlarmTimer* alarm = nullptr;
  alarm = engine.AddAlarm([&] {
    const std::lock_guard<std::mutex> hold(mutex);
    firedOn.push_back(std::this_thread::get_id());
    stepsSeen.push_back(port.Values().size());
    ASSERT_TRUE(engine.Submit({EngineCommand::Kind::Key, vk::END, {}}));
    if (firedOn.size() < 3) alarm->StartAtUs(NowUs() + 20'000);
  });
  AlarmTimer* never = engine.AddAlarm([&] { ADD_FAILURE() << "a stopped alarm fired"; });
  ASSERT_NE(alarm, nullptr);
  ASSERT_NE(never, nullptr);
  engine.Start();
  EXPECT_EQ(engine.AddAlarm([] {}), nullptr) << "alarms are added before the thread runs";

  never->StartAtUs(NowUs() + 50'000);
  never->Stop();
  alarm->StartAtUs(NowUs() + 10'000);
  ASSERT_TRUE(WaitFor([&] { return port.Values().size() == 4; })) << port.Values().size();
  std::this_thread::sleep_for(100ms);
  engine.Stop();

  EXPECT_EQ(port.Values(), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01}));
  const std::lock_guard<std::mutex> hold(mutex);
  ASSERT_EQ(firedOn.size(), 3u);
  for (size_t i = 0; i < firedOn.size(); ++i) {
    EXPECT_NE(firedOn[i], std::this_thread::get_id());
    EXPECT_EQ(firedOn[i], port.writer.load());
    // Each handler's toggle went out before the next handler ran.
    EXPECT_EQ(stepsSeen[i], i + 1);
  }
}

}  // namespace
}  // namespace kolibri
