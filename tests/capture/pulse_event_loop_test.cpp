// The capture thread's event loop on its own, with pipes and timers instead of a sound server
// (the capture tests run it against real servers): what runs when, events freed from inside
// callbacks, timers in both of the library's clocks, a wake-up from another thread, and input
// held back for a while.

#include "capture/pulse_event_loop.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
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

// Input held back: what the server sends waits, everything else is heard at once. Each case
// holds for a minute, so anything served during the test is served despite the hold.
TEST(PulseEventLoop, HeldInputWaitsWhileWakeOutputAndHangUpsAreHeardAtOnce) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* what;
    pa_io_event_flags_t watch;
    // Makes the pipe ready in the case's way; true when the wake-up descriptor is the one.
    std::function<bool(Pipe&, PulseEventLoop&)> ready;
    bool servedDuringHold;
  };
  const Case cases[] = {
      {"data to read waits", PA_IO_EVENT_INPUT,
       [](Pipe& p, PulseEventLoop&) {
         p.Put();
         return false;
       },
       false},
      {"room to write is heard", PA_IO_EVENT_OUTPUT, [](Pipe&, PulseEventLoop&) { return false; },
       true},
      {"a hang-up is heard", PA_IO_EVENT_INPUT,
       [](Pipe& p, PulseEventLoop&) {
         close(p.fds[1]);
         p.fds[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);  // for the Pipe's own close
         return false;
       },
       true},
      {"a wake-up is heard", PA_IO_EVENT_INPUT,
       [](Pipe&, PulseEventLoop& loop) {
         std::thread([&loop] { loop.Wake(); }).join();
         return true;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PulseEventLoop loop;
    pa_mainloop_api* api = loop.Api();
    Pipe p;
    int served = 0;
    pa_io_event* io = api->io_new(
        api, c.watch == PA_IO_EVENT_OUTPUT ? p.fds[1] : p.fds[0], c.watch,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* user) {
          ++*static_cast<int*>(user);
        },
        &served);
    // The poll set is in place before the hold, as it is while sound streams in.
    ASSERT_TRUE(loop.Iterate(kNoWait));
    served = 0;
    const auto holdEnd = Clock::now() + std::chrono::minutes(1);
    loop.HoldInput(holdEnd);
    const bool byWake = c.ready(p, loop);
    const auto before = Clock::now();
    // Without a limit of its own the round waits for what is heard; a round that waited for
    // the hold's end would take the minute.
    ASSERT_TRUE(loop.Iterate(c.servedDuringHold ? kNoLimit : kNoWait));
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(30));
    EXPECT_EQ(served > 0, c.servedDuringHold && !byWake);
    EXPECT_TRUE(loop.InputHeld());

    loop.ReleaseInput();
    ASSERT_TRUE(loop.Iterate(kNoWait));
    if (!c.servedDuringHold) {
      EXPECT_EQ(served, 1) << "served once the hold is released";
    }
    api->io_free(io);
  }
}

// A timer is not kept waiting by a hold, the hold ends by itself, and a timer due after its
// end fires as well.
TEST(PulseEventLoop, TimersFireThroughAHoldThatEndsByItself) {
  using Clock = std::chrono::steady_clock;
  PulseEventLoop loop;
  pa_mainloop_api* api = loop.Api();
  struct Seen {
    std::vector<std::string> what;
    std::vector<Clock::time_point> when;
    void Add(const char* w) {
      what.emplace_back(w);
      when.push_back(Clock::now());
    }
  } seen;
  Pipe p;
  pa_io_event* io = api->io_new(
      api, p.fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* user) {
        char c;
        if (read(fd, &c, 1) == 1) static_cast<Seen*>(user)->Add("input");
      },
      &seen);
  const auto fired = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
    static_cast<Seen*>(user)->Add("timer");
  };
  ASSERT_TRUE(loop.Iterate(kNoWait));

  // A minute's hold: the round without a limit ends with the timer, the input still waiting.
  loop.HoldInput(Clock::now() + std::chrono::minutes(1));
  p.Put();
  const struct timeval soon = In(milliseconds(20), true);
  pa_time_event* timer = api->time_new(api, &soon, fired, &seen);
  ASSERT_TRUE(loop.Iterate(kNoLimit));
  EXPECT_EQ(seen.what, std::vector<std::string>{"timer"});
  EXPECT_TRUE(loop.InputHeld());

  // Replaced by a short one, with the timer set again for after its end.
  const auto start = Clock::now();
  const auto holdEnd = start + milliseconds(50);
  loop.HoldInput(holdEnd);
  const struct timeval later = In(milliseconds(100), true);
  api->time_restart(timer, &later);
  while (seen.what.size() < 3 && Clock::now() - start < std::chrono::seconds(30)) {
    ASSERT_TRUE(loop.Iterate(kNoLimit));
  }
  ASSERT_EQ(seen.what, (std::vector<std::string>{"timer", "input", "timer"}));
  EXPECT_GE(seen.when[1], holdEnd) << "input waits for the hold's end";
  EXPECT_GE(seen.when[2], start + milliseconds(99));  // the timer in whole µs
  EXPECT_FALSE(loop.InputHeld());
  api->time_free(timer);
  api->io_free(io);
}

}  // namespace
