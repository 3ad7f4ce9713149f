#pragma once
// Errors of the event handlers, shown to the user in a message box.

#include <QString>
#include <exception>
#include <string>

namespace kolibri {

// The application title: the caption of the error boxes.
inline constexpr char kApplicationTitle[] = "Kolibri";

// The text as the box shows it: a full stop added unless it already ends in one.
QString ErrorBoxText(const QString& message);

// Shows the message in a modal box (caption kApplicationTitle, error icon, OK) and returns
// when the user closed it. While a box with the same text is open, nothing is shown: a
// handler that keeps failing (a bad panel text read 43 times a second) gives one box.
void ReportError(const QString& message);

// Runs one event handler. An exception ends the handler where it arose and is reported; the
// caller goes on as after a normal return (capture in particular keeps running).
template <class Handler>
void RunHandler(Handler&& handler) {
  std::string message;
  try {
    handler();
    return;
  } catch (const std::exception& error) {
    message = error.what();
  }
  // Outside the catch block: the box runs a nested event loop that may handle more events.
  ReportError(QString::fromStdString(message));
}

}  // namespace kolibri
