// `kolibri --headless`: the engine's owner with the capture, every output and the browser
// remote in a core application: no display, no window, no toolkit platform.

#include <QCoreApplication>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <string>

#include "app/application.h"
#include "app/close_signals.h"
#include "app/engine_host.h"
#include "app/headless_console.h"
#include "app/web_remote.h"
#include "lights/key_table.h"
#include "remote/terminal_qr.h"

namespace kolibri {

namespace {

// The remote's address with its token on standard error, and the first one as a QR code on
// standard output for a phone; without a remote, how to switch it on.
void AnnounceRemote(const WebRemote* remote, bool configured, const QString& settingsFile) {
  if (!configured) {
    std::fprintf(stderr,
                 "kolibri: no browser remote; for a phone start with --web *:8080 (every address "
                 "of this machine, with a token) or put \"listen=*:8080\" under [web] in %s\n",
                 qPrintable(settingsFile));
    return;
  }
  if (remote == nullptr || !remote->Listening()) return;  // said why already
  const QStringList addresses = remote->PageAddresses();
  for (const QString& address : addresses) {
    std::fprintf(stderr, "kolibri: browser remote at %s\n", qPrintable(address));
  }
  if (addresses.isEmpty()) return;
  const std::string qr = remote::QrTerminalText(addresses.first().toStdString(), false);
  if (qr.empty()) return;
  std::fputs(qr.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int RunHeadless(QCoreApplication& app, std::unique_ptr<AudioFileReader> file,
                const CommandLine& line) {
  app.setApplicationName(QStringLiteral("Kolibri"));
  // First, so that it goes last: a signal ends the event loop, and everything below closes
  // with the lights dark.
  CloseSignals closeOnSignal([] { QCoreApplication::quit(); });
  ProgramParts parts(line);
  // The remote as configured: nothing here switches it while the program runs.
  AnnounceRemote(parts.remote.Remote(), parts.settings.web.has_value(), parts.settings.file);
  parts.OpenInput(std::move(file), line);

  // No NumLock here: the keypad's lock is this program's own, on ("Auto") from the start, so
  // that the patterns step; the remote's "Auto" switch turns it as the NumLock key would.
  int16_t lock = 0x0001;
  EngineHost host(parts.settings.panel, parts.port, *parts.audio, EngineHost::Drive::Thread);
  host.SetKeyState([&lock] { return lock; });
  host.SetNumLockSwitch([&lock, &host](bool on) {
    if ((lock != 0) == on) return;
    lock = on ? 0x0001 : 0;
    host.PressKey(vk::NUMLOCK);
  });
  HeadlessConsole console(host);
  host.AcceptBuffers();
  host.Open();
  // Pattern 1 unless the settings or the command line chose one: its keypad key, "Auto" on.
  host.PressKey(static_cast<uint16_t>(vk::NUMPAD0 + parts.settings.panel.pattern.value_or(1)));
  parts.Attach(host, line);
  // The tracker too, unless [tempo] tracker=false: the clock alone waits for ten agreeing
  // intervals before the lights step.
  if (parts.settings.tracker.on || !parts.settings.tracker.given) host.SetTrackerMode(true);
  QTimer stateTimer;
  stateTimer.setInterval(100);
  QObject::connect(&stateTimer, &QTimer::timeout, &host, [&host] { host.StateTick(); });
  stateTimer.start();
  parts.Run(host);
  console.Started(parts.settings, line);
  const int status = app.exec();
  stateTimer.stop();
  // Dark before the outputs go: the last output step reaches the port, DMX, OSC and Link.
  host.Close();
  return status;
}

}  // namespace kolibri
