#include "capture/buffer_delivery.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace kolibri {

// The queue word: bits 0-11 hold up to four slot numbers of three bits, oldest first; bits
// 12-14 how many there are; bits 15-18 the slot the owner is copying out, plus one (0: none).
// The producer appends (dropping the oldest when four wait) and picks its next slot among the
// ones neither queued nor being copied; the owner takes the oldest and marks it as being
// copied, then clears that mark. Each change is one compare-and-swap of the whole word, which
// also hands the slots' bytes from one thread to the other.
namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

constexpr uint32_t kCountShift = 12;
constexpr uint32_t kHeldShift = 15;
constexpr uint32_t kHeldMask = 0xFu << kHeldShift;

struct Queue {
  int entries[BufferDelivery::kMaxWaiting] = {};
  int count = 0;
  int held = -1;

  explicit Queue(uint32_t word) {
    count = static_cast<int>(word >> kCountShift & 7);
    for (int i = 0; i < count; ++i) entries[i] = static_cast<int>(word >> (3 * i) & 7);
    held = static_cast<int>(word >> kHeldShift & 0xF) - 1;
  }
  uint32_t Word() const {
    uint32_t word = static_cast<uint32_t>(count) << kCountShift | static_cast<uint32_t>(held + 1)
                                                                      << kHeldShift;
    for (int i = 0; i < count; ++i) word |= static_cast<uint32_t>(entries[i]) << (3 * i);
    return word;
  }
  void PopOldest() {
    for (int i = 1; i < count; ++i) entries[i - 1] = entries[i];
    --count;
  }
  bool Uses(int slot) const {
    if (slot == held) return true;
    for (int i = 0; i < count; ++i)
      if (entries[i] == slot) return true;
    return false;
  }
};

}  // namespace

BufferDelivery::BufferDelivery(Sink sink) : sink_(std::move(sink)) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) std::perror("kolibri: no eventfd for the sound buffers");
}

BufferDelivery::~BufferDelivery() {
  if (wakeFd_ >= 0) close(wakeFd_);
}

void BufferDelivery::Open() {
  open_ = true;
  accepting_.store(true);
}

void BufferDelivery::Close() {
  open_ = false;
  accepting_.store(false);
  // The producer has stopped and the owner copies nothing out now: every slot is free.
  queue_.store(0);
}

uint64_t BufferDelivery::Posted() const {
  return posted_.load();
}

uint64_t BufferDelivery::Dropped() const {
  return dropped_.load();
}

bool BufferDelivery::Post(const uint8_t* data) {
  if (!accepting_.load()) return false;
  if (forward_ && forward_(data)) {
    posted_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  const uint64_t number = posted_.load(std::memory_order_relaxed);  // only this thread adds
  std::memcpy(slots_[static_cast<size_t>(filling_)].data(), data, kBufferSize);
  numbers_[static_cast<size_t>(filling_)] = number;

  uint32_t word = queue_.load();
  bool drop;
  int next;
  while (true) {
    Queue queue(word);
    drop = queue.count == kMaxWaiting;
    if (drop) queue.PopOldest();
    queue.entries[queue.count++] = filling_;
    // Four queued and one being copied leave three slots free: the producer never waits.
    next = 0;
    while (queue.Uses(next)) ++next;
    if (queue_.compare_exchange_weak(word, queue.Word())) break;
  }
  filling_ = next;
  posted_.store(number + 1);
  if (drop) dropped_.fetch_add(1);
  // One wake-up until the owner has begun to take what is there.
  if (!wakePending_.exchange(true)) {
    const uint64_t one = 1;
    (void)write(wakeFd_, &one, sizeof one);
  }
  return true;
}

void BufferDelivery::DeliverWaiting() {
  uint64_t wakes;
  (void)read(wakeFd_, &wakes, sizeof wakes);
  wakePending_.store(false);
  ReportDrops();
  // Only what is there now: buffers posted from here on wake the loop again, behind the timers
  // and keys, which a sink slower than the sound would otherwise starve.
  const int available = Queue(queue_.load()).count;
  std::array<uint8_t, kBufferSize> buffer;
  // The slot is copied out and freed before the sink runs: a sink that opens a nested event
  // loop lets a nested DeliverWaiting take the following buffers, and the order is kept.
  for (int taken = 0; taken < available && open_; ++taken) {
    uint32_t word = queue_.load();
    int slot;
    while (true) {
      Queue queue(word);
      if (queue.count == 0) return;
      slot = queue.entries[0];
      queue.PopOldest();
      queue.held = slot;
      if (queue_.compare_exchange_weak(word, queue.Word())) break;
    }
    buffer = slots_[static_cast<size_t>(slot)];
    const uint64_t number = numbers_[static_cast<size_t>(slot)];
    queue_.fetch_and(~kHeldMask);
    delivering_ = number;
    sink_(buffer.data(), kBufferSize);
  }
}

void BufferDelivery::ReportDrops() {
  const uint64_t dropped = Dropped();
  if (dropped == reportedDrops_) return;
  const auto now = std::chrono::steady_clock::now();
  if (reportedDrops_ != 0 && now - lastReport_ < std::chrono::milliseconds(kReportIntervalMs)) {
    return;
  }
  // Either the window thread was held up or the server handed over a stretch of sound at
  // once (some do when a stream starts); both times only the newest sound is worth showing.
  std::fprintf(stderr,
               "kolibri: %llu buffers of sound waited too long and were dropped; the lights go "
               "on from the newest (%llu in all)\n",
               static_cast<unsigned long long>(dropped - reportedDrops_),
               static_cast<unsigned long long>(dropped));
  reportedDrops_ = dropped;
  lastReport_ = now;
}

}  // namespace kolibri
