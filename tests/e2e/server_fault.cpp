// The whole program (real windows, real capture) while its sound server is killed, frozen and
// started again. server_fault.sh runs the server and the music and tells this program what
// it did through files in a control directory; this program watches the windows every 10 ms
// and answers through files of its own:
//
//   server_fault CONTROL_DIR ROUNDS
//
//   it writes  capturing        the thumps are heard: beats flip Shape, the tempo clock runs
//   it reads   down.N           round N: the server was just killed or frozen (epoch ms)
//   it writes  outage-ok.N      during the outage the clock ticked, the state label was
//                               written, keys toggled the lamps and no buffer arrived
//   it reads   up.N             the server answers again (epoch ms)
//   it writes  resumed.N        capture came back and the level rose with a thump
//   it reads   done             quit
//
// Nothing here reaches into the program: the windows are read by object name and keys are
// posted as the window system would deliver them. Prints PASS when every round passed.

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/config_form.h"
#include "app/main_form.h"
#include "app/pulse_audio_input.h"
#include "app/widgets.h"
#include "outputs/parallel_port.h"
#include "window_probe.h"

using kolibri::probe::Child;
using kolibri::probe::LampByte;

namespace {

// Each step of a round gets this long before the round fails.
constexpr int64_t kStepTimeoutMs = 5000;
// Capture must be back this long after the server answers again.
constexpr int64_t kResumeLimitMs = 2000;
// How long to keep looking for a late resume, to report how late it was.
constexpr int64_t kResumeWatchMs = 10000;
// The event loop must never stand still this long (poll ticks are 10 ms apart).
constexpr int64_t kMaxGapMs = 1000;

int64_t EpochMs() {
  return QDateTime::currentMSecsSinceEpoch();
}

// Posted, not sent: the keys have to make their way through the event loop like real ones.
void PostKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyPress, key, modifiers));
  QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, modifiers));
}

class Control {
 public:
  explicit Control(QString dir) : dir_(std::move(dir)) {}

  // The number in the file, once the script has put it there whole (it writes, then renames).
  std::optional<int64_t> Stamp(const QString& name) const {
    QFile file(dir_.filePath(name));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    bool ok = false;
    const int64_t value = file.readAll().trimmed().toLongLong(&ok);
    return ok ? std::optional<int64_t>(value) : std::optional<int64_t>(0);
  }
  bool Exists(const QString& name) const { return QFile::exists(dir_.filePath(name)); }

  void Write(const QString& name) const {
    const QString temporary = dir_.filePath(name + ".tmp");
    QFile file(temporary);
    if (file.open(QIODevice::WriteOnly)) {
      file.write(QByteArray::number(EpochMs()) + "\n");
      file.close();
      QFile::rename(temporary, dir_.filePath(name));
    }
  }

 private:
  QDir dir_;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc != 3) {
    std::fprintf(stderr, "usage: server_fault CONTROL_DIR ROUNDS\n");
    return 2;
  }
  const Control control(QString::fromLocal8Bit(argv[1]));
  const int rounds = std::atoi(argv[2]);
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  kolibri::SetApplicationTitle(app);

  int64_t buffers = 0;
  kolibri::ParallelPort port;
  kolibri::BufferTarget target;
  kolibri::PulseAudioInput audio([&buffers, sink = target.Sink()](const uint8_t* data, int size) {
    ++buffers;
    sink(data, size);
  });
  kolibri::KolibriWindows windows(port, audio);
  target.Set(&windows.Host());
  QWidget* main = &windows.Main();
  main->show();

  auto* level = Child<kolibri::LevelBar>(main, "BDBar");
  auto* state = Child<QLabel>(main, "StateLbl");
  auto* clock = Child<QTimer>(&windows.Host(), "SyncTimer");
  auto* beatShape = Child<kolibri::RectangleShape>(main, "Shape");
  auto* clockShape = Child<kolibri::RectangleShape>(main, "SyncShape");

  enum class Phase { kBaseline, kWaitDown, kOutage, kWaitUp, kResume, kWaitDone };
  Phase phase = Phase::kBaseline;
  Phase entered = phase;
  int round = 0;
  bool failed = false;
  int64_t phaseStart = EpochMs();
  int64_t stepStart = phaseStart;

  // Watched throughout.
  int64_t beatFlips = 0, clockFlips = 0, lampChangesOnClock = 0;
  int peakLevel = 0;
  QColor lastBeat = beatShape->Fill(), lastClock = clockShape->Fill();
  int lastLamps = LampByte(main);
  QElapsedTimer sinceTick;
  int64_t maxGapMs = 0;
  int64_t maxGapAtMs = 0;
  const int64_t startMs = EpochMs();

  // Per round.
  int64_t downAt = 0, upAt = 0, clockFlipsAtDown = 0, buffersAtDown = 0, buffersAtUp = 0;
  int64_t beatFlipsAtUp = 0, lampChangesAtStep = 0, latestOutageBufferMs = -1;
  int outageStep = 0;
  std::optional<int64_t> firstBufferMs, loudMs, beatMs;

  const auto fail = [&](const std::string& what) {
    std::printf("FAIL round %d: %s\n", round, what.c_str());
    failed = true;
    app.quit();
  };
  const auto nextStep = [&](int64_t now) {
    ++outageStep;
    stepStart = now;
    lampChangesAtStep = lampChangesOnClock;
  };

  QTimer poll;
  poll.setTimerType(Qt::PreciseTimer);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const int64_t now = EpochMs();
    if (sinceTick.isValid()) {
      const int64_t gap = sinceTick.elapsed();
      if (gap > maxGapMs) {
        maxGapMs = gap;
        maxGapAtMs = now - startMs;
      }
    }
    sinceTick.start();

    const bool beatFlipped = beatShape->Fill() != lastBeat;
    const bool clockFlipped = clockShape->Fill() != lastClock;
    const int lamps = LampByte(main);
    if (beatFlipped) ++beatFlips;
    if (clockFlipped) ++clockFlips;
    if (clockFlipped && lamps != lastLamps) ++lampChangesOnClock;
    lastBeat = beatShape->Fill();
    lastClock = clockShape->Fill();
    lastLamps = lamps;
    if (phase == Phase::kBaseline) peakLevel = std::max(peakLevel, level->value());

    switch (phase) {
      case Phase::kBaseline:
        // The beats and the clock both run, and the lamps step with the clock (SyncMode).
        if (beatFlips >= 4 && clock->isActive() && lampChangesOnClock >= 2 && peakLevel > 0) {
          std::printf("capturing: %lld buffers, %lld beats, clock %d ms, peak level %d\n",
                      static_cast<long long>(buffers), static_cast<long long>(beatFlips),
                      clock->interval(), peakLevel);
          control.Write(QStringLiteral("capturing"));
          phase = Phase::kWaitDown;
          round = 1;
        } else if (now - phaseStart > 60000) {
          fail("the program did not follow the thumps within 60 s");
        }
        break;

      case Phase::kWaitDown:
        if (const auto down = control.Stamp(QStringLiteral("down.%1").arg(round))) {
          downAt = *down;
          clockFlipsAtDown = clockFlips;
          buffersAtDown = buffers;
          latestOutageBufferMs = -1;
          phase = Phase::kOutage;
          outageStep = 0;
          stepStart = now;
          // With NumLock off the pattern leaves the lamps alone, so the keys alone move them.
          PostKey(main, Qt::Key_NumLock, Qt::NoModifier);
        }
        break;

      case Phase::kOutage: {
        // What the dying server had sent may still come in; after that, nothing.
        if (buffers != buffersAtDown) {
          if (now - downAt > 300) latestOutageBufferMs = now - downAt;
          buffersAtDown = buffers;
        }
        bool stepDone = false;
        switch (outageStep) {
          case 0:  // NumLock off: the state timer writes it.
            stepDone = state->text() == QStringLiteral("Manuell");
            if (stepDone) PostKey(main, Qt::Key_End, Qt::KeypadModifier);
            break;
          case 1:  // KP1 without NumLock toggles channel 1 on ...
            stepDone = LampByte(main) == 0x01;
            if (stepDone) PostKey(main, Qt::Key_End, Qt::KeypadModifier);
            break;
          case 2:  // ... and off again.
            stepDone = LampByte(main) == 0x00;
            if (stepDone) PostKey(main, Qt::Key_NumLock, Qt::NoModifier);
            break;
          case 3:  // NumLock on again.
            stepDone = state->text() == QStringLiteral("Auto");
            break;
          case 4:  // The pattern steps with the clock again, and the outage has lasted a while.
            stepDone = lampChangesOnClock - lampChangesAtStep >= 2 &&
                       clockFlips - clockFlipsAtDown >= 4 && now - downAt >= 2500;
            break;
          default:
            break;
        }
        if (stepDone) {
          nextStep(now);
          if (outageStep == 5) {
            if (latestOutageBufferMs >= 0) {
              fail("a buffer arrived " + std::to_string(latestOutageBufferMs) +
                   " ms into the outage");
              break;
            }
            std::printf(
                "round %d outage: %lld clock ticks in %lld ms, state label and keys answered, "
                "no buffer\n",
                round, static_cast<long long>(clockFlips - clockFlipsAtDown),
                static_cast<long long>(now - downAt));
            control.Write(QStringLiteral("outage-ok.%1").arg(round));
            phase = Phase::kWaitUp;
          }
        } else if (now - stepStart > kStepTimeoutMs) {
          fail("outage step " + std::to_string(outageStep) + " did not happen (state label '" +
               state->text().toStdString() + "', lamps " + std::to_string(LampByte(main)) +
               ", clock " + (clock->isActive() ? "running" : "stopped") + ")");
        }
        break;
      }

      case Phase::kWaitUp:
        if (const auto up = control.Stamp(QStringLiteral("up.%1").arg(round))) {
          upAt = *up;
          buffersAtUp = buffers;
          beatFlipsAtUp = beatFlips;
          firstBufferMs.reset();
          loudMs.reset();
          beatMs.reset();
          phase = Phase::kResume;
        }
        break;

      case Phase::kResume: {
        const int64_t since = now - upAt;
        if (!firstBufferMs && buffers != buffersAtUp) firstBufferMs = since;
        if (firstBufferMs && !loudMs && level->value() * 2 >= peakLevel) loudMs = since;
        if (!beatMs && beatFlips != beatFlipsAtUp) beatMs = since;
        if ((loudMs && beatMs) || since > kResumeWatchMs) {
          const auto shown = [](const std::optional<int64_t>& ms) {
            return ms ? std::to_string(*ms) + " ms" : std::string("never");
          };
          std::printf(
              "round %d resume after the server answered: first buffer %s, level up %s, "
              "beat %s\n",
              round, shown(firstBufferMs).c_str(), shown(loudMs).c_str(), shown(beatMs).c_str());
          if (!loudMs || *loudMs > kResumeLimitMs) {
            fail("the level did not respond within " + std::to_string(kResumeLimitMs) + " ms");
            break;
          }
          control.Write(QStringLiteral("resumed.%1").arg(round));
          if (round == rounds) {
            phase = Phase::kWaitDone;
          } else {
            ++round;
            phase = Phase::kWaitDown;
          }
        }
        break;
      }

      case Phase::kWaitDone:
        if (control.Exists(QStringLiteral("done"))) app.quit();
        break;
    }
    if (phase != entered) {
      entered = phase;
      phaseStart = now;
    } else if (!failed && phase != Phase::kBaseline && now - phaseStart > 120000) {
      fail("nothing happened for two minutes");
    }
  });
  poll.start(10);
  app.exec();

  std::printf("event loop: longest gap between 10 ms ticks %lld ms (at %.1f s)\n",
              static_cast<long long>(maxGapMs), static_cast<double>(maxGapAtMs) / 1000);
  std::printf("totals: %lld buffers, %lld beats, %lld clock ticks, %llu buffers dropped\n",
              static_cast<long long>(buffers), static_cast<long long>(beatFlips),
              static_cast<long long>(clockFlips),
              static_cast<unsigned long long>(audio.Delivery().Dropped()));
  if (!failed && maxGapMs > kMaxGapMs) {
    std::printf("FAIL the event loop stood still for %lld ms\n", static_cast<long long>(maxGapMs));
    failed = true;
  }
  std::printf("%s\n", failed ? "FAIL" : "PASS");
  return failed ? 1 : 0;
}
