#pragma once
// One-shot timers on absolute times of the steady clock (CLOCK_MONOTONIC, the clock of
// SteadyClock and of the Link session's conversions), firing on the GUI thread. A timer armed
// for an absolute time does not drift with the event loop's wake-ups, and a time already past
// fires at once.

#include <QObject>
#include <cstdint>
#include <functional>

#include "core/interfaces.h"

class QSocketNotifier;

namespace kolibri {

class SteadyTimer : public QObject, public AlarmTimer {
 public:
  // `fired` runs on the thread that made the timer, once per arming that expired.
  explicit SteadyTimer(std::function<void()> fired, QObject* parent = nullptr);
  ~SteadyTimer() override;
  SteadyTimer(const SteadyTimer&) = delete;
  SteadyTimer& operator=(const SteadyTimer&) = delete;

  // False when the system gave no timer; it then never fires.
  bool Valid() const { return fd_ >= 0; }
  // Arms the timer for steadyUs (microseconds of the steady clock), replacing any earlier
  // arming; an expiry not yet handled is forgotten.
  void StartAtUs(int64_t steadyUs) override;
  void Stop() override;

 private:
  void Expired();

  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void()> fired_;
};

// The light organ's step timer (tracker mode) on a SteadyTimer: `step` runs at each due time.
class TrackerStepTimer : public StepTimer {
 public:
  explicit TrackerStepTimer(std::function<void()> step);

  void StartAt(int64_t dueMs) override;
  void Stop() override;
  // While a step runs: the due time it was armed for (it fires a little after that).
  int64_t DueMs() const { return firedDueMs_; }

 private:
  std::function<void()> step_;
  int64_t dueMs_ = 0;
  int64_t firedDueMs_ = 0;
  SteadyTimer timer_;
};

}  // namespace kolibri
