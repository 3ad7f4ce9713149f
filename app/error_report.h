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
// when the user closed it. Each text is shown once: a handler that keeps failing on the same
// panel text (read at every beat candidate, up to 43 times a second) would otherwise bring
// the box back at once and keep the user from editing the panel. The text is shown again only
// after ForgetReportedError has been called for it, i.e. after the panel text behind it
// changed.
void ReportError(const QString& message);

// Lets the message (as thrown, before ErrorBoxText) open a box again.
void ForgetReportedError(const std::string& message);

// Lets every message open a box again: a new panel starts with nothing shown.
void ForgetReportedErrors();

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
