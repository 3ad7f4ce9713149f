// The capture thread's event loop on its own, with pipes and timers instead of a sound server
// (the capture tests run it against real servers): what runs when, events freed from inside
// callbacks, timers in both of the library's clocks, and a wake-up from another thread.

#include "app/pulse_event_loop.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

using kolibri::PulseEventLoop;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr microseconds kNoWait{0};
constexpr microseconds kNoLimit{-1};

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void Put() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
  void Take() {
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
  }
};

// What the callbacks saw, in order.
struct Log {
  std::vector<std::string> lines;
  void Add(std::string line) { lines.push_back(std::move(line)); }
};

// A timer time as the library gives it: wall clock, or its monotonic clock with the mark.
struct timeval In(milliseconds from_now, bool monotonic) {
  timespec now{};
  clock_gettime(monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME, &now);
  const int64_t usec = now.tv_sec * 1'000'000LL + now.tv_nsec / 1000 +
                       std::chrono::duration_cast<microseconds>(from_now).count();
  struct timeval tv {
    static_cast<time_t>(usec / 1'000'000), static_cast<suseconds_t>(usec % 1'000'000)
  };
  if (monotonic) tv.tv_usec |= suseconds_t{1} << 30;
  return tv;
}

TEST(PulseEventLoop, FileEventsFireWhenReadyAndOnlyWhileEnabled) {
  PulseEventLoop loop;
  pa_mainloop_api* api = loop.Api();
  Pipe p;
  Log log;
  pa_io_event* io = api->io_new(
      api, p.fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t flags, void* user) {
        static_cast<Log*>(user)->Add(flags & PA_IO_EVENT_INPUT ? "input" : "other");
      },
      &log);

  ASSERT_TRUE(loop.Iterate(kNoWait));
  EXPECT_TRUE(log.lines.empty()) << "nothing to read yet";

  p.Put();
  ASSERT_TRUE(loop.Iterate(kNoLimit));
  EXPECT_EQ(log.lines, std::vector<std::string>{"input"});

  api->io_enable(io, PA_IO_EVENT_NULL);
  ASSERT_TRUE(loop.Iterate(kNoWait));
  EXPECT_EQ(log.lines.size(), 1u) << "disabled, though still readable";

  api->io_enable(io, PA_IO_EVENT_INPUT);
  ASSERT_TRUE(loop.Iterate(kNoWait));
  EXPECT_EQ(log.lines.size(), 2u);
  p.Take();

  // The set of descriptors waited on is kept from round to round: events that come and go
  // between rounds and inside a callback must still be heard, and a freed one no more.
  Pipe q;
  struct Second {
    Log* log;
    pa_io_event* first;
  } second{&log, io};
  pa_io_event* other = api->io_new(
      api, q.fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event*, int, pa_io_event_flags_t, void* user) {
        auto* s = static_cast<Second*>(user);
        s->log->Add("second");
        if (s->first != nullptr) a->io_free(std::exchange(s->first, nullptr));
      },
      &second);
  p.Put();
  q.Put();
  ASSERT_TRUE(loop.Iterate(kNoLimit));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"input", "input", "input", "second"}));
  q.Take();
  q.Put();
  ASSERT_TRUE(loop.Iterate(kNoLimit));
  EXPECT_EQ(log.lines.size(), 5u) << "freed inside the other's callback: heard no more";
  EXPECT_EQ(log.lines.back(), "second");
  api->io_free(other);
}

TEST(PulseEventLoop, DeferredEventsRunEachRoundWithoutWaitingUntilDisabled) {
  PulseEventLoop loop;
  pa_mainloop_api* api = loop.Api();
  int runs = 0;
  pa_defer_event* deferred = api->defer_new(
      api, [](pa_mainloop_api*, pa_defer_event*, void* user) { ++*static_cast<int*>(user); },
      &runs);

  // Enabled from the start, and a round with one enabled never waits, however long it may.
  ASSERT_TRUE(loop.Iterate(kNoLimit));
  ASSERT_TRUE(loop.Iterate(kNoLimit));
  EXPECT_EQ(runs, 2);

  api->defer_enable(deferred, 0);
  ASSERT_TRUE(loop.Iterate(kNoWait));
  EXPECT_EQ(runs, 2);
  api->defer_enable(deferred, 1);
  api->defer_enable(deferred, 1);  // twice is once
  ASSERT_TRUE(loop.Iterate(kNoWait));
  EXPECT_EQ(runs, 3);
  api->defer_free(deferred);
  ASSERT_TRUE(loop.Iterate(kNoWait));  // must wait for nothing now: nothing is enabled
  EXPECT_EQ(runs, 3);
}

TEST(PulseEventLoop, TimersFireOnceOnEitherClockAndCanBeMovedOrStopped) {
  for (const bool monotonic : {false, true}) {
    SCOPED_TRACE(monotonic ? "monotonic clock" : "wall clock");
    PulseEventLoop loop;
    pa_mainloop_api* api = loop.Api();
    struct Fired {
      int count = 0;
      struct timeval seen {};
    } fired;
    const struct timeval far = In(std::chrono::hours(1), monotonic);
    pa_time_event* timer = api->time_new(
        api, &far,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval* tv, void* user) {
          auto* f = static_cast<Fired*>(user);
          ++f->count;
          f->seen = *tv;
        },
        &fired);
    ASSERT_TRUE(loop.Iterate(kNoWait));
    EXPECT_EQ(fired.count, 0) << "an hour early";

    // Moved to 20 ms ahead: a round without a limit of its own waits for it.
    const struct timeval soon = In(milliseconds(20), monotonic);
    api->time_restart(timer, &soon);
    ASSERT_TRUE(loop.Iterate(kNoLimit));
    EXPECT_EQ(fired.count, 1);
    EXPECT_EQ(fired.seen.tv_sec, soon.tv_sec);
    EXPECT_EQ(fired.seen.tv_usec, soon.tv_usec) << "handed back as given";
    ASSERT_TRUE(loop.Iterate(kNoWait));
    EXPECT_EQ(fired.count, 1) << "fires once per setting";

    const struct timeval past = In(milliseconds(-5), monotonic);
    api->time_restart(timer, &past);
    api->time_restart(timer, nullptr);
    ASSERT_TRUE(loop.Iterate(kNoWait));
    EXPECT_EQ(fired.count, 1) << "stopped";
    api->time_restart(timer, &past);
    ASSERT_TRUE(loop.Iterate(kNoWait));
    EXPECT_EQ(fired.count, 2);
    api->time_free(timer);
  }
}

TEST(PulseEventLoop, EventsFreedInsideCallbacksAreDestroyedOnceAfterTheRound) {
  struct State {
    pa_mainloop_api* api;
    pa_io_event* first = nullptr;
    pa_io_event* second = nullptr;
    Log log;
  };
  PulseEventLoop loop;
  State state{loop.Api(), nullptr, nullptr, {}};
  pa_mainloop_api* api = loop.Api();
  Pipe p;
  p.Put();
  // Both watch the same readable pipe; the first frees itself and the second.
  state.first = api->io_new(
      api, p.fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api* a, pa_io_event* self, int, pa_io_event_flags_t, void* user) {
        auto* s = static_cast<State*>(user);
        s->log.Add("first");
        a->io_free(self);
        a->io_free(s->second);
      },
      &state);
  state.second = api->io_new(
      api, p.fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user) {
        static_cast<State*>(user)->log.Add("second");
      },
      &state);
  const auto destroyed = [](pa_mainloop_api*, pa_io_event* e, void* user) {
    auto* s = static_cast<State*>(user);
    s->log.Add(e == s->first ? "destroy first" : "destroy second");
  };
  api->io_set_destroy(state.first, destroyed);
  api->io_set_destroy(state.second, destroyed);

  ASSERT_TRUE(loop.Iterate(kNoWait));
  EXPECT_EQ(state.log.lines,
            (std::vector<std::string>{"first", "destroy first", "destroy second"}));
  EXPECT_EQ(loop.LiveEvents(), 0u);
  ASSERT_TRUE(loop.Iterate(kNoWait));
  EXPECT_EQ(state.log.lines.size(), 3u);
}

TEST(PulseEventLoop, ClosingDestroysWhatIsLeftAndWakeEndsAWaitFromAnotherThread) {
  int destroyed = 0;
  {
    PulseEventLoop loop;
    pa_mainloop_api* api = loop.Api();
    Pipe p;
    pa_io_event* io = api->io_new(
        api, p.fds[0], PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void*) {}, &destroyed);
    api->io_set_destroy(
        io, [](pa_mainloop_api*, pa_io_event*, void* user) { ++*static_cast<int*>(user); });
    api->io_free(io);
    ASSERT_TRUE(loop.Iterate(kNoWait));
    EXPECT_EQ(destroyed, 1) << "freed, then destroyed after the round";

    pa_defer_event* deferred = api->defer_new(
        api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, &destroyed);
    api->defer_enable(deferred, 0);
    api->defer_set_destroy(deferred, [](pa_mainloop_api*, pa_defer_event*, void* user) {
      ++*static_cast<int*>(user);
    });

    // Nothing is due and nothing is readable: only the wake-up ends this round.
    std::thread waker([&loop] {
      std::this_thread::sleep_for(milliseconds(50));
      loop.Wake();
    });
    EXPECT_TRUE(loop.Iterate(kNoLimit));
    waker.join();
    EXPECT_EQ(destroyed, 1);
  }
  EXPECT_EQ(destroyed, 2) << "the deferred event left at the end";
}

}  // namespace
