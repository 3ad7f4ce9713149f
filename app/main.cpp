// Kolibri: live music as light-organ control.

#include <QApplication>
#include <QCoreApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/close_signals.h"
#include "app/command_line.h"
#include "app/display_check.h"
#include "app/live_input.h"

namespace {

// Qt's own warnings carry the prefix of every other line on standard error.
void PrefixedMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString text = qFormatLogMessage(type, context, message);
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    std::fprintf(stderr, "kolibri: %s\n", qPrintable(line));
  }
}

}  // namespace

int main(int argc, char** argv) {
  qInstallMessageHandler(&PrefixedMessage);
  // Options are settled before any window opens.
  const kolibri::CommandLine line =
      kolibri::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (line.action) {
    case kolibri::CommandLine::Action::Help:
      std::fputs(kolibri::UsageText().c_str(), stdout);
      return 0;
    case kolibri::CommandLine::Action::Version:
      std::fputs(kolibri::VersionText().c_str(), stdout);
      return 0;
    case kolibri::CommandLine::Action::ListSources:
      return kolibri::ListSources(stdout);
    case kolibri::CommandLine::Action::Error:
      std::fprintf(stderr, "kolibri: %s\n", line.error.c_str());
      return 2;
    case kolibri::CommandLine::Action::Run:
      break;
  }
  std::unique_ptr<kolibri::AudioFileReader> file;
  if (!line.inputFile.empty()) {
    try {
      file = std::make_unique<kolibri::AudioFileReader>(line.inputFile);
    } catch (const kolibri::AudioFileError& e) {
      std::fprintf(stderr, "kolibri: %s\n", e.what());
      return 1;
    }
  }

  // A closed terminal or a reader of its output that went away must not end the program in
  // the middle of its close (before the lights are dark): writes there fail instead.
  std::signal(SIGPIPE, SIG_IGN);
  int status;
  if (line.headless) {
    // No display, no toolkit platform: a core application.
    {
      int qtArgc = 1;
      QCoreApplication app(qtArgc, argv);
      status = kolibri::RunHeadless(app, std::move(file), line);
    }
    kolibri::CloseSignals::EndAsSignalled();
    return status;
  }
  if (const std::optional<std::string> problem = kolibri::CheckDisplay()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  // While music plays Qt repaints small widgets many times a second (the threshold gauge,
  // the lamps). Through shared memory it waits for the X server before each such repaint;
  // their few kilobytes go faster over the connection itself. (The spectrum and the level
  // bar, which change with every buffer, are drawn by the server: see X11Drawer.)
  setenv("QT_XCB_NO_MITSHM", "1", 0);
  {
    // Qt gets no arguments: the program reads no command line beyond its own options.
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    status = kolibri::RunKolibri(app, std::move(file), line);
  }
  // Closed by a signal: ended by it too, now that the lights are dark.
  kolibri::CloseSignals::EndAsSignalled();
  return status;
}
