#pragma once
// Live sound capture from the sound server's default source, handed to the GUI thread one
// 512-byte buffer at a time, in capture order.

#include <QObject>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/interfaces.h"

namespace kolibri {

// Hands 512-byte buffers from one producer thread to the thread that owns this object, in
// order, through queued calls of the event loop. Any source of buffers (the live capture,
// a decoded file played in real time) posts through one of these.
//
// At most kMaxWaiting buffers (about 100 ms of sound) wait for the owner thread. When it is
// held up (a window being dragged, a slow X server), the oldest waiting buffer makes room
// for each new one: the lights then go on from the newest sound instead of playing the
// music of seconds ago in a burst. Dropped buffers are counted and reported on stderr.
//
// Buffers are copied into a fixed ring of slots, so posting does not allocate. A sink may
// open a nested event loop (a modal message box); later buffers are then delivered from
// inside it, still in order.
class BufferDelivery : public QObject {
 public:
  static constexpr int kBufferSize = 512;
  // 4 × 23.2 ms = 93 ms. The owner normally takes each buffer within a millisecond or two;
  // this leaves room for a server that hands over a few buffers at once.
  static constexpr int kMaxWaiting = 4;
  // Reports of dropped buffers on stderr come at most this often.
  static constexpr int kReportIntervalMs = 10000;
  using Sink = std::function<void(const uint8_t* data, int size)>;

  explicit BufferDelivery(Sink sink, QObject* parent = nullptr);
  ~BufferDelivery() override;

  // Owner thread. While closed, posts are refused and queued buffers are not delivered.
  void Open();
  // Discards what is queued; nothing is delivered after it returns. The producer must have
  // stopped posting first.
  void Close();
  bool IsOpen() const { return open_; }

  // Producer thread: copies kBufferSize bytes; when kMaxWaiting buffers wait already, the
  // oldest of them is dropped. False only when closed.
  bool Post(const uint8_t* data);

  // Buffers accepted by Post since construction: each is delivered, dropped, or discarded
  // by Close.
  uint64_t Posted() const;
  // Buffers dropped because they waited too long: the owner thread was held up, or the
  // source handed over a stretch of sound at once.
  uint64_t Dropped() const;

 private:
  void Drain();
  void ReportDrops();

  Sink sink_;
  bool open_ = false;
  // Guards the ring and its counters; held only to copy one buffer in or out.
  mutable std::mutex mutex_;
  bool accepting_ = false;
  std::array<std::array<uint8_t, kBufferSize>, kMaxWaiting> slots_{};
  uint64_t written_ = 0;  // buffers posted
  uint64_t read_ = 0;     // buffers taken or dropped
  uint64_t dropped_ = 0;
  bool notifyPending_ = false;
  // Owner thread: what was last said on stderr, and when.
  uint64_t reportedDrops_ = 0;
  std::chrono::steady_clock::time_point lastReport_{};
};

// Capture from the sound server (PulseAudio's API; PipeWire serves it as well): stereo,
// unsigned 8-bit, 11025 frames/s, 512-byte buffers, stream and client named "Kolibri". The
// server hands the sound over in fragments (a quarter buffer each unless asked otherwise),
// which the reader puts together into the same buffers, in the same order. A reader thread
// runs the connection; failures never reach the windows. While the server is missing or gone
// the reader tries again every 500 ms, so capture comes back by itself when the server does.
class PulseAudioInput : public QObject, public AudioInput {
 public:
  static constexpr uint32_t kFrameRate = 11025;
  static constexpr uint8_t kChannels = 2;
  static constexpr int kRetryMs = 500;
  // A connection that has not reached the recording state by then is given up and retried.
  static constexpr int kConnectTimeoutMs = 3000;
  // What the server is asked to hand over at a time: a quarter buffer, 5.8 ms of sound
  // (PipeWire's PulseAudio service gives none below about 5.3 ms). A buffer is complete only
  // when its last byte is captured; small fragments save the wait for the rest of the
  // server's block that holds it where the capture stream sets the block size, as it does for
  // a sound card's input and in a PipeWire graph. Measured there (bench/perf/latency.sh), a
  // thump reaches the output step about 10 ms (PulseAudio) and 15 ms (PipeWire) sooner than
  // with whole-buffer fragments. The price is four times the wake-ups of the reader; its own
  // event loop keeps each one cheap (bench/perf/cpu_compare.sh).
  static constexpr uint32_t kFragmentBytes = BufferDelivery::kBufferSize / 4;
  // One whole buffer at a time, as earlier versions asked; for comparisons and tests.
  static constexpr uint32_t kWholeBufferFragmentBytes = BufferDelivery::kBufferSize;

  // fragmentBytes: what the server is asked to hand over at a time; the reader puts whatever
  // it gets together into the same buffers, in the same order, whatever the size.
  explicit PulseAudioInput(BufferDelivery::Sink sink, QObject* parent = nullptr,
                           uint32_t fragmentBytes = kFragmentBytes);
  ~PulseAudioInput() override;

  // Returns at once; connecting happens on the reader thread. True when capture is running
  // or being attempted.
  bool Start() override;
  // Ends the reader thread without waiting on the server; idempotent. No buffer is
  // delivered after it returns.
  void Stop() override;

  bool IsRunning() const { return reader_ != nullptr; }
  const BufferDelivery& Delivery() const { return delivery_; }

 private:
  class Reader;

  BufferDelivery delivery_;
  uint32_t fragmentBytes_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace kolibri
