#pragma once
// The engine on a thread of its own: the light organ's core (core/engine_core.h) with its tempo
// clock and step timer on steady time (timerfd), fed buffers from the capture and commands from
// any thread. One epoll loop waits for all of them and handles one thing at a time: commands
// first, then a tick or a step that is due, then the buffers, each followed by the commands that
// came meanwhile. Readers (the windows, the remote) copy the snapshot and take the events; a
// descriptor tells them when there is something new. Light outputs and tempo sharing are
// observers of the core and run on this thread. No toolkit.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_core.h"

namespace kolibri {

// 512-byte buffers from one producer (the capture) to the engine, without the producer
// allocating, locking or waiting. At most kMaxWaiting wait; when the engine falls behind the
// oldest makes room for the newest, so that the lights go on from the newest sound.
class BufferRing {
 public:
  static constexpr int kBufferSize = 512;
  static constexpr uint64_t kMaxWaiting = 4;

  // Producer. Returns false when a waiting buffer was dropped to make room.
  bool Post(const uint8_t* data);
  // Consumer: copies the oldest waiting buffer out; false when none waits.
  bool Take(uint8_t* data);
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  // Twice as many slots as can wait: the producer never writes the slot the consumer copies
  // unless that one was dropped meanwhile, which the consumer then sees and discards.
  static constexpr uint64_t kSlots = 2 * kMaxWaiting;
  std::array<std::array<uint8_t, kBufferSize>, kSlots> slots_{};
  std::atomic<uint64_t> head_{0};  // next to write; only the producer moves it
  std::atomic<uint64_t> tail_{0};  // oldest waiting; moved by the consumer, or the producer drops
  std::atomic<uint64_t> dropped_{0};
};

// Commands from any number of threads to the engine, bounded, without locks (a sequence number
// per cell). A full queue refuses.
class CommandQueue {
 public:
  static constexpr size_t kSize = 256;
  bool Push(EngineCommand command);
  bool Pop(EngineCommand& command);

 private:
  struct Cell {
    std::atomic<uint64_t> sequence;
    EngineCommand command;
  };
  std::array<Cell, kSize> cells_;
  std::atomic<uint64_t> enqueue_{0};
  std::atomic<uint64_t> dequeue_{0};

 public:
  CommandQueue();
};

// The clock of the engine: milliseconds of the steady clock (CLOCK_MONOTONIC).
class SteadyClock : public Clock {
 public:
  int64_t NowMs() const override;
};

class EngineThread {
 public:
  EngineThread(const PanelSetting& panel, Port& port, AudioInput& audio);
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

  // Until Start, and after Stop, the core belongs to the caller's thread (start-up: observers,
  // FormCreate, start values); in between only to the engine thread.
  EngineCore& Core() { return core_; }
  bool Valid() const { return epoll_ >= 0; }
  void Start();
  // Waits for the thread to end; what is queued stays unhandled.
  void Stop();
  bool Running() const { return thread_.joinable(); }

  // Capture thread.
  void Post(const uint8_t* data);
  // Any thread. False when the queue is full (the command is lost; counted).
  bool Submit(EngineCommand command);

  // A timer for a client (Link's follow mode: the session's beats) whose `fired` runs on the
  // engine thread, between buffers and ticks, followed by the commands it submitted. Added
  // before Start; armed and stopped from any thread. Null when the system gives no timer.
  AlarmTimer* AddAlarm(std::function<void()> fired);

  // Readable when the snapshot or the events changed since the reader last called Seen().
  int ChangeDescriptor() const { return changed_; }
  void Seen();

  uint64_t DroppedBuffers() const { return buffers_.Dropped(); }
  uint64_t RefusedCommands() const { return refused_.load(std::memory_order_relaxed); }
  // On the engine thread: the tracker step's due time while it runs.
  int64_t StepDueMs() const { return stepTimer_.FiredDueMs(); }

 private:
  class FdTimer : public Timer {
   public:
    FdTimer();
    ~FdTimer() override;
    void SetEnabled(bool enabled) override;
    bool Enabled() const override { return enabled_; }
    void SetInterval(uint32_t ms) override;
    uint32_t Interval() const override { return interval_; }
    int64_t RemainingMs() const override;
    int Descriptor() const { return fd_; }
    // True when a tick is due now (reads the expirations).
    bool Expired();

   private:
    void Arm();
    int fd_ = -1;
    bool enabled_ = false;
    uint32_t interval_ = 1000;
  };
  class FdStepTimer : public StepTimer {
   public:
    FdStepTimer();
    ~FdStepTimer() override;
    void StartAt(int64_t dueMs) override;
    void Stop() override;
    int Descriptor() const { return fd_; }
    bool Expired();
    int64_t FiredDueMs() const { return firedDue_; }

   private:
    int fd_ = -1;
    bool armed_ = false;
    int64_t due_ = 0;
    int64_t firedDue_ = 0;
  };

  class FdAlarm : public AlarmTimer {
   public:
    explicit FdAlarm(std::function<void()> fired);
    ~FdAlarm() override;
    void StartAtUs(int64_t steadyUs) override;
    void Stop() override;
    int Descriptor() const { return fd_; }
    // Runs the handler when the armed time came (reads the expirations).
    void Expired();

   private:
    int fd_ = -1;
    std::function<void()> fired_;
  };

  void Run();
  void Wake();
  void DrainCommands();
  void Changed();

  SteadyClock clock_;
  FdTimer syncTimer_;
  FdStepTimer stepTimer_;
  EngineCore core_;
  BufferRing buffers_;
  CommandQueue commands_;
  std::atomic<uint64_t> refused_{0};
  int epoll_ = -1;
  int wake_ = -1;     // eventfd: buffers or commands wait
  int changed_ = -1;  // eventfd: readers have something new
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> changePending_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::unique_ptr<FdAlarm>> alarms_;
  std::array<uint8_t, BufferRing::kBufferSize> buffer_{};
};

}  // namespace kolibri
