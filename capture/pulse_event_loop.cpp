#include "capture/pulse_event_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <utility>

namespace kolibri {

struct PulseEventLoop::Io {
  PulseEventLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct PulseEventLoop::Timer {
  PulseEventLoop* loop;
  bool enabled;
  struct timeval when;  // as given, handed back to the callback
  Clock::time_point deadline;
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct PulseEventLoop::Deferred {
  PulseEventLoop* loop;
  bool enabled = true;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

namespace {

template <typename Event, typename Handle>
Event* Cast(Handle* handle) {
  return reinterpret_cast<Event*>(handle);
}

short PollEvents(pa_io_event_flags_t flags) {
  return static_cast<short>(
      ((flags & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((flags & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
      ((flags & PA_IO_EVENT_HANGUP) ? POLLHUP : 0) | ((flags & PA_IO_EVENT_ERROR) ? POLLERR : 0));
}

pa_io_event_flags_t IoFlags(short revents) {
  return static_cast<pa_io_event_flags_t>(
      ((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
      ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
      ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0) |
      ((revents & (POLLERR | POLLNVAL)) ? PA_IO_EVENT_ERROR : 0));
}

// Takes the freed events out of the list, then calls their destroy callbacks: one of those
// that frees another event only marks it for the next sweep.
template <typename Event, typename Handle>
void SweepList(std::vector<std::unique_ptr<Event>>& events, pa_mainloop_api* api) {
  std::vector<std::unique_ptr<Event>> gone;
  for (auto it = events.begin(); it != events.end();) {
    if ((*it)->dead) {
      gone.push_back(std::move(*it));
      it = events.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& e : gone) {
    if (e->destroy != nullptr) e->destroy(api, reinterpret_cast<Handle*>(e.get()), e->userdata);
  }
}

}  // namespace

PulseEventLoop::PulseEventLoop() {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::runtime_error("no wake-up descriptor for the capture thread");
  api_.userdata = this;
  api_.io_new = &IoNew;
  api_.io_enable = &IoEnable;
  api_.io_free = &IoFree;
  api_.io_set_destroy = &IoSetDestroy;
  api_.time_new = &TimeNew;
  api_.time_restart = &TimeRestart;
  api_.time_free = &TimeFree;
  api_.time_set_destroy = &TimeSetDestroy;
  api_.defer_new = &DeferNew;
  api_.defer_enable = &DeferEnable;
  api_.defer_free = &DeferFree;
  api_.defer_set_destroy = &DeferSetDestroy;
  api_.quit = &Quit;
}

PulseEventLoop::~PulseEventLoop() {
  // A destroy callback may free further events: mark, then sweep until nothing is left.
  while (!ios_.empty() || !timers_.empty() || !deferred_.empty()) {
    for (auto& io : ios_) io->dead = true;
    for (auto& timer : timers_) timer->dead = true;
    for (auto& deferred : deferred_) deferred->dead = true;
    freedSome_ = true;
    Sweep();
  }
  ::close(wakeFd_);
}

size_t PulseEventLoop::LiveEvents() const {
  const auto live = [](const auto& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return !e->dead; });
  };
  return static_cast<size_t>(live(ios_) + live(timers_) + live(deferred_));
}

void PulseEventLoop::Wake() {
  const uint64_t one = 1;
  // Fails only when the counter is about to overflow, and then a wake-up is pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

bool PulseEventLoop::Iterate(std::chrono::microseconds timeout) {
  if (enabledDeferred_ > 0) {
    RunDeferred();
  } else {
    Poll(timeout);
  }
  Sweep();
  return !std::exchange(failed_, false);
}

void PulseEventLoop::RunDeferred() {
  // Events added while these run wait for the next round.
  const size_t count = deferred_.size();
  for (size_t i = 0; i < count; ++i) {
    Deferred& d = *deferred_[i];
    if (!d.dead && d.enabled) d.callback(&api_, reinterpret_cast<pa_defer_event*>(&d), d.userdata);
  }
}

void PulseEventLoop::HoldInput(Clock::time_point until) {
  held_ = true;
  heldUntil_ = until;
}

void PulseEventLoop::ReleaseInput() {
  held_ = false;
}

void PulseEventLoop::UpdatePollSet() {
  // The poll set is rebuilt only when a file event came, went or changed what it waits for;
  // kept between rounds, so that a round does not allocate.
  if (pollSetStale_) {
    pollSetStale_ = false;
    fds_.clear();
    owners_.clear();
    fds_.push_back({wakeFd_, POLLIN, 0});
    for (const auto& io : ios_) {
      if (io->dead || io->events == PA_IO_EVENT_NULL) continue;
      fds_.push_back({io->fd, PollEvents(io->events), 0});
      owners_.push_back(io.get());
    }
    inputMasked_ = false;
  }
  if (inputMasked_ == held_) return;
  inputMasked_ = held_;
  // Hang-ups and errors are reported whatever is asked for: a server that goes away during a
  // hold is noticed at once.
  for (size_t i = 0; i < owners_.size(); ++i) {
    const short events = PollEvents(owners_[i]->events);
    fds_[i + 1].events = held_ ? static_cast<short>(events & ~POLLIN) : events;
  }
}

void PulseEventLoop::Poll(std::chrono::microseconds timeout) {
  // The clock is read only when something waits for a time: while sound streams in, the
  // library keeps no timer running and a round is one ppoll and the callbacks, and the hold,
  // when there is one, needs one reading.
  bool timed = false;
  for (const auto& t : timers_) timed = timed || (!t->dead && t->enabled);
  const bool limited = timeout.count() >= 0;
  Clock::time_point now{};
  Clock::time_point until = Clock::time_point::max();
  if (timed || limited || held_) {
    now = Clock::now();
    if (held_ && now >= heldUntil_) held_ = false;
    if (held_) until = heldUntil_;
    if (limited) until = std::min(until, now + timeout);
    for (const auto& t : timers_) {
      if (!t->dead && t->enabled) until = std::min(until, t->deadline);
    }
  }
  UpdatePollSet();

  timespec wait{};
  timespec* waitFor = nullptr;
  if (until != Clock::time_point::max()) {
    const auto ns = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count());
    wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    waitFor = &wait;
  }
  const int ready = ::ppoll(fds_.data(), fds_.size(), waitFor, nullptr);
  if (ready < 0) {
    if (errno != EINTR) failed_ = true;
    return;
  }

  if (fds_[0].revents != 0) {
    uint64_t count;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
  }
  // A callback may change the set (add, free or re-flag events): the entries stay valid,
  // since freed events live on until the sweep after the round, and the set is rebuilt then.
  const size_t polled = owners_.size();
  for (size_t i = 0; i < polled && ready > 0; ++i) {
    Io& io = *owners_[i];
    const short revents = fds_[i + 1].revents;
    // An earlier callback in this round may have freed or disabled this one.
    if (revents == 0 || io.dead || io.events == PA_IO_EVENT_NULL) continue;
    io.callback(&api_, reinterpret_cast<pa_io_event*>(&io), io.fd, IoFlags(revents), io.userdata);
  }

  if (!timed) return;
  now = Clock::now();
  const size_t count = timers_.size();
  for (size_t i = 0; i < count; ++i) {
    Timer& t = *timers_[i];
    if (t.dead || !t.enabled || t.deadline > now) continue;
    // A timer fires once per setting; the callback may set it again.
    t.enabled = false;
    t.callback(&api_, reinterpret_cast<pa_time_event*>(&t), &t.when, t.userdata);
  }
}

void PulseEventLoop::Sweep() {
  if (!std::exchange(freedSome_, false)) return;
  pollSetStale_ = true;
  SweepList<Io, pa_io_event>(ios_, &api_);
  SweepList<Timer, pa_time_event>(timers_, &api_);
  SweepList<Deferred, pa_defer_event>(deferred_, &api_);
}

PulseEventLoop::Clock::time_point PulseEventLoop::Deadline(const struct timeval& when) {
  // The library marks times on its monotonic clock (CLOCK_MONOTONIC) with a high bit in
  // tv_usec, which a count of microseconds below one second never has; other times are
  // wall-clock times.
  constexpr suseconds_t kMonotonicMark = suseconds_t{1} << 30;
  const bool monotonic = (when.tv_usec & kMonotonicMark) != 0;
  const int64_t usec =
      static_cast<int64_t>(when.tv_sec) * 1'000'000 + (when.tv_usec & ~kMonotonicMark);
  timespec now{};
  clock_gettime(monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME, &now);
  const int64_t nowUsec = static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
  return Clock::now() + std::chrono::microseconds(usec - nowUsec);
}

pa_io_event* PulseEventLoop::IoNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                                   pa_io_event_cb_t callback, void* userdata) {
  auto* loop = static_cast<PulseEventLoop*>(api->userdata);
  loop->ios_.push_back(std::make_unique<Io>(Io{loop, fd, events, callback, userdata}));
  loop->pollSetStale_ = true;
  return reinterpret_cast<pa_io_event*>(loop->ios_.back().get());
}

void PulseEventLoop::IoEnable(pa_io_event* event, pa_io_event_flags_t events) {
  Io* io = Cast<Io>(event);
  if (io->events == events) return;
  io->events = events;
  io->loop->pollSetStale_ = true;
}

void PulseEventLoop::IoFree(pa_io_event* event) {
  Io* io = Cast<Io>(event);
  io->dead = true;
  io->loop->freedSome_ = true;
  io->loop->pollSetStale_ = true;
}

void PulseEventLoop::IoSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t callback) {
  Cast<Io>(event)->destroy = callback;
}

pa_time_event* PulseEventLoop::TimeNew(pa_mainloop_api* api, const struct timeval* when,
                                       pa_time_event_cb_t callback, void* userdata) {
  auto* loop = static_cast<PulseEventLoop*>(api->userdata);
  auto timer = std::make_unique<Timer>(Timer{loop, false, {}, {}, callback, userdata});
  auto* handle = reinterpret_cast<pa_time_event*>(timer.get());
  loop->timers_.push_back(std::move(timer));
  TimeRestart(handle, when);
  return handle;
}

void PulseEventLoop::TimeRestart(pa_time_event* event, const struct timeval* when) {
  Timer* timer = Cast<Timer>(event);
  timer->enabled = when != nullptr;
  if (when == nullptr) return;
  timer->when = *when;
  timer->deadline = Deadline(*when);
}

void PulseEventLoop::TimeFree(pa_time_event* event) {
  Timer* timer = Cast<Timer>(event);
  timer->dead = true;
  timer->loop->freedSome_ = true;
}

void PulseEventLoop::TimeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t callback) {
  Cast<Timer>(event)->destroy = callback;
}

pa_defer_event* PulseEventLoop::DeferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                         void* userdata) {
  auto* loop = static_cast<PulseEventLoop*>(api->userdata);
  loop->deferred_.push_back(std::make_unique<Deferred>(Deferred{loop, true, callback, userdata}));
  ++loop->enabledDeferred_;
  return reinterpret_cast<pa_defer_event*>(loop->deferred_.back().get());
}

void PulseEventLoop::DeferEnable(pa_defer_event* event, int enable) {
  Deferred* d = Cast<Deferred>(event);
  if (d->dead || d->enabled == (enable != 0)) return;
  d->enabled = enable != 0;
  d->loop->enabledDeferred_ += d->enabled ? 1 : -1;
}

void PulseEventLoop::DeferFree(pa_defer_event* event) {
  Deferred* d = Cast<Deferred>(event);
  if (d->dead) return;
  if (d->enabled) --d->loop->enabledDeferred_;
  d->enabled = false;
  d->dead = true;
  d->loop->freedSome_ = true;
}

void PulseEventLoop::DeferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t callback) {
  Cast<Deferred>(event)->destroy = callback;
}

void PulseEventLoop::Quit(pa_mainloop_api*, int) {
  // The capture thread decides itself when to stop; the library never asks for it.
}

}  // namespace kolibri
