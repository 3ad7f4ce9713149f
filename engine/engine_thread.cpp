#include "engine/engine_thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace kolibri {

namespace {

timespec FromMs(int64_t ms) {
  return {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
}

// Reads an eventfd or timerfd without waiting; true when it had something.
bool Consume(int fd) {
  uint64_t count = 0;
  return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

void Signal(int fd) {
  const uint64_t one = 1;
  // A full counter still wakes the reader: nothing to do when the write fails.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

}  // namespace

bool BufferRing::Post(const uint8_t* data) {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  bool dropped = false;
  uint64_t tail = tail_.load(std::memory_order_acquire);
  while (head - tail >= kMaxWaiting) {
    // The oldest makes room; the consumer may be taking it at the same moment.
    if (tail_.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      dropped = true;
      tail = tail + 1;
    }
  }
  std::memcpy(slots_[head % kSlots].data(), data, kBufferSize);
  head_.store(head + 1, std::memory_order_release);
  return !dropped;
}

bool BufferRing::Take(uint8_t* data) {
  uint64_t tail = tail_.load(std::memory_order_acquire);
  for (;;) {
    if (tail == head_.load(std::memory_order_acquire)) return false;
    std::memcpy(data, slots_[tail % kSlots].data(), kBufferSize);
    // Still the oldest after the copy: the producer did not drop it, so it did not write there.
    if (tail_.compare_exchange_strong(tail, tail + 1, std::memory_order_acq_rel)) return true;
  }
}

CommandQueue::CommandQueue() {
  for (size_t i = 0; i < kSize; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
}

bool CommandQueue::Push(EngineCommand command) {
  uint64_t position = enqueue_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[position % kSize];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (sequence == position) {
      if (enqueue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        cell.command = std::move(command);
        cell.sequence.store(position + 1, std::memory_order_release);
        return true;
      }
    } else if (sequence < position) {
      return false;  // full
    } else {
      position = enqueue_.load(std::memory_order_relaxed);
    }
  }
}

bool CommandQueue::Pop(EngineCommand& command) {
  uint64_t position = dequeue_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[position % kSize];
    const uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    if (sequence == position + 1) {
      if (dequeue_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        command = std::move(cell.command);
        cell.sequence.store(position + kSize, std::memory_order_release);
        return true;
      }
    } else if (sequence < position + 1) {
      return false;  // empty
    } else {
      position = dequeue_.load(std::memory_order_relaxed);
    }
  }
}

int64_t SteadyClock::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

EngineThread::FdTimer::FdTimer()
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

EngineThread::FdTimer::~FdTimer() {
  if (fd_ >= 0) ::close(fd_);
}

void EngineThread::FdTimer::Arm() {
  itimerspec spec{};
  if (enabled_) {
    spec.it_value = FromMs(interval_);
    spec.it_interval = FromMs(interval_);
  }
  // Setting the time also forgets expirations not yet read: a fresh period.
  ::timerfd_settime(fd_, 0, &spec, nullptr);
}

void EngineThread::FdTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Arm();
}

void EngineThread::FdTimer::SetInterval(uint32_t ms) {
  interval_ = ms == 0 ? 1 : ms;
  // As a running Qt timer does: a new interval starts a fresh period.
  if (enabled_) Arm();
}

int64_t EngineThread::FdTimer::RemainingMs() const {
  itimerspec spec{};
  if (!enabled_ || ::timerfd_gettime(fd_, &spec) != 0) return -1;
  return spec.it_value.tv_sec * 1000 + spec.it_value.tv_nsec / 1'000'000;
}

bool EngineThread::FdTimer::Expired() {
  return Consume(fd_) && enabled_;
}

EngineThread::FdStepTimer::FdStepTimer()
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

EngineThread::FdStepTimer::~FdStepTimer() {
  if (fd_ >= 0) ::close(fd_);
}

void EngineThread::FdStepTimer::StartAt(int64_t dueMs) {
  // Armed again at every buffer in tracker mode: the system is asked only when the time moved.
  if (armed_ && dueMs == due_) return;
  armed_ = true;
  due_ = dueMs;
  itimerspec spec{};
  // A time already past fires at once; zero would disarm.
  spec.it_value = FromMs(dueMs > 0 ? dueMs : 1);
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EngineThread::FdStepTimer::Stop() {
  if (!armed_) return;
  armed_ = false;
  itimerspec spec{};
  ::timerfd_settime(fd_, 0, &spec, nullptr);
}

bool EngineThread::FdStepTimer::Expired() {
  if (!Consume(fd_) || !armed_) return false;
  armed_ = false;
  firedDue_ = due_;
  return true;
}

EngineThread::FdAlarm::FdAlarm(std::function<void()> fired)
    : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)), fired_(std::move(fired)) {}

EngineThread::FdAlarm::~FdAlarm() {
  if (fd_ >= 0) ::close(fd_);
}

void EngineThread::FdAlarm::StartAtUs(int64_t steadyUs) {
  // A zero time would disarm: the earliest time there is stands for "at once".
  if (steadyUs <= 0) steadyUs = 1;
  itimerspec spec{};
  spec.it_value = {static_cast<time_t>(steadyUs / 1'000'000),
                   static_cast<long>(steadyUs % 1'000'000) * 1000};
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EngineThread::FdAlarm::Stop() {
  const itimerspec off{};
  ::timerfd_settime(fd_, 0, &off, nullptr);
}

void EngineThread::FdAlarm::Expired() {
  // Nothing to read: armed anew or stopped after it had expired.
  if (Consume(fd_)) fired_();
}

EngineThread::EngineThread(const PanelSetting& panel, Port& port, AudioInput& audio)
    : core_(panel, clock_, syncTimer_, stepTimer_, port, audio),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      changed_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (epoll_ < 0 || wake_ < 0 || changed_ < 0 || syncTimer_.Descriptor() < 0 ||
      stepTimer_.Descriptor() < 0) {
    if (epoll_ >= 0) ::close(epoll_);
    epoll_ = -1;
    return;
  }
  for (int fd : {wake_, syncTimer_.Descriptor(), stepTimer_.Descriptor()}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }
}

EngineThread::~EngineThread() {
  Stop();
  for (int fd : {epoll_, wake_, changed_}) {
    if (fd >= 0) ::close(fd);
  }
}

AlarmTimer* EngineThread::AddAlarm(std::function<void()> fired) {
  if (!Valid() || Running()) return nullptr;
  auto alarm = std::make_unique<FdAlarm>(std::move(fired));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = alarm->Descriptor();
  if (alarm->Descriptor() < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, alarm->Descriptor(), &event) != 0) {
    return nullptr;
  }
  alarms_.push_back(std::move(alarm));
  return alarms_.back().get();
}

void EngineThread::Start() {
  if (!Valid() || Running()) return;
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
}

void EngineThread::Stop() {
  if (!Running()) return;
  stop_.store(true);
  Signal(wake_);
  thread_.join();
}

void EngineThread::Post(const uint8_t* data) {
  buffers_.Post(data);
  Wake();
}

bool EngineThread::Submit(EngineCommand command) {
  if (!commands_.Push(std::move(command))) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  Wake();
  return true;
}

void EngineThread::Wake() {
  // One wake-up at a time: the engine takes everything that waits once it is awake.
  if (!wakePending_.exchange(true, std::memory_order_acq_rel)) Signal(wake_);
}

void EngineThread::Seen() {
  Consume(changed_);
  changePending_.store(false, std::memory_order_release);
}

void EngineThread::Changed() {
  core_.Publish();
  if (!changePending_.exchange(true, std::memory_order_acq_rel)) Signal(changed_);
}

void EngineThread::DrainCommands() {
  EngineCommand command;
  bool any = false;
  while (commands_.Pop(command)) {
    core_.Apply(command);
    any = true;
  }
  if (any) Changed();
}

void EngineThread::Run() {
  std::array<epoll_event, 8> ready{};
  while (!stop_.load(std::memory_order_acquire)) {
    const int count = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), -1);
    bool tick = false, step = false, alarm = false;
    for (int i = 0; i < count; ++i) {
      const int fd = ready[static_cast<size_t>(i)].data.fd;
      if (fd == wake_) {
        // Emptied before the flag drops: a wake-up after this is never lost.
        Consume(wake_);
        wakePending_.store(false, std::memory_order_release);
      } else if (fd == syncTimer_.Descriptor()) {
        tick = true;
      } else if (fd == stepTimer_.Descriptor()) {
        step = true;
      } else {
        alarm = true;
      }
    }
    if (stop_.load(std::memory_order_acquire)) break;
    DrainCommands();
    // A command may have stopped or re-armed a timer: each checks its own state.
    if (tick && syncTimer_.Expired()) {
      core_.Tick();
      Changed();
      DrainCommands();
    }
    if (step && stepTimer_.Expired()) {
      core_.Step();
      Changed();
      DrainCommands();
    }
    if (alarm) {
      // Each looks at its own descriptor; what a handler submitted is applied right after it.
      for (const std::unique_ptr<FdAlarm>& each : alarms_) {
        each->Expired();
        DrainCommands();
      }
    }
    while (buffers_.Take(buffer_.data())) {
      core_.Buffer(buffer_.data(), BufferRing::kBufferSize);
      Changed();
      DrainCommands();
    }
  }
}

}  // namespace kolibri
