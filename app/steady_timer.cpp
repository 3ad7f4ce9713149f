#include "app/steady_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cstdio>

namespace kolibri {

SteadyTimer::SteadyTimer(std::function<void()> fired, QObject* parent)
    : QObject(parent), fired_(std::move(fired)) {
  fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("kolibri: timerfd_create");
    return;
  }
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Expired(); });
}

SteadyTimer::~SteadyTimer() {
  delete notifier_;
  if (fd_ >= 0) close(fd_);
}

void SteadyTimer::StartAtUs(int64_t steadyUs) {
  if (fd_ < 0) return;
  // A zero it_value would disarm: the earliest time there is stands for "at once".
  if (steadyUs <= 0) steadyUs = 1;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(steadyUs / 1'000'000);
  when.it_value.tv_nsec = static_cast<long>(steadyUs % 1'000'000) * 1000;
  timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void SteadyTimer::Stop() {
  if (fd_ < 0) return;
  const itimerspec off{};
  timerfd_settime(fd_, 0, &off, nullptr);
}

void SteadyTimer::Expired() {
  uint64_t expirations;
  // Nothing to read: the timer was armed anew or stopped after it had expired.
  if (read(fd_, &expirations, sizeof expirations) != sizeof expirations) return;
  fired_();
}

TrackerStepTimer::TrackerStepTimer(std::function<void()> step)
    : step_(std::move(step)), timer_([this] {
        firedDueMs_ = dueMs_;
        step_();
      }) {}

void TrackerStepTimer::StartAt(int64_t dueMs) {
  dueMs_ = dueMs;
  timer_.StartAtUs(dueMs * 1000);
}

void TrackerStepTimer::Stop() {
  timer_.Stop();
}

}  // namespace kolibri
