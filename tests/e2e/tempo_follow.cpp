// The whole program following a 120 BPM track played into the test's own sound server: the
// real windows, real capture, and the state read from the windows as a user would see it.
//
//   tempo_follow MODE SECONDS      MODE: sync | direct
//
// Writes the track (low thumps every 500 ms) to a temporary file, plays it into the default
// sink with paplay once capture runs, watches the windows every 10 ms and prints PASS when
// they showed the tempo, the accuracy, the tempo clock and the lamps stepping as they should.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "app/application.h"
#include "app/config_form.h"
#include "app/main_form.h"
#include "app/pulse_audio_input.h"
#include "app/widgets.h"
#include "outputs/parallel_port.h"
#include "thump_track.h"
#include "window_probe.h"

using kolibri::probe::Child;
using kolibri::probe::LampByte;
using kolibri::probe::WriteThumpTrack;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tempo_follow sync|direct SECONDS\n");
    return 2;
  }
  const bool direct = std::string(argv[1]) == "direct";
  const int seconds = std::atoi(argv[2]);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  kolibri::SetApplicationTitle(app);

  QTemporaryDir dir;
  const QString track = dir.filePath("thumps-120.wav");
  WriteThumpTrack(track.toStdString(), seconds);

  kolibri::ParallelPort port;
  kolibri::BufferTarget target;
  kolibri::PulseAudioInput audio(target.Sink());
  kolibri::KolibriWindows windows(port, audio);
  target.Set(&windows.Host());
  QWidget* main = &windows.Main();
  QWidget* panel = &windows.Panel();
  main->show();
  if (direct) Child<QRadioButton>(panel, "DirectMode")->click();

  auto* bpm = Child<QLabel>(panel, "BPMLbl");
  auto* accuracy = Child<QLabel>(main, "Label1");
  auto* clock = Child<QTimer>(&windows.Host(), "SyncTimer");
  auto* beatShape = Child<kolibri::RectangleShape>(main, "Shape");
  auto* clockShape = Child<kolibri::RectangleShape>(main, "SyncShape");

  QProcess player;
  QTimer::singleShot(1500, [&] {
    player.start(QStringLiteral("paplay"), {track});
    std::printf("playing %s\n", qPrintable(track));
  });

  bool sawTempo = false, sawAccuracy = false, periodOk = true, sawClock = false;
  int lampChanges = 0, lampChangesOffStep = 0, steps = 0, notOneHot = 0;
  QColor lastBeat = beatShape->Fill(), lastClock = clockShape->Fill();
  int lastLamps = LampByte(main);
  QElapsedTimer elapsed;
  elapsed.start();

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const QString tempo = bpm->text();
    if (tempo == "119" || tempo == "120" || tempo == "121") sawTempo = true;
    if (accuracy->text() == "Genauigkeit: 10/10") sawAccuracy = true;
    if (clock->isActive()) {
      sawClock = true;
      if (clock->interval() < 480 || clock->interval() > 520) {
        periodOk = false;
        std::printf("clock period %d\n", clock->interval());
      }
    }
    // The lamps step with the source of the chosen mode: the clock indicator in SyncMode,
    // the beat indicator in DirectMode. Both flip in the same handler as the step.
    const bool beatFlipped = beatShape->Fill() != lastBeat;
    const bool clockFlipped = clockShape->Fill() != lastClock;
    const bool stepped = direct ? beatFlipped : clockFlipped;
    if (stepped) ++steps;
    const int lamps = LampByte(main);
    if (lamps != lastLamps) {
      ++lampChanges;
      if (!stepped) ++lampChangesOffStep;
      if (lamps != 0 && (lamps & (lamps - 1)) != 0) ++notOneHot;  // pattern 0: one lamp
    }
    lastBeat = beatShape->Fill();
    lastClock = clockShape->Fill();
    lastLamps = lamps;
    if (elapsed.elapsed() > (seconds + 3) * 1000) app.quit();
  });
  poll.start(10);
  app.exec();
  player.kill();
  player.waitForFinished();

  std::printf("bpm=%s accuracy=%s clock=%d/%d steps=%d lampChanges=%d offStep=%d notOneHot=%d\n",
              qPrintable(bpm->text()), qPrintable(accuracy->text()), clock->isActive(),
              clock->interval(), steps, lampChanges, lampChangesOffStep, notOneHot);
  const bool ok = sawTempo && sawAccuracy && sawClock && periodOk && steps >= 10 &&
                  lampChanges >= 10 && lampChangesOffStep == 0 && notOneHot == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
