// The hand-over of buffers from a producer thread to the main thread, without a sound
// server: order, thread, a sink that opens a nested event loop (as a modal message box
// does), a main thread that falls behind, and closing with buffers still queued.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/pulse_audio_input.h"
#include "gtest/gtest.h"

namespace {

using kolibri::BufferDelivery;
using Block = std::array<uint8_t, BufferDelivery::kBufferSize>;

// Buffer n carries n in its first four bytes and a pattern of n in the rest.
Block Numbered(uint32_t n) {
  Block b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(n * 7 + i);
  std::memcpy(b.data(), &n, sizeof n);
  return b;
}

struct Received {
  std::vector<uint32_t> numbers;
  int damaged = 0;
  int offThread = 0;

  void Take(const uint8_t* data, int size) {
    uint32_t n;
    std::memcpy(&n, data, sizeof n);
    const Block expected = Numbered(n);
    if (size != BufferDelivery::kBufferSize ||
        std::memcmp(data, expected.data(), expected.size()) != 0) {
      ++damaged;
    }
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) ++offThread;
    numbers.push_back(n);
  }
};

std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t n = from; n < to; ++n) v.push_back(n);
  return v;
}

// Runs the event loop until done() or 20 s have passed.
template <typename Done>
void RunUntil(Done done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

TEST(BufferDelivery, DeliversEveryBufferWholeOnTheOwnerThreadInOrder) {
  Received got;
  BufferDelivery delivery([&](const uint8_t* d, int s) { got.Take(d, s); });
  delivery.Open();
  // A paced producer, as a sound card is (ten times as fast), wrapping the ring twice.
  constexpr uint32_t kCount = 600;
  std::atomic<int> refused{0};
  std::thread producer([&] {
    for (uint32_t n = 0; n < kCount; ++n) {
      const Block b = Numbered(n);
      if (!delivery.Post(b.data())) ++refused;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  RunUntil([&] { return got.numbers.size() >= kCount; });
  producer.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(got.numbers, Range(0, kCount));
  EXPECT_EQ(got.damaged, 0);
  EXPECT_EQ(got.offThread, 0);
  EXPECT_EQ(delivery.Dropped(), 0u);
}

TEST(BufferDelivery, SinkWithNestedEventLoopKeepsTheOrder) {
  Received got;
  std::vector<uint32_t> finished;
  BufferDelivery* self = nullptr;
  BufferDelivery delivery([&](const uint8_t* d, int s) {
    got.Take(d, s);
    uint32_t n;
    std::memcpy(&n, d, sizeof n);
    if (n == 3) {
      // Like a modal message box: later buffers are handled while this one is open.
      for (uint32_t m = 10; m < 20; ++m) {
        const Block b = Numbered(m);
        self->Post(b.data());
      }
      RunUntil([&] { return got.numbers.size() >= 20; });
    }
    finished.push_back(n);
  });
  self = &delivery;
  delivery.Open();
  for (uint32_t n = 0; n < 10; ++n) {
    const Block b = Numbered(n);
    ASSERT_TRUE(delivery.Post(b.data()));
  }
  RunUntil([&] { return finished.size() >= 20; });
  EXPECT_EQ(got.numbers, Range(0, 20));
  EXPECT_EQ(got.damaged, 0);
  // Buffer 3's handler ends last, after everything its nested loop handled.
  ASSERT_EQ(finished.size(), 20u);
  EXPECT_EQ(finished.back(), 3u);
}

TEST(BufferDelivery, OwnerFallingAWholeRingBehindLosesOnlyTheNewest) {
  Received got;
  BufferDelivery delivery([&](const uint8_t* d, int s) { got.Take(d, s); });
  delivery.Open();
  constexpr uint32_t kOver = 5;
  int refused = 0;
  for (uint32_t n = 0; n < BufferDelivery::kSlots + kOver; ++n) {
    const Block b = Numbered(n);
    if (!delivery.Post(b.data())) ++refused;
  }
  EXPECT_EQ(refused, static_cast<int>(kOver));
  EXPECT_EQ(delivery.Dropped(), kOver);
  RunUntil([&] { return got.numbers.size() >= BufferDelivery::kSlots; });
  EXPECT_EQ(got.numbers, Range(0, BufferDelivery::kSlots));
  // Room again once the owner caught up.
  const Block b = Numbered(BufferDelivery::kSlots + kOver);
  EXPECT_TRUE(delivery.Post(b.data()));
  RunUntil([&] { return got.numbers.size() > BufferDelivery::kSlots; });
  EXPECT_EQ(got.numbers.back(), BufferDelivery::kSlots + kOver);
  EXPECT_EQ(got.damaged, 0);
}

TEST(BufferDelivery, SinkSlowerThanTheSoundLeavesTimersRunning) {
  int handled = 0;
  BufferDelivery delivery([&](const uint8_t*, int) {
    ++handled;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  });
  delivery.Open();
  // The producer floods the owner faster than it handles buffers until the owner's timer
  // has ticked three times; a delivery that starved timers would run into the cap instead.
  std::atomic<int> ticks{0};
  std::atomic<bool> producing{true};
  std::atomic<bool> hitCap{false};
  std::thread producer([&] {
    const Block b = Numbered(0);
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (ticks < 3) {
      if (std::chrono::steady_clock::now() > cap) {
        hitCap = true;
        break;
      }
      delivery.Post(b.data());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    producing = false;
  });
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);
  RunUntil([&] { return !producing; });
  producer.join();
  EXPECT_GT(handled, 0);
  EXPECT_FALSE(hitCap) << "the timer did not tick while buffers kept coming";
}

TEST(BufferDelivery, NothingIsDeliveredAfterClose) {
  Received got;
  BufferDelivery delivery([&](const uint8_t* d, int s) { got.Take(d, s); });
  const Block first = Numbered(1);
  EXPECT_FALSE(delivery.Post(first.data())) << "accepted before Open";
  delivery.Open();
  EXPECT_TRUE(delivery.Post(first.data()));
  delivery.Close();  // its queued call is still pending
  EXPECT_FALSE(delivery.Post(first.data()));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(got.numbers.empty());

  // Reopened, it starts afresh.
  delivery.Open();
  const Block second = Numbered(2);
  EXPECT_TRUE(delivery.Post(second.data()));
  RunUntil([&] { return !got.numbers.empty(); });
  EXPECT_EQ(got.numbers, std::vector<uint32_t>{2});

  // A sink that closes the delivery stops the buffers behind it.
  std::vector<uint32_t> seen;
  BufferDelivery closing([&](const uint8_t* d, int) {
    uint32_t n;
    std::memcpy(&n, d, sizeof n);
    seen.push_back(n);
    if (n == 1) closing.Close();
  });
  closing.Open();
  for (uint32_t n = 0; n < 4; ++n) {
    const Block b = Numbered(n);
    closing.Post(b.data());
  }
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1}));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
