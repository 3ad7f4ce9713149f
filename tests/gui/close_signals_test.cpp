// SIGINT, SIGTERM and SIGHUP close the program through its event loop; a second one ends it at
// once. Each case runs in a child process of its own (the handlers are the whole process's).

#include "app/close_signals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <csignal>
#include <cstdlib>

namespace kolibri {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The close runs on the event loop, not in the handler: the signal comes before the loop runs
// and is acted on once it does. Then the program ends with the same signal.
void CloseOnTheLoopThenEndAsSignalled(int signal) {
  bool closed = false;
  CloseSignals closing([&closed] {
    closed = true;
    QCoreApplication::quit();
  });
  raise(signal);
  if (closed) std::_Exit(3);  // ran inside the handler
  QTimer::singleShot(5000, [] { std::_Exit(4); });
  QCoreApplication::exec();
  if (!closed || CloseSignals::Received() != signal) std::_Exit(5);
  CloseSignals::EndAsSignalled();
  std::_Exit(6);  // not ended by the signal
}

// A close that hangs: the second signal ends the program while the first one's close waits.
void SecondSignalEndsAtOnce(int signal) {
  CloseSignals closing([signal] {
    raise(signal);
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
    }
    std::_Exit(7);  // still alive
  });
  raise(signal);
  QCoreApplication::exec();
  std::_Exit(8);
}

TEST(CloseSignalsDeathTest, EachSignalClosesThroughTheEventLoopAndEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : kSignals) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(CloseOnTheLoopThenEndAsSignalled(signal), testing::KilledBySignal(signal), "");
  }
}

TEST(CloseSignalsDeathTest, SecondSignalEndsTheProgramAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : kSignals) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(SecondSignalEndsAtOnce(signal), testing::KilledBySignal(signal), "");
  }
}

}  // namespace
}  // namespace kolibri
