// The beat tracker in the windows: the key and the context menu switch it, its steps drive
// the clock indicator and the lamps, switching it off hands the beat back to the clock's own
// timer; and the options that switch it on at start.

#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>

#include "app/command_line.h"
#include "app/start_settings.h"
#include "gui_support.h"
#include "tests/unit/rhythm.h"

namespace kolibri::testing {
namespace {

TEST(TrackerSettings, FileWithTheCommandLineOverItAndBadGroupLeftOut) {
  constexpr int32_t kDefault = TrackerOptions::kDefaultLeadMs;
  const struct {
    const char* file;
    bool option;  // --tracker
    bool on;
    int32_t lead;
    std::vector<std::string> mistakes;
  } cases[] = {
      {"", false, false, kDefault, {}},
      {"", true, true, kDefault, {}},
      {"[tempo]\ntracker=true\nlead_ms=20\n", false, true, 20, {}},
      {"[tempo]\ntracker = yes ; always\nlead_ms = \"0\"\n", false, true, 0, {}},
      {"[tempo]\ntracker=false\nlead_ms=200\n", true, true, 200, {}},
      {"[osc]\ntargets=a:1\n", false, false, kDefault, {}},
      // A group with a mistake is left out whole: the good entry beside it too.
      {"[tempo]\ntracker=sometimes\nlead_ms=20\n",
       false,
       false,
       kDefault,
       {"line 2: [tempo] tracker: is 'sometimes', not true or false"}},
      {"[tempo]\ntracker=true\nlead_ms=-5\n",
       true,
       true,
       kDefault,
       {"line 3: [tempo] lead_ms: is '-5', not a whole number of milliseconds from 0 to 200"}},
      {"[tempo]\nlead_ms=201\n", false, false, kDefault, {"line 2: [tempo] lead_ms: is '201'"}},
      {"[tempo]\nlead_ms=12ms\n", false, false, kDefault, {"line 2: [tempo] lead_ms: is '12ms'"}},
      {"[tempo]\nlead_ms=1, 2\n", false, false, kDefault, {"line 2: [tempo] lead_ms: is '1, 2'"}},
      {"[tempo]\nlead=5\n", false, false, kDefault, {"line 2: [tempo]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Kolibri.conf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.file);
    file.close();
    CommandLine line;
    line.tracker = c.option;
    const StartSettings settings = ReadStartSettings(line, path);
    EXPECT_EQ(settings.tracker.on, c.on);
    EXPECT_EQ(settings.tracker.leadMs, c.lead);
    const std::vector<std::string>& mistakes = settings.mistakes.mistakes;
    ASSERT_EQ(mistakes.size(), c.mistakes.size());
    for (size_t i = 0; i < mistakes.size(); ++i) {
      EXPECT_EQ(mistakes[i].rfind(c.mistakes[i], 0), 0u) << mistakes[i];
    }
    EXPECT_EQ(settings.mistakes.leftOut.size(), c.mistakes.size());
  }
}

// The real program with a settings file that makes no sense: one line each, and it runs.
TEST(TrackerSettings, ProgramNamesBadEntriesAndStarts) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Kolibri")));
  QFile file(dir.filePath(QStringLiteral("Kolibri/Kolibri.conf")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("[tempo]\ntracker=sometimes\nlead_ms=soon\n");
  file.close();
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("PULSE_SERVER"), dir.filePath(QStringLiteral("none")));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(KOLIBRI_BINARY), {QStringLiteral("--tracker")});
  ASSERT_TRUE(process.waitForStarted());
  EXPECT_FALSE(process.waitForFinished(1500)) << "the program ended";
  process.terminate();
  process.waitForFinished();
  const QStringList lines =
      QString::fromUtf8(process.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
  const QString conf = file.fileName();
  EXPECT_EQ(lines.filter(conf + ": line 2: [tempo] tracker: is 'sometimes'").size(), 1)
      << lines.join('\n').toStdString();
  EXPECT_EQ(lines.filter(conf + ": line 3: [tempo] lead_ms: is 'soon'").size(), 1)
      << lines.join('\n').toStdString();
}

using TrackerWindowTest = WindowsTest;

// Feeds a 120 BPM beat faster than it plays, letting the event loop run between seconds of it
// (the step timer fires there).
void FeedBeat(TMainform& main, double seconds) {
  Rhythm rhythm(seconds);
  for (double t = 0.5; t < seconds - 0.1; t += 0.5) {
    rhythm.Kick(t);
    rhythm.Hat(t + 0.25, 0.7);
  }
  const std::vector<uint8_t> bytes = rhythm.Capture(0.7);
  for (size_t i = 0; i + 512 <= bytes.size(); i += 512) {
    main.BufferFilled(bytes.data() + i, 512);
    if ((i / 512) % 43 == 42) QTest::qWait(20);
  }
}

TEST_F(TrackerWindowTest, KeyAndMenuSwitchItAndTheClockTakesTheBeatBack) {
  QAction* entry = Main().TrackerAction();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->objectName(), QStringLiteral("TrackerAction"));
  EXPECT_EQ(entry->text(), QStringLiteral("Beat-Tracker\tT"));
  EXPECT_TRUE(entry->isCheckable());
  EXPECT_FALSE(entry->isChecked());
  EXPECT_EQ(Main().contextMenuPolicy(), Qt::ActionsContextMenu);
  EXPECT_TRUE(Main().actions().contains(entry));
  EXPECT_TRUE(Panel().actions().contains(entry));
  auto* accuracy = Find<QLabel>(&Main(), "Label1");
  auto* bpm = Find<QLabel>(&Panel(), "BPMLbl");
  const QString hintOff = accuracy->toolTip();
  EXPECT_TRUE(hintOff.contains(QStringLiteral("right-click"))) << hintOff.toStdString();
  EXPECT_EQ(bpm->toolTip(), hintOff);
  auto* clock = Find<QTimer>(&windows->Host(), "SyncTimer");
  auto* clockShape = dynamic_cast<RectangleShape*>(Find<QWidget>(&Main(), "SyncShape"));

  // Ctrl+T is not the key; T is, once per press.
  QTest::keyClick(&Main(), Qt::Key_T, Qt::ControlModifier);
  EXPECT_FALSE(Main().Organ().TrackerMode());
  QTest::keyClick(&Main(), Qt::Key_T);
  EXPECT_TRUE(Main().Organ().TrackerMode());
  EXPECT_TRUE(entry->isChecked());
  EXPECT_NE(accuracy->toolTip(), hintOff);
  EXPECT_EQ(bpm->toolTip(), accuracy->toolTip());
  EXPECT_EQ(port.writes.size(), 1u);  // the key itself steps nothing

  // The tracker's steps tick the clock indicator and, in SyncMode, step the lamps; the
  // clock's own timer stays off.
  const QColor before = clockShape->Fill();
  FeedBeat(Main(), 12);
  EXPECT_TRUE(QTest::qWaitFor([&] { return port.writes.size() >= 6; }, 3000)) << port.writes.size();
  EXPECT_TRUE(QTest::qWaitFor([&] { return clockShape->Fill() != before; }, 1000));
  EXPECT_FALSE(clock->isActive());
  EXPECT_NEAR(bpm->text().toInt(), 120, 2) << bpm->text().toStdString();
  EXPECT_TRUE(accuracy->text().startsWith(QStringLiteral("Genauigkeit: ")));

  // Right-click: the menu holds the entry, ticked; choosing it switches the tracker off.
  bool offered = false;
  QTimer::singleShot(50, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    offered = menu->actions().contains(entry) && entry->isChecked();
    entry->trigger();
    menu->close();
  });
  QWidget* trend = Find<QWidget>(&Main(), "Trend");
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), trend->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(trend, &click);
  EXPECT_TRUE(offered);
  EXPECT_FALSE(Main().Organ().TrackerMode());
  EXPECT_FALSE(entry->isChecked());
  EXPECT_EQ(accuracy->toolTip(), hintOff);
  // The clock's own timer goes on with the tracker's period.
  EXPECT_TRUE(clock->isActive());
  EXPECT_NEAR(clock->interval(), 500, 10);
}

// The window's face: the title tells while the tracker is on, and once when beats come in but
// no light steps, what would make them step; the notice goes with the next step.
TEST_F(TrackerWindowTest, TitleShowsTheTrackerAndOnceWhatTheLightsWaitFor) {
  const QString title = QStringLiteral("Kolibri für Lichtorgel") + QString(80, QLatin1Char(' ')) +
                        QStringLiteral("Kolibri-Team");
  const QString tracker = QStringLiteral("Beat-Tracker \u2013 ");
  struct Case {
    const char* what;
    bool manual;  // NumLock switched off first: "Manuell"
    QString notice;
  };
  const Case cases[] = {
      {"Auto, tracker off", false, QStringLiteral("No light steps: press T \u2013 ")},
      {"Manuell", true, QStringLiteral("No light steps: NumLock on \u2013 ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    windows.reset();
    windows = std::make_unique<KolibriWindows>(port, audio);
    // In place of 15 s: the beats of a few seconds, fed faster than they play.
    windows->Host().SetStepNoticeAfter(std::chrono::milliseconds(40));
    // Beats are timed by the wall clock: fed faster than they play, they count only with the
    // shortest interval.
    Find<QLineEdit>(&Panel(), "MinBPM")->setText(QStringLiteral("1"));
    EXPECT_EQ(Main().windowTitle(), title);
    if (c.manual) QTest::keyClick(&Main(), Qt::Key_NumLock);
    const QString state = c.manual ? QStringLiteral("Manuell") : QStringLiteral("Auto");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Main().StateText() == state; }, 2000));
    const size_t steps = port.writes.size();
    Rhythm rhythm(4);
    for (double t = 0.5; t < 3.9; t += 0.5) rhythm.Kick(t);
    const std::vector<uint8_t> bytes = rhythm.Capture(0.7);
    for (size_t i = 0; i + 512 <= bytes.size() && !Main().windowTitle().startsWith(c.notice);
         i += 512) {
      Main().BufferFilled(bytes.data() + i, 512);
      if ((i / 512) % 11 == 10) QTest::qWait(15);
    }
    EXPECT_EQ(port.writes.size(), steps) << "no light stepped meanwhile";
    EXPECT_EQ(Main().windowTitle(), c.notice + title);

    // The beat tracker (T), or NumLock on: the lights step, and the notice goes.
    if (c.manual) {
      QTest::keyClick(&Main(), Qt::Key_NumLock);
      Main().SetTrackerMode(true);
    } else {
      QTest::keyClick(&Main(), Qt::Key_T);
    }
    EXPECT_EQ(Main().windowTitle(), c.notice + tracker + title);
    FeedBeat(Main(), 12);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Main().windowTitle() == tracker + title; }, 3000))
        << Main().windowTitle().toStdString();
    // Said once: the lights waiting again bring no second notice.
    QTest::keyClick(&Main(), Qt::Key_T);
    QTest::keyClick(&Main(), Qt::Key_NumLock);
    FeedBeat(Main(), 4);
    EXPECT_EQ(Main().windowTitle(), title);
  }
}

}  // namespace
}  // namespace kolibri::testing
