// What the program shows while it follows music that someone else plays into the default
// source: the whole program in-process (real windows, real capture, SyncMode, NumLock on),
// read by object name every 10 ms. Prints a line a second and a summary.
//
//   music_watch SECONDS

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/application.h"
#include "app/config_form.h"
#include "app/main_form.h"
#include "app/pulse_audio_input.h"
#include "app/widgets.h"
#include "outputs/parallel_port.h"
#include "tests/e2e/window_probe.h"

using kolibri::probe::Child;
using kolibri::probe::LampByte;

namespace {}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  kolibri::SetApplicationTitle(app);

  kolibri::ParallelPort port;
  kolibri::BufferTarget target;
  kolibri::PulseAudioInput audio(target.Sink());
  kolibri::KolibriWindows windows(port, audio);
  target.Set(&windows.Host());
  QWidget* main = &windows.Main();
  main->show();

  auto* bpm = Child<QLabel>(&windows.Panel(), "BPMLbl");
  auto* accuracy = Child<QLabel>(main, "Label1");
  auto* level = Child<kolibri::LevelBar>(main, "BDBar");
  auto* clock = Child<QTimer>(&windows.Host(), "SyncTimer");
  auto* beatShape = Child<kolibri::RectangleShape>(main, "Shape");
  auto* clockShape = Child<kolibri::RectangleShape>(main, "SyncShape");

  int beats = 0, ticks = 0, lampStepsOnTick = 0, lampChangesOffTick = 0, peak = 0;
  QColor lastBeat = beatShape->Fill(), lastClock = clockShape->Fill();
  int lastLamps = LampByte(main);
  std::map<QString, int> bpmShown;  // text -> polls, over the second half
  std::map<int, int> periods;       // clock period -> polls, over the second half
  QElapsedTimer elapsed;
  elapsed.start();
  int64_t nextReport = 1000;

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const bool beat = beatShape->Fill() != lastBeat;
    const bool tick = clockShape->Fill() != lastClock;
    const int lamps = LampByte(main);
    if (beat) ++beats;
    if (tick) ++ticks;
    if (lamps != lastLamps) {
      if (tick) {
        ++lampStepsOnTick;
      } else {
        ++lampChangesOffTick;
      }
    }
    lastBeat = beatShape->Fill();
    lastClock = clockShape->Fill();
    lastLamps = lamps;
    peak = std::max(peak, level->value());
    const int64_t t = elapsed.elapsed();
    if (t >= seconds * 500) {
      ++bpmShown[bpm->text()];
      if (clock->isActive()) ++periods[clock->interval()];
    }
    if (t >= nextReport) {
      std::printf("%3lld s  BPM %-4s %-16s clock %s %4d ms  beats %3d ticks %3d  level peak %d\n",
                  static_cast<long long>(t / 1000), qPrintable(bpm->text()),
                  qPrintable(accuracy->text()), clock->isActive() ? "on " : "off",
                  clock->interval(), beats, ticks, peak);
      peak = 0;
      nextReport += 1000;
    }
    if (t >= seconds * 1000) app.quit();
  });
  poll.start(10);
  app.exec();

  QString commonBpm;
  int most = 0;
  for (const auto& [text, n] : bpmShown) {
    if (n > most) {
      most = n;
      commonBpm = text;
    }
  }
  int commonPeriod = 0;
  most = 0;
  for (const auto& [period, n] : periods) {
    if (n > most) {
      most = n;
      commonPeriod = period;
    }
  }
  // One figure a line, for scripts.
  std::printf("RESULT seconds %d\nRESULT beats %d\nRESULT ticks %d\n", seconds, beats, ticks);
  std::printf("RESULT bpm_last %s\nRESULT bpm_most %s\nRESULT accuracy_last %s\n",
              qPrintable(bpm->text()), qPrintable(commonBpm), qPrintable(accuracy->text()));
  std::printf("RESULT clock_period_most %d\n", commonPeriod);
  std::printf("RESULT lamp_steps_on_tick %d\nRESULT lamp_changes_off_tick %d\n", lampStepsOnTick,
              lampChangesOffTick);
  return 0;
}
