#include "app/close_signals.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace kolibri {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

// One for the process, made before the first handler is installed and never closed: a handler
// may write to it at any time.
std::atomic<int> wakeFd{-1};

void Restore(int signal) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
}

void OnSignal(int signal) {
  const int savedErrno = errno;
  int none = 0;
  if (!received.compare_exchange_strong(none, signal)) {
    // The second one: the default action, at once (delivered when this handler returns).
    Restore(signal);
    raise(signal);
  } else {
    const uint64_t one = 1;
    (void)write(wakeFd.load(), &one, sizeof one);
  }
  errno = savedErrno;
}

}  // namespace

CloseSignals::CloseSignals(std::function<void()> close, QObject* parent)
    : QObject(parent), close_(std::move(close)) {
  if (wakeFd.load() < 0) wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  const int fd = wakeFd.load();
  if (fd >= 0) {
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this, fd] {
      uint64_t count;
      (void)read(fd, &count, sizeof count);
      if (close_) close_();
    });
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time; a system call it interrupts is restarted.
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) sigaction(signal, &action, nullptr);
}

CloseSignals::~CloseSignals() {
  delete notifier_;
}

int CloseSignals::Received() {
  return received.load();
}

void CloseSignals::EndAsSignalled() {
  const int signal = received.load();
  if (signal == 0) return;
  Restore(signal);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace kolibri
