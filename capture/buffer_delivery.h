#pragma once
// The hand-over of capture buffers from the thread that captures (or plays a file) to the
// thread that handles them, in order, without the producer allocating, locking or waiting.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "capture/capture_format.h"

namespace kolibri {

// Hands capture buffers from one producer thread to the thread that owns this object, in
// order. Any source of buffers (the live capture, a decoded file played in real time) posts
// through one of these.
//
// At most kMaxWaiting buffers (about 100 ms of sound) wait for the owner thread. When it is
// held up (a window being dragged, a slow X server), the oldest waiting buffer makes room
// for each new one: the lights then go on from the newest sound instead of playing the
// music of seconds ago in a burst. Dropped buffers are counted and reported on stderr.
//
// Buffers are copied into a fixed set of slots; which slot waits where in the queue is one
// atomic word that both threads change by compare-and-swap, and the owner is woken through an
// eventfd (WakeFd) that the owner's event loop watches. Posting thus neither allocates nor takes
// a lock (the capture thread never waits for the owner). A sink may open a nested event loop (a
// modal message box); later buffers are then delivered from inside it, still in order.
class BufferDelivery {
 public:
  static constexpr int kBufferSize = capture_format::kBufferBytes;
  // 4 × 23.2 ms = 93 ms. The owner normally takes each buffer within a millisecond or two;
  // this leaves room for a server that hands over a few buffers at once.
  static constexpr int kMaxWaiting = 4;
  // Reports of dropped buffers on stderr come at most this often.
  static constexpr int kReportIntervalMs = 10000;
  using Sink = std::function<void(const uint8_t* data, int size)>;
  // Takes each buffer on the producer's thread instead (the engine's own ring); false when it
  // did not take it, which then goes the usual way to the sink.
  using Forward = std::function<bool(const uint8_t* data)>;

  explicit BufferDelivery(Sink sink);
  ~BufferDelivery();
  BufferDelivery(const BufferDelivery&) = delete;
  BufferDelivery& operator=(const BufferDelivery&) = delete;

  // Before Open: every accepted buffer goes to forward first, on the producer's thread; what it
  // takes skips the queue and the sink.
  void SetForward(Forward forward) { forward_ = std::move(forward); }
  // Owner thread. While closed, posts are refused and queued buffers are not delivered.
  void Open();
  // Discards what is queued; nothing is delivered after it returns. The producer must have
  // stopped posting first.
  void Close();
  bool IsOpen() const { return open_; }

  // Producer thread: copies kBufferSize bytes; when kMaxWaiting buffers wait already, the
  // oldest of them is dropped. False only when closed.
  bool Post(const uint8_t* data);

  // Owner thread: delivers what waits now. The owner's event loop calls it whenever WakeFd()
  // is readable; a producer that has finished calls it before saying so, so that its end
  // comes after its last buffer.
  void DeliverWaiting();
  // Readable while buffers wait for DeliverWaiting(); -1 when the system gave no eventfd.
  int WakeFd() const { return wakeFd_; }

  // Buffers accepted by Post since construction: each is delivered, dropped, or discarded
  // by Close.
  uint64_t Posted() const;
  // Buffers dropped because they waited too long: the owner thread was held up, or the
  // source handed over a stretch of sound at once.
  uint64_t Dropped() const;
  // Inside the sink: the place of the buffer being delivered among all posted (0 for the
  // first), so that a caller can tell the buffers that waited from fresh ones.
  uint64_t NumberBeingDelivered() const { return delivering_; }

 private:
  // Slots: one the producer fills, kMaxWaiting waiting, one being copied out by the owner, and
  // spare ones, so that the producer always finds a free slot without waiting.
  static constexpr int kSlots = 8;

  void ReportDrops();

  Sink sink_;
  Forward forward_;
  bool open_ = false;
  std::atomic<bool> accepting_{false};
  // The queue: slot numbers of the waiting buffers, oldest first, their count, and the slot
  // the owner is copying out (see buffer_delivery.cpp).
  std::atomic<uint32_t> queue_{0};
  std::array<std::array<uint8_t, kBufferSize>, kSlots> slots_{};
  std::array<uint64_t, kSlots> numbers_{};  // each slot's buffer's place among all posted
  int filling_ = 0;                         // producer: the slot it fills next
  std::atomic<uint64_t> posted_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> wakePending_{false};
  int wakeFd_ = -1;
  uint64_t delivering_ = 0;
  // Owner thread: what was last said on stderr, and when.
  uint64_t reportedDrops_ = 0;
  std::chrono::steady_clock::time_point lastReport_{};
};

}  // namespace kolibri
