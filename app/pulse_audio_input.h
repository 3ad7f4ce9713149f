#pragma once
// Live sound capture from the sound server's default source, handed to the GUI thread one
// 512-byte buffer at a time, in capture order.

#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "core/interfaces.h"

namespace kolibri {

// Hands 512-byte buffers from one producer thread to the thread that owns this object, in
// order, through queued calls of the event loop. Any source of buffers (the live capture,
// a decoded file played in real time) posts through one of these.
//
// Buffers are copied into a fixed ring of slots, so posting does not allocate a buffer. A
// sink may open a nested event loop (a modal message box); later buffers are then delivered
// from inside it, still in order.
class BufferDelivery : public QObject {
 public:
  static constexpr int kBufferSize = 512;
  // About 6 s of sound (128 KiB). Some sources deliver in blocks of a second or two; only an
  // owner thread that stalls longer than this loses buffers.
  static constexpr int kSlots = 256;
  using Sink = std::function<void(const uint8_t* data, int size)>;

  explicit BufferDelivery(Sink sink, QObject* parent = nullptr);
  ~BufferDelivery() override;

  // Owner thread. While closed, posts are refused and queued buffers are not delivered.
  void Open();
  // Discards what is queued; nothing is delivered after it returns. The producer must have
  // stopped posting first.
  void Close();
  bool IsOpen() const { return open_; }

  // Producer thread: copies kBufferSize bytes. False when the buffer was dropped (closed,
  // or the owner thread has fallen a whole ring behind; the latter is reported once).
  bool Post(const uint8_t* data);

  // Buffers dropped because the ring was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Drain();

  Sink sink_;
  bool open_ = false;
  std::atomic<bool> accepting_{false};
  std::array<std::array<uint8_t, kBufferSize>, kSlots> slots_{};
  std::atomic<uint64_t> written_{0};  // buffers posted; only the producer advances it
  std::atomic<uint64_t> read_{0};     // buffers taken; only the owner thread advances it
  std::atomic<bool> notifyPending_{false};
  std::atomic<uint64_t> dropped_{0};
  bool reportedDrop_ = false;
};

// Capture from the sound server (PulseAudio's API; PipeWire serves it as well): stereo,
// unsigned 8-bit, 11025 frames/s, 512-byte buffers, about two buffers of latency, stream
// and client named "Kolibri". A reader thread runs the connection; failures never reach the
// windows. While the server is missing or gone the reader tries again every 500 ms, so
// capture comes back by itself when the server does.
class PulseAudioInput : public QObject, public AudioInput {
 public:
  static constexpr uint32_t kFrameRate = 11025;
  static constexpr uint8_t kChannels = 2;
  static constexpr int kRetryMs = 500;
  // A connection that has not reached the recording state by then is given up and retried.
  static constexpr int kConnectTimeoutMs = 3000;

  explicit PulseAudioInput(BufferDelivery::Sink sink, QObject* parent = nullptr);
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
  std::unique_ptr<Reader> reader_;
};

}  // namespace kolibri
