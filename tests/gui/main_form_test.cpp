// The main window under the offscreen platform: components, start state, keys, lamps, the
// state label, buffers on the spectrum surface, and the close sequence.

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>

#include "gui_support.h"
#include "tests/unit/buffers.h"

namespace kolibri::testing {
namespace {

using MainWindowTest = WindowsTest;

TEST_F(MainWindowTest, ComponentsStandAtTheirPlaces) {
  struct Place {
    const char* name;
    QRect rect;
  };
  const Place places[] = {
      {"PaintBox", {0, 0, 512, 250}},    {"BDBar", {520, 0, 17, 249}},
      {"Slider", {544, 0, 17, 249}},     {"Shape", {576, 0, 73, 97}},
      {"SyncShape", {576, 128, 73, 97}}, {"OnOff1", {0, 256, 57, 57}},
      {"OnOff2", {64, 256, 57, 57}},     {"OnOff5", {256, 256, 57, 57}},
      {"OnOff8", {448, 256, 57, 57}},    {"StateLbl", {560, 320, 89, 13}},
      {"Trend", {8, 336, 641, 73}},
  };
  for (const Place& place : places) {
    if (auto* widget = Find<QWidget>(&Main(), place.name)) {
      EXPECT_EQ(widget->geometry(), place.rect) << place.name;
    }
  }
  EXPECT_NE(dynamic_cast<SpectrumBox*>(Find<QWidget>(&Main(), "PaintBox")), nullptr);
  EXPECT_NE(dynamic_cast<GaugeSlider*>(Find<QWidget>(&Main(), "Slider")), nullptr);
  EXPECT_NE(dynamic_cast<TrendChart*>(Find<QWidget>(&Main(), "Trend")), nullptr);
  EXPECT_NE(dynamic_cast<RectangleShape*>(Find<QWidget>(&Main(), "SyncShape")), nullptr);
}

TEST_F(MainWindowTest, LabelsShowTheirCaptionsUnclipped) {
  struct Caption {
    const char* name;
    QPoint at;
    const char* text;
  };
  const Caption captions[] = {
      {"Label2", {576, 104}, "DirectMode"}, {"Label3", {584, 232}, "SyncMode"},
      {"Label6", {8, 320}, "Kanal1"},       {"Label5", {80, 320}, "Kanal2"},
      {"Label7", {144, 320}, "Kanal3"},     {"Label12", {456, 320}, "Kanal8"},
      {"Label13", {520, 320}, "State: "},   {"Label1", {8, 416}, "Genauigkeit:"},
  };
  for (const Caption& caption : captions) {
    auto* label = Find<QLabel>(&Main(), caption.name);
    if (label == nullptr) continue;
    EXPECT_EQ(label->text(), QString::fromUtf8(caption.text)) << caption.name;
    EXPECT_EQ(label->pos(), caption.at) << caption.name;
    EXPECT_EQ(label->height(), 13) << caption.name;
    EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
        << caption.name;
    EXPECT_LE(label->fontMetrics().height(), 13) << caption.name;
  }
}

TEST_F(MainWindowTest, WindowIsFixedWithoutMaximiseButton) {
  EXPECT_EQ(Main().size(), QSize(657, 435));
  EXPECT_EQ(Main().minimumSize(), QSize(657, 435));
  EXPECT_EQ(Main().maximumSize(), QSize(657, 435));
  EXPECT_EQ(Main().windowTitle(), QStringLiteral("Kolibri für Lichtorgel") +
                                      QString(80, QLatin1Char(' ')) +
                                      QStringLiteral("Kolibri-Team"));
  const Qt::WindowFlags flags = Main().windowFlags();
  EXPECT_TRUE(flags.testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(Main().palette().color(QPalette::Window), Main().palette().color(QPalette::Button));
  // Nothing on it takes the focus, so every key reaches the window. (The panel, a window of
  // its own, is among its children too.)
  for (const QWidget* child : Main().findChildren<QWidget*>()) {
    if (child->window() != &Main()) continue;
    EXPECT_EQ(child->focusPolicy(), Qt::NoFocus) << child->objectName().toStdString();
  }
}

TEST_F(MainWindowTest, StartState) {
  auto* bar = Find<LevelBar>(&Main(), "BDBar");
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 500);
  EXPECT_EQ(bar->value(), 0);
  auto* slider = dynamic_cast<GaugeSlider*>(Find<QWidget>(&Main(), "Slider"));
  EXPECT_EQ(slider->value(), 100);
  EXPECT_FALSE(slider->isEnabled());
  EXPECT_EQ(dynamic_cast<RectangleShape*>(Find<QWidget>(&Main(), "Shape"))->Fill(),
            QColor(Qt::white));
  EXPECT_EQ(dynamic_cast<RectangleShape*>(Find<QWidget>(&Main(), "SyncShape"))->Fill(),
            QColor(Qt::white));
  EXPECT_EQ(LampByte(&Main()), 0);
  auto* state = Find<QLabel>(&Main(), "StateLbl");
  EXPECT_EQ(state->text(), QString());
  EXPECT_TRUE(state->alignment().testFlag(Qt::AlignRight));
  const auto& trend = dynamic_cast<TrendChart*>(Find<QWidget>(&Main(), "Trend"))->Values();
  EXPECT_TRUE(std::all_of(trend.begin(), trend.end(), [](int32_t v) { return v == 0; }));

  auto* syncTimer = Find<QTimer>(&windows->Host(), "SyncTimer");
  EXPECT_FALSE(syncTimer->isActive());
  EXPECT_EQ(syncTimer->interval(), 1000);
  EXPECT_EQ(syncTimer->timerType(), Qt::PreciseTimer);
  auto* stateTimer = Find<QTimer>(&Main(), "StateTimer");
  EXPECT_TRUE(stateTimer->isActive());
  EXPECT_EQ(stateTimer->interval(), 100);

  const LightOrgan& organ = Main().Organ();
  EXPECT_EQ(organ.StartKan(), 1);
  EXPECT_EQ(organ.EndKan(), 7);
  EXPECT_EQ(organ.Tempo().SyncHold(), 10);
  EXPECT_EQ(organ.Pattern().Lights(), 0);
  // FormCreate: the output step with 0x00, then capture started once.
  EXPECT_EQ(port.writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x378, 0x00}}));
  EXPECT_EQ(audio.starts, 1);
  EXPECT_EQ(audio.stops, 0);
}

TEST_F(MainWindowTest, CentredOnTheDesktopAtFirstShowOnly) {
  Main().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  const QPoint desktop = Main().screen()->availableGeometry().center();
  const QPoint centre = Main().frameGeometry().center();
  EXPECT_LE((centre - desktop).manhattanLength(), 2);

  Main().move(10, 20);
  Main().hide();
  Main().show();
  EXPECT_EQ(Main().pos(), QPoint(10, 20));
}

// Keys are sent to the window as Qt delivers them; the lamps show what the handler did.
TEST(MainWindowKeys, KeysReachTheKeyHandler) {
  struct Key {
    int key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
  };
  const auto kp = Qt::KeypadModifier;
  struct Case {
    const char* what;
    std::vector<Key> keys;
    uint8_t lights;
    int lamps;
    size_t outputSteps;
    uint8_t patternMode = 0;
    uint8_t patternPhase = 0;
  };
  const Case cases[] = {
      {"End toggles channel 1", {{Qt::Key_End}}, 0x01, 0x01, 1},
      {"End twice toggles back", {{Qt::Key_End}, {Qt::Key_End}}, 0x00, 0x00, 2},
      {"keypad 1 with NumLock off", {{Qt::Key_End, kp}}, 0x01, 0x01, 1},
      {"Shift does not change the action", {{Qt::Key_End, Qt::ShiftModifier}}, 0x01, 0x01, 1},
      {"Page Up sets all", {{Qt::Key_PageUp}}, 0xFF, 0xFF, 1},
      {"Page Up then Home", {{Qt::Key_PageUp}, {Qt::Key_Home}}, 0xBF, 0xBF, 2},
      {"keypad 5 with NumLock off", {{Qt::Key_Clear, kp}}, 0x10, 0x10, 1},
      {"keypad 8 with NumLock off", {{Qt::Key_Up, kp}}, 0x80, 0x80, 1},
      {"Insert clears", {{Qt::Key_PageUp}, {Qt::Key_Insert}}, 0x00, 0x00, 2},
      {"keys without a row",
       {{Qt::Key_Delete}, {Qt::Key_Period, kp}, {Qt::Key_Plus, kp}, {Qt::Key_A}, {Qt::Key_5}},
       0x00,
       0x00,
       0},
      {"keypad 5 with NumLock on chooses a pattern, lamps stay",
       {{Qt::Key_PageUp}, {Qt::Key_5, kp}},
       0x00,
       0xFF,
       1,
       5,
       1},
      {"NumLock clears without an output step",
       {{Qt::Key_PageUp}, {Qt::Key_NumLock}},
       0x00,
       0xFF,
       1,
       0,
       1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    RecordingPort port;
    RecordingAudio audio;
    KolibriWindows windows(port, audio);
    port.writes.clear();
    for (const Key& key : test.keys)
      QTest::keyClick(&windows.Main(), Qt::Key(key.key), key.modifiers);
    const LightOrgan& organ = windows.Main().Organ();
    EXPECT_EQ(organ.Pattern().Lights(), test.lights);
    EXPECT_EQ(LampByte(&windows.Main()), test.lamps);
    ASSERT_EQ(port.writes.size(), test.outputSteps);
    if (!port.writes.empty()) {
      EXPECT_EQ(port.writes.back(), std::make_pair(uint16_t{0x378}, uint8_t(test.lamps)));
    }
    EXPECT_EQ(organ.Pattern().PatternMode(), test.patternMode);
    EXPECT_EQ(organ.Pattern().PatternPhase(), test.patternPhase);
  }
}

TEST_F(MainWindowTest, StateLabelFollowsNumLockWithoutXServer) {
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
    GTEST_SKIP() << "the X server's NumLock is tested under Xvfb";
  }
  auto* state = Find<QLabel>(&Main(), "StateLbl");
  const auto shows = [state](const char* text) {
    return QTest::qWaitFor([&] { return state->text() == QLatin1String(text); }, 1000);
  };
  // Without an X server NumLock counts as on at start.
  EXPECT_TRUE(shows("Auto"));
  // Held down while toggled off still reads as non-zero.
  QTest::keyPress(&Main(), Qt::Key_NumLock);
  QTest::qWait(250);
  EXPECT_EQ(state->text(), QStringLiteral("Auto"));
  QTest::keyRelease(&Main(), Qt::Key_NumLock);
  EXPECT_TRUE(shows("Manuell"));
  QTest::keyClick(&Main(), Qt::Key_NumLock);
  EXPECT_TRUE(shows("Auto"));
}

// The pattern steps while the NumLock key is held down, and stops at its release, not only at
// the next look of StateTimer.
TEST_F(MainWindowTest, PatternStepsWhileNumLockIsHeldAndStopsAtItsRelease) {
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
    GTEST_SKIP() << "the X server's NumLock is tested under Xvfb";
  }
  auto* clock = Find<QTimer>(&windows->Host(), "SyncTimer");
  const auto tick = [clock] {
    ASSERT_TRUE(QMetaObject::invokeMethod(clock, "timeout", Qt::DirectConnection));
  };
  QTest::keyClick(&Main(), Qt::Key_1, Qt::KeypadModifier);  // pattern 1
  QTest::keyPress(&Main(), Qt::Key_NumLock);                // off, but held down
  size_t steps = port.writes.size();
  tick();
  EXPECT_EQ(port.writes.size(), steps + 1);
  const uint8_t lights = Main().Organ().Pattern().Lights();
  EXPECT_NE(lights, 0);
  steps = port.writes.size();
  QTest::keyRelease(&Main(), Qt::Key_NumLock);
  tick();
  tick();
  EXPECT_EQ(Main().Organ().Pattern().Lights(), lights);
  EXPECT_EQ(port.writes.size(), steps);
}

TEST_F(MainWindowTest, BufferDrawnAsSpectrumAndLevel) {
  const Buffer tone = Tone(3, 100.0);
  Main().BufferFilled(tone.data(), 512);

  const int32_t magnitude = Main().Organ().Frames().Magnitudes[3];
  ASSERT_GT(magnitude, 20);
  const int top = 250 - magnitude / 2;
  EXPECT_EQ(Find<LevelBar>(&Main(), "BDBar")->value(), magnitude / 7);

  const QImage image = Find<QWidget>(&Main(), "PaintBox")->grab().toImage();
  const QColor background = Main().palette().color(QPalette::Window);
  EXPECT_EQ(image.pixelColor(12, 249), QColor(Qt::red));  // bin 3 lies in the band 1..7
  EXPECT_EQ(image.pixelColor(12, top), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(12, top - 1), background);
  EXPECT_EQ(image.pixelColor(13, 200), background);
  EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::black));  // the pen before the first buffer
}

TEST_F(MainWindowTest, NoBufferIsHandledBeforeThePanelExists) {
  RecordingPort otherPort;
  RecordingAudio otherAudio;
  windows.reset();
  EngineHost host(PanelSetting{}, otherPort, otherAudio, EngineHost::Drive::Inline);
  TMainform alone(host);
  const Buffer tone = Tone(3, 100.0);
  alone.BufferFilled(tone.data(), 512);
  EXPECT_EQ(Find<LevelBar>(&alone, "BDBar")->value(), 0);
  EXPECT_EQ(alone.Organ().Frames().Magnitudes[3], 0);
}

TEST_F(MainWindowTest, CloseClearsTheLampsBeforeCaptureStops) {
  QTest::keyClick(&Main(), Qt::Key_PageUp);
  ASSERT_EQ(LampByte(&Main()), 0xFF);
  // Watched by QPointer: each is null once its window is gone.
  const QPointer<QWidget> mainWindow = &Main();
  const QPointer<QWidget> panel = &Panel();
  QObject::connect(&Panel(), &QObject::destroyed,
                   [&mainWindow] { EXPECT_NE(mainWindow, nullptr); });
  bool stoppedWithWindowAlive = false;
  int lampsAtStop = -1;
  audio.onStop = [&] {
    stoppedWithWindowAlive = mainWindow != nullptr && panel == nullptr;
    if (mainWindow != nullptr) lampsAtStop = LampByte(mainWindow);
  };
  port.writes.clear();
  windows.reset();
  EXPECT_TRUE(stoppedWithWindowAlive);
  EXPECT_EQ(lampsAtStop, 0x00);
  EXPECT_EQ(port.writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x378, 0x00}}));
  EXPECT_EQ(audio.stops, 1);
  EXPECT_EQ(mainWindow, nullptr);
}

// A bad MinBPM fails at every beat candidate. The first failure opens a box; the buffers that
// keep coming while it is open are handled and fail again without a second box.
TEST_F(MainWindowTest, RepeatedErrorOpensOneBoxAndCaptureGoesOn) {
  Find<QLineEdit>(&Panel(), "MinBPM")->setText(QStringLiteral("abc"));
  const QString text = QStringLiteral("'abc' is not a valid integer value.");
  const Buffer silence = Silence();
  const Buffer tone = Tone(3, 100.0);
  auto* bar = Find<LevelBar>(&Main(), "BDBar");

  int candidates = 0;
  size_t boxesSeen = 0;
  bool levelsShown = true;
  QTimer feeder;
  feeder.setInterval(20);
  QObject::connect(&feeder, &QTimer::timeout, [&] {
    Main().BufferFilled(silence.data(), 512);
    levelsShown = levelsShown && bar->value() == 0;
    Main().BufferFilled(tone.data(), 512);
    levelsShown = levelsShown && bar->value() > 0;
    boxesSeen = std::max(boxesSeen, OpenBoxes(text).size());
    if (++candidates == 10) {
      feeder.stop();
      for (QMessageBox* box : OpenBoxes(text)) box->accept();
    }
  });
  feeder.start();

  Main().BufferFilled(silence.data(), 512);
  Main().BufferFilled(tone.data(), 512);  // returns once the box is closed
  EXPECT_EQ(candidates, 10);
  EXPECT_EQ(boxesSeen, 1u);
  EXPECT_TRUE(levelsShown);
  EXPECT_EQ(audio.stops, 0);
  EXPECT_TRUE(OpenBoxes(text).empty());
}

// A text that stays bad brings its box once, not at every beat candidate; once the text has
// changed, by the program or by typing, the same bad text brings it once more.
TEST_F(MainWindowTest, BadTextBringsItsBoxOncePerChange) {
  auto* minBPM = Find<QLineEdit>(&Panel(), "MinBPM");
  const Buffer silence = Silence();
  const Buffer tone = Tone(3, 100.0);
  const auto candidates = [&](int count) {
    return BoxesOpenedBy([&] {
      for (int i = 0; i < count; ++i) {
        Main().BufferFilled(silence.data(), 512);
        Main().BufferFilled(tone.data(), 512);
      }
    });
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int boxes;
  };
  const Step steps[] = {
      {"abc set", [&] { minBPM->setText(QStringLiteral("abc")); }, 1},
      {"abc kept", [] {}, 0},
      {"350", [&] { minBPM->setText(QStringLiteral("350")); }, 0},
      {"abc again", [&] { minBPM->setText(QStringLiteral("abc")); }, 1},
      {"backspace typed", [&] { QTest::keyClick(minBPM, Qt::Key_Backspace); }, 1},
      {"c typed", [&] { QTest::keyClick(minBPM, Qt::Key_C); }, 1},
      {"other field changed", [&] { Find<QLineEdit>(&Panel(), "std_ber")->setText("x"); }, 0},
      {"emptied", [&] { minBPM->clear(); }, 1},
  };
  minBPM->setFocus();
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(candidates(5), step.boxes) << step.what;
  }
  EXPECT_EQ(audio.stops, 0);
}

}  // namespace
}  // namespace kolibri::testing
