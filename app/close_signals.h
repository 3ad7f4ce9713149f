#pragma once
// Ctrl-C, `kill`, a closed terminal and a log-out (SIGINT, SIGTERM, SIGHUP) close the program
// the way closing its main window does, so that every output goes dark: the parallel port, the
// DMX frames, the OSC lights message and the Link session all get their last step. A second
// such signal ends the program at once, for a close that hangs.
//
// The handler only writes to an eventfd; the close itself runs on the thread that made the
// object, from its event loop.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kolibri {

class CloseSignals : public QObject {
 public:
  // Installs the handlers. `close` runs on this thread's event loop after the first signal
  // (also when the signal came before the loop started).
  explicit CloseSignals(std::function<void()> close, QObject* parent = nullptr);
  // Leaves the handlers in place: a first signal from here on only marks the program as
  // closed by it (see EndAsSignalled), a second one ends it at once.
  ~CloseSignals() override;
  CloseSignals(const CloseSignals&) = delete;
  CloseSignals& operator=(const CloseSignals&) = delete;

  // The first of the signals received, 0 if none. A program closed by one ends with it
  // (EndAsSignalled) once its close is done, so that a calling shell sees how it ended.
  static int Received();
  // When a signal closed the program: raises it again with its default action, which ends the
  // process. Returns otherwise.
  static void EndAsSignalled();

 private:
  std::function<void()> close_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kolibri
