// The whole program following a 120 BPM track played through its file input, as
// `kolibri --input` does, with its OSC targets taken from the settings file: two receivers of
// the test's own on loopback (one of them named "localhost") and a port nobody listens on.
// Every message is checked on arrival against what the windows show at that moment (the
// lamps, the BPM label, the tempo clock's period); at the end both receivers must have had
// the same messages in the same order, in the order the program's handlers send them.
//
//   osc_follow SECONDS
//
// Prints its figures and PASS or FAIL.

#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/config_form.h"
#include "app/file_audio_input.h"
#include "app/main_form.h"
#include "app/start_settings.h"
#include "app/tempo_sharing.h"
#include "outputs/parallel_port.h"
#include "thump_track.h"
#include "window_probe.h"

using kolibri::probe::Child;
using kolibri::probe::LampByte;

namespace {

struct Message {
  std::string path;
  std::string types;
  std::vector<double> args;
  bool operator==(const Message&) const = default;
};

struct Receiver {
  explicit Receiver(int i) : index(i) {}
  int index;
  lo_server_thread server = nullptr;
  std::mutex mutex;
  std::vector<Message> messages;
};

std::atomic<QApplication*> application{nullptr};
// Checked on the GUI thread.
int mismatches = 0, checked = 0, late = 0;
// A check that reaches the window thread this long after its message arrived proves nothing:
// the window may have taken its next step meanwhile (a machine busy with other work can hold
// the thread up). Such messages are counted, not checked.
constexpr auto kCheckWithin = std::chrono::milliseconds(100);
QWidget* mainWindow = nullptr;
QLabel* bpmLabel = nullptr;
QTimer* syncTimer = nullptr;

void Mismatch(const Message& m, const QString& seen) {
  ++mismatches;
  std::printf("mismatch: %s", m.path.c_str());
  for (double a : m.args) std::printf(" %g", a);
  std::printf(" while the window shows %s\n", qPrintable(seen));
}

// What the window shows when the message is handled, a moment after it was sent: the next
// step, beat or tick is hundreds of milliseconds away.
void CheckAgainstWindow(const Message& m, std::chrono::steady_clock::time_point arrived) {
  if (std::chrono::steady_clock::now() - arrived > kCheckWithin) {
    ++late;
    return;
  }
  ++checked;
  if (m.path == "/kolibri/lights") {
    const int byte = static_cast<int>(m.args.at(0));
    bool channelsOk = m.types == "iiiiiiiii";
    for (int channel = 1; channelsOk && channel <= 8; ++channel) {
      channelsOk = m.args.at(static_cast<size_t>(channel)) == ((byte >> (channel - 1)) & 1);
    }
    if (!channelsOk || LampByte(mainWindow) != byte) {
      Mismatch(m, QStringLiteral("lamps %1").arg(LampByte(mainWindow)));
    }
  } else if (m.path == "/kolibri/beat") {
    if (m.types != "ii" || bpmLabel->text() != QString::number(m.args.at(1))) {
      Mismatch(m, QStringLiteral("BPM %1").arg(bpmLabel->text()));
    }
  } else if (m.path == "/kolibri/tick") {
    // Its period is checked against the retunes in the stream: a beat right after the tick
    // can retune the clock before this check runs.
    if (m.types != "i") Mismatch(m, QStringLiteral("a tick"));
  } else if (m.path == "/kolibri/tempo") {
    if (m.types != "if" || syncTimer->interval() != m.args.at(0) ||
        std::abs(m.args.at(1) - 60000.0 / m.args.at(0)) > 0.001) {
      Mismatch(m, QStringLiteral("clock period %1").arg(syncTimer->interval()));
    }
  } else {
    Mismatch(m, QStringLiteral("an unknown address"));
  }
}

int OnMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message,
              void* data) {
  auto& receiver = *static_cast<Receiver*>(data);
  Message m{path, types, {}};
  for (int i = 0; i < argc; ++i) {
    if (types[i] == 'i') m.args.push_back(argv[i]->i);
    if (types[i] == 'f') m.args.push_back(argv[i]->f);
  }
  {
    std::lock_guard lock(receiver.mutex);
    receiver.messages.push_back(m);
  }
  if (QApplication* app = application; receiver.index == 0 && app != nullptr) {
    const auto arrived = std::chrono::steady_clock::now();
    QMetaObject::invokeMethod(
        app, [m, arrived] { CheckAgainstWindow(m, arrived); }, Qt::QueuedConnection);
  }
  return 0;
}

// A UDP port free right now on loopback; nobody will listen on it.
int UnusedPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

bool Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 2) {
    std::fprintf(stderr, "usage: osc_follow SECONDS\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  QTemporaryDir dir;
  // The settings file names the targets; no --osc is given.
  qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toUtf8());
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  application = &app;
  kolibri::SetApplicationTitle(app);

  Receiver receivers[2] = {Receiver(0), Receiver(1)};
  for (Receiver& r : receivers) {
    r.server = lo_server_thread_new_with_proto(nullptr, LO_UDP, nullptr);
    if (r.server == nullptr) {
      std::printf("FAIL no receiver\n");
      return 1;
    }
    lo_server_thread_add_method(r.server, nullptr, nullptr, OnMessage, &r);
    lo_server_thread_start(r.server);
  }
  const QString settings = kolibri::SettingsFilePath();
  QDir().mkpath(QFileInfo(settings).path());
  QFile file(settings);
  if (!file.open(QIODevice::WriteOnly)) return 1;
  file.write(QStringLiteral("[osc]\ntargets=127.0.0.1:%1, 127.0.0.1:%2, localhost:%3\n")
                 .arg(lo_server_thread_get_port(receivers[0].server))
                 .arg(UnusedPort())
                 .arg(lo_server_thread_get_port(receivers[1].server))
                 .toUtf8());
  file.close();

  const QString track = dir.filePath(QStringLiteral("thumps-120.wav"));
  kolibri::probe::WriteThumpTrack(track.toStdString(), seconds);
  {
    // As RunKolibri wires them: sharing first, windows after, so the last step goes out too.
    const kolibri::StartSettings start = kolibri::ReadStartSettings({}, settings);
    for (const std::string& e : start.mistakes.mistakes) std::printf("settings: %s\n", e.c_str());
    if (!start.mistakes.mistakes.empty()) return 1;
    kolibri::TempoSharing sharing(start.sharing);
    kolibri::ParallelPort port;
    kolibri::BufferTarget target;
    kolibri::FileAudioInput audio(std::make_unique<kolibri::AudioFileReader>(track.toStdString()),
                                  target.Sink());
    kolibri::KolibriWindows windows(port, audio);
    target.Set(&windows.Host());
    sharing.Attach(windows.Host());
    mainWindow = &windows.Main();
    bpmLabel = Child<QLabel>(&windows.Panel(), "BPMLbl");
    syncTimer = Child<QTimer>(&windows.Host(), "SyncTimer");
    windows.Main().show();
    QTimer::singleShot(seconds * 1000 + 500, &app, &QApplication::quit);
    app.exec();
    mainWindow = nullptr;
    application = nullptr;
  }
  // The window's last step (lights off) was sent as it closed; loopback delivers at once.
  QThread::msleep(300);
  for (Receiver& r : receivers) lo_server_thread_stop(r.server);

  const std::vector<Message>& got = receivers[0].messages;
  int beats = 0, ticks = 0, steps = 0, retunes = 0, lastBpm = 0, lastPeriod = 0;
  int stepsOffTick = 0, notRunning = 0, retunesWithoutBeat = 0, lastLights = -1;
  int ticksOffPeriod = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const Message& m = got[i];
    if (m.path == "/kolibri/beat") {
      ++beats;
      lastBpm = static_cast<int>(m.args[1]);
    } else if (m.path == "/kolibri/tick") {
      ++ticks;
      // A tick runs at the period of the last retune before it.
      if (lastPeriod != 0 && static_cast<int>(m.args[0]) != lastPeriod) ++ticksOffPeriod;
    } else if (m.path == "/kolibri/tempo") {
      ++retunes;
      lastPeriod = static_cast<int>(m.args[0]);
      // A retune comes from a beat's clock check: that beat's message follows, after the
      // tick and step the retune may cause.
      size_t j = i + 1;
      while (j < got.size() && (got[j].path == "/kolibri/tick" || got[j].path == "/kolibri/lights"))
        ++j;
      if (j == got.size() || got[j].path != "/kolibri/beat") ++retunesWithoutBeat;
    } else if (m.path == "/kolibri/lights") {
      ++steps;
      const int byte = static_cast<int>(m.args[0]);
      const bool last = i + 1 == got.size();
      // SyncMode: every step but the closing one comes with a tick, right after it.
      if (!last && (i == 0 || got[i - 1].path != "/kolibri/tick")) ++stepsOffTick;
      // Pattern 0, a running light: each step lights the next lamp.
      if (!last && lastLights > 0 && byte != (lastLights == 0x80 ? 0x01 : lastLights << 1))
        ++notRunning;
      lastLights = byte;
    }
  }
  std::printf(
      "messages %zu (second receiver %zu), checked against the window %d (late %d): beats %d, "
      "ticks %d, steps %d, retunes %d; last BPM %d, last period %d ms\n",
      got.size(), receivers[1].messages.size(), checked, late, beats, ticks, steps, retunes,
      lastBpm, lastPeriod);
  // Those that arrive as the window closes are not checked; at most a tenth may come late.
  bool ok = Check(mismatches == 0 && checked + late >= static_cast<int>(got.size()) - 3 &&
                      late * 10 <= static_cast<int>(got.size()),
                  "every message matched the window when it arrived");
  ok &= Check(receivers[1].messages == got, "both receivers got the same messages in order");
  ok &= Check(beats >= 2 * seconds - 6 && lastBpm >= 119 && lastBpm <= 121,
              "a beat message for every thump, 120 BPM");
  ok &= Check(retunes >= 1 && lastPeriod >= 490 && lastPeriod <= 510 && retunesWithoutBeat == 0,
              "retunes to about 500 ms, each from a beat");
  ok &= Check(ticks >= 10 && stepsOffTick == 0 && notRunning == 0,
              "each step follows a tick and lights the next lamp");
  ok &= Check(ticksOffPeriod == 0, "each tick has the period of the last retune");
  ok &= Check(!got.empty() && got.back().path == "/kolibri/lights" && got.back().args[0] == 0,
              "the closing window's lights-off step comes last");
  for (Receiver& r : receivers) lo_server_thread_free(r.server);
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
