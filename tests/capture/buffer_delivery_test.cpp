// The hand-over of buffers from a producer thread to the owner thread, without a sound
// server: order, thread, a sink that opens a nested event loop (as a modal message box
// does), an owner that is held up, closing with buffers still queued, and a producer that
// obtains no memory to hand a buffer over. The owner's event loop here is a plain poll on the
// delivery's wake-up, as any loop (Qt's, the engine's) watches it.

#include "capture/buffer_delivery.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/allocation_counter.h"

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

const std::thread::id kOwner = std::this_thread::get_id();

// One turn of the owner's event loop: waits up to waitMs for the wake-up, then delivers.
void Turn(BufferDelivery& delivery, int waitMs) {
  pollfd wake{delivery.WakeFd(), POLLIN, 0};
  if (poll(&wake, 1, waitMs) > 0) delivery.DeliverWaiting();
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
    if (std::this_thread::get_id() != kOwner) ++offThread;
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
void RunUntil(BufferDelivery& delivery, Done done) {
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < cap) Turn(delivery, 10);
}

TEST(BufferDelivery, DeliversEveryBufferWholeOnTheOwnerThreadInOrder) {
  Received got;
  std::atomic<uint32_t> taken{0};
  BufferDelivery delivery([&](const uint8_t* d, int s) {
    got.Take(d, s);
    ++taken;
  });
  delivery.Open();
  // A producer as fast as the owner takes buffers, never more than the ring holds ahead of
  // it (so none is dropped however the machine schedules the two threads), wrapping the
  // ring many times.
  constexpr uint32_t kCount = 600;
  std::atomic<int> refused{0};
  std::thread producer([&] {
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (uint32_t n = 0; n < kCount; ++n) {
      while (n - taken >= BufferDelivery::kMaxWaiting && std::chrono::steady_clock::now() < cap) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const Block b = Numbered(n);
      if (!delivery.Post(b.data())) ++refused;
    }
  });
  RunUntil(delivery, [&] { return got.numbers.size() >= kCount; });
  producer.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(got.numbers, Range(0, kCount));
  EXPECT_EQ(got.damaged, 0);
  EXPECT_EQ(got.offThread, 0);
  EXPECT_EQ(delivery.Dropped(), 0u);
}

// The capture thread hands each buffer over without obtaining memory (nor taking a lock: the
// queue is one atomic word). The owner takes each buffer before the next is posted, so every
// post wakes it, as live capture at its pace does.
TEST(BufferDelivery, PostingObtainsNoMemory) {
  constexpr int kPosts = 200;
  std::atomic<int> taken{0};
  BufferDelivery delivery([&](const uint8_t*, int) { ++taken; });
  delivery.Open();
  std::atomic<int64_t> producerAllocations{-1};
  std::thread producer([&] {
    const Block b = Numbered(0);
    const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const int64_t before = kolibri::testing::ThreadAllocationCount();
    for (int n = 0; n < kPosts; ++n) {
      delivery.Post(b.data());
      while (taken <= n && std::chrono::steady_clock::now() < cap) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    producerAllocations = kolibri::testing::ThreadAllocationCount() - before;
  });
  const int64_t ownerBefore = kolibri::testing::ThreadAllocationCount();
  RunUntil(delivery, [&] { return producerAllocations >= 0; });
  const int64_t ownerAllocations = kolibri::testing::ThreadAllocationCount() - ownerBefore;
  producer.join();
  EXPECT_EQ(taken.load(), kPosts);
  EXPECT_EQ(producerAllocations.load(), 0) << "in " << kPosts << " posts";
  std::printf("allocations in %d hand-overs: capture side %lld, window side %lld\n", kPosts,
              static_cast<long long>(producerAllocations.load()),
              static_cast<long long>(ownerAllocations));
}

TEST(BufferDelivery, SinkWithNestedEventLoopKeepsTheOrder) {
  Received got;
  std::vector<uint32_t> finished;
  BufferDelivery* self = nullptr;
  constexpr uint32_t kFirst = BufferDelivery::kMaxWaiting;
  BufferDelivery delivery([&](const uint8_t* d, int s) {
    got.Take(d, s);
    uint32_t n;
    std::memcpy(&n, d, sizeof n);
    if (n == 1) {
      // Like a modal message box: later buffers are handled while this one is open, those
      // queued before it first.
      for (uint32_t m = kFirst; m < kFirst + 2; ++m) {
        const Block b = Numbered(m);
        self->Post(b.data());
      }
      RunUntil(*self, [&] { return got.numbers.size() >= kFirst + 2; });
    }
    finished.push_back(n);
  });
  self = &delivery;
  delivery.Open();
  for (uint32_t n = 0; n < kFirst; ++n) {
    const Block b = Numbered(n);
    ASSERT_TRUE(delivery.Post(b.data()));
  }
  RunUntil(delivery, [&] { return finished.size() >= kFirst + 2; });
  EXPECT_EQ(got.numbers, Range(0, kFirst + 2));
  EXPECT_EQ(got.damaged, 0);
  EXPECT_EQ(delivery.Dropped(), 0u);
  // Buffer 1's handler ends last, after everything its nested loop handled.
  ASSERT_EQ(finished.size(), kFirst + 2);
  EXPECT_EQ(finished.back(), 1u);
}

TEST(BufferDelivery, OwnerHeldUpDropsTheOldestAndCountsThem) {
  Received got;
  BufferDelivery delivery([&](const uint8_t* d, int s) { got.Take(d, s); });
  delivery.Open();
  // The owner's event loop does not run while these come in.
  constexpr uint32_t kOver = 5;
  constexpr uint32_t kCount = BufferDelivery::kMaxWaiting + kOver;
  for (uint32_t n = 0; n < kCount; ++n) {
    const Block b = Numbered(n);
    EXPECT_TRUE(delivery.Post(b.data()));
  }
  EXPECT_EQ(delivery.Dropped(), kOver);
  EXPECT_EQ(delivery.Posted(), kCount);
  RunUntil(delivery, [&] { return got.numbers.size() >= BufferDelivery::kMaxWaiting; });
  Turn(delivery, 0);
  EXPECT_EQ(got.numbers, Range(kOver, kCount));
  // Once it has caught up, the next buffer follows at once.
  const Block b = Numbered(kCount);
  EXPECT_TRUE(delivery.Post(b.data()));
  RunUntil(delivery, [&] { return got.numbers.size() > BufferDelivery::kMaxWaiting; });
  EXPECT_EQ(got.numbers.back(), kCount);
  EXPECT_EQ(delivery.Dropped(), kOver);
  EXPECT_EQ(got.damaged, 0);
}

TEST(BufferDelivery, StalledOwnerGoesOnFromTheNewest) {
  // A producer paced like a sound card, four times as fast; the owner's handler stalls for
  // 400 ms at buffer 10 (as a window drag or a slow X server would hold it).
  Received got;
  BufferDelivery* self = nullptr;
  uint64_t postedAtResume = 0;
  uint64_t droppedAtResume = 0;
  BufferDelivery delivery([&](const uint8_t* d, int s) {
    got.Take(d, s);
    if (got.numbers.back() == 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      postedAtResume = self->Posted();
      droppedAtResume = self->Dropped();
    }
  });
  self = &delivery;
  delivery.Open();
  constexpr uint32_t kCount = 200;
  std::thread producer([&] {
    for (uint32_t n = 0; n < kCount; ++n) {
      const Block b = Numbered(n);
      delivery.Post(b.data());
      std::this_thread::sleep_for(std::chrono::milliseconds(6));
    }
  });
  RunUntil(delivery, [&] { return !got.numbers.empty() && got.numbers.back() == kCount - 1; });
  producer.join();
  Turn(delivery, 0);

  ASSERT_FALSE(got.numbers.empty());
  EXPECT_EQ(got.damaged, 0);
  // In order, none twice, and every buffer either delivered or counted as dropped.
  for (size_t i = 1; i < got.numbers.size(); ++i) {
    ASSERT_LT(got.numbers[i - 1], got.numbers[i]) << "at " << i;
  }
  EXPECT_EQ(got.numbers.size() + delivery.Dropped(), kCount);
  // About 66 buffers came during the stall; all but the newest few were dropped...
  EXPECT_GE(droppedAtResume, 20u);
  // ...and the first one handled after it was among the newest kMaxWaiting.
  const auto resumed = std::find(got.numbers.begin(), got.numbers.end(), 10u);
  ASSERT_NE(resumed, got.numbers.end());
  ASSERT_NE(resumed + 1, got.numbers.end());
  EXPECT_GE(*(resumed + 1) + BufferDelivery::kMaxWaiting, postedAtResume);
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
  // The owner's loop watches a 10 ms timer beside the wake-up, as a window's event loop does.
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  ASSERT_GE(timer, 0);
  const itimerspec every10ms{{0, 10'000'000}, {0, 10'000'000}};
  timerfd_settime(timer, 0, &every10ms, nullptr);
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (producing && std::chrono::steady_clock::now() < cap) {
    pollfd fds[2] = {{delivery.WakeFd(), POLLIN, 0}, {timer, POLLIN, 0}};
    if (poll(fds, 2, 10) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t expirations;
      if (read(timer, &expirations, sizeof expirations) > 0) ++ticks;
    }
    if (fds[0].revents & POLLIN) delivery.DeliverWaiting();
  }
  close(timer);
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
  Turn(delivery, 0);
  Turn(delivery, 0);
  EXPECT_TRUE(got.numbers.empty());

  // Reopened, it starts afresh.
  delivery.Open();
  const Block second = Numbered(2);
  EXPECT_TRUE(delivery.Post(second.data()));
  RunUntil(delivery, [&] { return !got.numbers.empty(); });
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
  for (int i = 0; i < 5; ++i) Turn(closing, 0);
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 1}));
}

}  // namespace
