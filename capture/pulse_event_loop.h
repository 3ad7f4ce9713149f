#pragma once
// The event loop that runs the capture thread's connection to the sound server: the main-loop
// interface PulseAudio's client library drives (file, timer and deferred events) over
// ppoll(2), for one thread.
//
// libpulse's own pa_mainloop writes to a wake-up pipe whenever the library schedules deferred
// work, even from inside the loop's own thread, and reads the pipe empty again: three extra
// system calls for every fragment of sound received, more than a third of the capture
// thread's cost. Here scheduling from inside the loop is a plain flag, and only Wake() (from
// another thread) writes to a file descriptor. A round while sound streams in is one ppoll
// and the callbacks: the poll set is kept until a file event changes, and the clock is read
// only when a timer or the caller's timeout waits.
//
// The owner may hold the input for a while (HoldInput): while a captured buffer cannot be
// complete yet, what the server sends waits in the descriptors and is read in one go when the
// hold ends, instead of waking the thread for every block the server hands over.

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <memory>
#include <vector>

namespace kolibri {

class PulseEventLoop {
 public:
  // Throws std::runtime_error when no wake-up descriptor can be had.
  PulseEventLoop();
  // Frees the events still registered, calling their destroy callbacks.
  ~PulseEventLoop();
  PulseEventLoop(const PulseEventLoop&) = delete;
  PulseEventLoop& operator=(const PulseEventLoop&) = delete;

  // What pa_context_new() takes. Valid as long as the loop.
  pa_mainloop_api* Api() { return &api_; }

  // One round on the owning thread. When deferred events are enabled they run, once each, and
  // the round ends. Otherwise it waits until a file event is ready, a timer is due, Wake() is
  // called or `timeout` has passed (negative: no limit of its own), then dispatches file
  // events and due timers. False when waiting failed for a reason other than a signal.
  bool Iterate(std::chrono::microseconds timeout);

  // Any thread: makes the current or next wait end at once.
  void Wake();

  // Owning thread: until `until`, the library's descriptors are not watched for input, so
  // data from the server waits in them. Wake(), output, hang-ups and errors are still heard
  // at once, and timers and deferred events run as usual. Ends by itself at `until`; a later
  // call replaces it, and ReleaseInput() ends it at once.
  void HoldInput(std::chrono::steady_clock::time_point until);
  void ReleaseInput();
  bool InputHeld() const { return held_; }

  // Events registered and not freed; for tests.
  size_t LiveEvents() const;

 private:
  struct Io;
  struct Timer;
  struct Deferred;
  using Clock = std::chrono::steady_clock;

  static pa_io_event* IoNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                            pa_io_event_cb_t callback, void* userdata);
  static void IoEnable(pa_io_event* event, pa_io_event_flags_t events);
  static void IoFree(pa_io_event* event);
  static void IoSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t callback);
  static pa_time_event* TimeNew(pa_mainloop_api* api, const struct timeval* when,
                                pa_time_event_cb_t callback, void* userdata);
  static void TimeRestart(pa_time_event* event, const struct timeval* when);
  static void TimeFree(pa_time_event* event);
  static void TimeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t callback);
  static pa_defer_event* DeferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                  void* userdata);
  static void DeferEnable(pa_defer_event* event, int enable);
  static void DeferFree(pa_defer_event* event);
  static void DeferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t callback);
  static void Quit(pa_mainloop_api* api, int retval);

  // When a timer given as a struct timeval is due, on the steady clock.
  static Clock::time_point Deadline(const struct timeval& when);
  void RunDeferred();
  void Poll(std::chrono::microseconds timeout);
  // Removes freed events, calling their destroy callbacks; never during a dispatch.
  void Sweep();
  // Brings the poll set in line with the events and the hold.
  void UpdatePollSet();

  pa_mainloop_api api_{};
  int wakeFd_ = -1;
  std::vector<std::unique_ptr<Io>> ios_;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<std::unique_ptr<Deferred>> deferred_;
  std::vector<struct pollfd> fds_;
  std::vector<Io*> owners_;
  int enabledDeferred_ = 0;
  bool freedSome_ = false;
  bool pollSetStale_ = true;  // fds_ and owners_ no longer match ios_
  bool held_ = false;
  bool inputMasked_ = false;  // fds_ leaves out input, as the hold had it when last polled
  Clock::time_point heldUntil_{};
  bool failed_ = false;
};

}  // namespace kolibri
