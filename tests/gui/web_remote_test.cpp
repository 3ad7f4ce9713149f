// The browser remote's server in the real windows under the offscreen platform, with
// WebSocket clients on loopback: what each control does to the windows, what the pages hear,
// who is let in, and what a page that misbehaves gets.

#include "app/web_remote.h"

#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QRadioButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>
#include <functional>
#include <memory>

#include "app/command_line.h"
#include "app/remote_dialog.h"
#include "app/start_settings.h"
#include "gui_support.h"
#include "lights/key_table.h"
#include "tests/unit/buffers.h"

namespace kolibri::testing {
namespace {

quint16 FreePort() {
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost, 0);
  return probe.serverPort();
}

// A page's side of the WebSocket, keeping every message it was sent.
struct Page {
  QWebSocket socket;
  std::vector<QJsonObject> messages;
  bool closed = false;

  Page(quint16 port, const QString& query = {}, const QString& origin = {})
      : socket(origin.isNull() ? QStringLiteral("http://127.0.0.1:%1").arg(port) : origin) {
    QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& text) {
      messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
    socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws%2").arg(port).arg(query)));
  }
  bool WaitOpen() {
    return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; },
                           5000);
  }
  void Send(const char* json) { socket.sendTextMessage(QString::fromUtf8(json)); }
  // The newest value of a field over all messages so far.
  QJsonValue Last(const char* key) const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (it->contains(QLatin1String(key))) return it->value(QLatin1String(key));
    return {};
  }
  bool WaitFor(const char* key, const QJsonValue& value, int ms = 3000) {
    return QTest::qWaitFor([&] { return Last(key) == value; }, ms);
  }
};

// One request on a connection of its own: the answer as it came until the server closed.
QByteArray HttpAnswer(quint16 port, const QByteArray& request) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(3000)) return {};
  socket.write(request);
  QByteArray answer;
  (void)QTest::qWaitFor(
      [&] {
        answer += socket.readAll();
        return socket.state() != QAbstractSocket::ConnectedState;
      },
      5000);
  return answer + socket.readAll();
}

// One request on a connection of its own: the status code.
int HttpStatus(quint16 port, const QByteArray& target, const QByteArray& host = {}) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  if (!socket.waitForConnected(3000)) return -1;
  socket.write("GET " + target + " HTTP/1.1\r\nHost: " +
               (host.isEmpty() ? "127.0.0.1:" + QByteArray::number(port) : host) +
               "\r\nConnection: close\r\n\r\n");
  QByteArray answer;
  (void)QTest::qWaitFor(
      [&] {
        answer += socket.readAll();
        return answer.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
      },
      3000);
  answer += socket.readAll();
  return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

class WebRemoteTest : public WindowsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  }
  // The remote on loopback; `guarded` makes it ask for the token as beyond loopback.
  void Start(bool guarded = false) {
    remote::ListenAddress listen;
    listen.host = "127.0.0.1";
    listen.port = FreePort();
    listen.kind =
        guarded ? remote::ListenAddress::Kind::Other : remote::ListenAddress::Kind::Loopback;
    std::vector<std::string> errors;
    web = std::make_unique<WebRemote>(listen, errors);
    ASSERT_TRUE(errors.empty()) << errors[0];
    ASSERT_TRUE(web->Listening());
    web->Attach(windows->Host());
    webPort = listen.port;
  }
  QTemporaryDir config;
  std::unique_ptr<WebRemote> web;
  quint16 webPort = 0;
  // The last byte the port was given, and how many it was given.
  int LastWrite() const { return port.writes.empty() ? -1 : port.writes.back().second; }
  size_t Writes() const { return port.writes.size(); }
};

TEST_F(WebRemoteTest, EachControlDoesWhatTheWindowsWouldAndEveryPageHearsIt) {
  Start();
  Page a(webPort), b(webPort);
  ASSERT_TRUE(a.WaitOpen());
  ASSERT_TRUE(b.WaitOpen());
  // The first message tells everything.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !a.messages.empty() && !b.messages.empty(); }, 3000));
  for (const char* key : {"lights", "blackout", "state", "mode", "pattern", "bpm", "accuracy"})
    EXPECT_TRUE(a.messages[0].contains(QLatin1String(key))) << key;
  EXPECT_EQ(a.messages[0].value(QLatin1String("tracker")), QJsonValue(false));
  EXPECT_EQ(a.messages[0].value(QLatin1String("mode")), QJsonValue("sync"));
  ASSERT_TRUE(a.WaitFor("state", "Auto"));  // offscreen: NumLock counts as on at start

  LightOrgan& organ = Main().Organ();
  auto* direct = Find<QRadioButton>(&Panel(), "DirectMode");
  auto* title = &Main();
  struct Step {
    const char* what;
    const char* press;  // on page a
    std::function<bool()> windows;
    const char* key;  // what page b then shows
    QJsonValue value;
  };
  const Step steps[] = {
      {"all on: keypad 9 with NumLock off", R"({"cmd":"all","on":true})",
       [&] { return LampByte(&Main()) == 0xFF && LastWrite() == 0xFF; }, "lights", 0xFF},
      {"channel 7: Home", R"({"cmd":"channel","n":7})",
       [&] { return LampByte(&Main()) == 0xBF && organ.Pattern().Lights() == 0xBF; }, "lights",
       0xBF},
      {"channel 5: Clear", R"({"cmd":"channel","n":5})", [&] { return LampByte(&Main()) == 0xAF; },
       "lights", 0xAF},
      {"pattern 4: keypad 4 with NumLock on, the lamps stay until the next step",
       R"({"cmd":"pattern","n":4})",
       [&] {
         return organ.Pattern().PatternMode() == 4 && organ.Pattern().Lights() == 0 &&
                LampByte(&Main()) == 0xAF;
       },
       "pattern", 4},
      {"DirectMode: the panel's radio button", R"({"cmd":"mode","mode":"direct"})",
       [&] { return direct->isChecked() && Panel().Values().directMode; }, "mode", "direct"},
      {"Manuell: NumLock off", R"({"cmd":"auto","on":false})",
       [&] { return Main().StateText() == QLatin1String("Manuell"); }, "state", "Manuell"},
      {"all off: keypad 0 with NumLock off", R"({"cmd":"all","on":false})",
       [&] { return LampByte(&Main()) == 0x00; }, "lights", 0},
      {"channel 1: End", R"({"cmd":"channel","n":1})", [&] { return LampByte(&Main()) == 0x01; },
       "lights", 1},
      {"blackout", R"({"cmd":"blackout","on":true})",
       [&] {
         return organ.Blackout() && LampByte(&Main()) == 0 && LastWrite() == 0 &&
                title->windowTitle().startsWith(QLatin1String("BLACKOUT"));
       },
       "blackout", true},
      {"a channel under the blackout stays dark", R"({"cmd":"channel","n":2})",
       [&] {
         return organ.Pattern().Lights() == 0x03 && LampByte(&Main()) == 0 && LastWrite() == 0;
       },
       "lights", 0},
      {"release shows the lights again", R"({"cmd":"blackout","on":false})",
       [&] {
         return !organ.Blackout() && LampByte(&Main()) == 0x03 && LastWrite() == 0x03 &&
                title->windowTitle().startsWith(QLatin1String("Kolibri"));
       },
       "lights", 3},
      {"Auto: NumLock on again, with what its key does", R"({"cmd":"auto","on":true})",
       [&] { return Main().StateText() == QLatin1String("Auto") && organ.Pattern().Lights() == 0; },
       "state", "Auto"},
      {"SyncMode", R"({"cmd":"mode","mode":"sync"})", [&] { return !Panel().Values().directMode; },
       "mode", "sync"},
      {"the beat tracker on: the window's entry, as the key T switches it",
       R"({"cmd":"tracker","on":true})",
       [&] { return organ.TrackerMode() && Main().TrackerAction()->isChecked(); }, "tracker", true},
      {"the beat tracker off", R"({"cmd":"tracker","on":false})",
       [&] { return !organ.TrackerMode() && !Main().TrackerAction()->isChecked(); }, "tracker",
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    a.Send(step.press);
    EXPECT_TRUE(QTest::qWaitFor([&] { return step.windows(); }, 3000));
    EXPECT_TRUE(b.WaitFor(step.key, step.value));
    EXPECT_TRUE(a.WaitFor(step.key, step.value));
  }
  EXPECT_EQ(a.Last("error"), QJsonValue());
  EXPECT_EQ(b.Last("error"), QJsonValue());

  // A change made in the windows reaches the pages as well: a key, the panel.
  QTest::keyClick(&Main(), Qt::Key_7, Qt::KeypadModifier);
  EXPECT_TRUE(a.WaitFor("pattern", 7));
  direct->click();
  EXPECT_TRUE(b.WaitFor("mode", "direct"));
  QTest::keyClick(&Main(), Qt::Key_T);
  EXPECT_TRUE(a.WaitFor("tracker", true));
  Main().TrackerAction()->trigger();
  EXPECT_TRUE(b.WaitFor("tracker", false));
  // The context menu's entry, as a right click finds it.
  auto* blackout = Main().findChild<QAction*>(QStringLiteral("BlackoutAction"));
  ASSERT_NE(blackout, nullptr);
  EXPECT_TRUE(Main().actions().contains(blackout));
  blackout->trigger();
  EXPECT_TRUE(a.WaitFor("blackout", true));
  EXPECT_TRUE(Main().windowTitle().startsWith(QLatin1String("BLACKOUT")));
  b.Send(R"({"cmd":"blackout","on":false})");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !blackout->isChecked(); }, 3000))
      << "the entry's tick follows a release from a page";
}

// The panel's values from a page: each goes to the engine as the panel's own change does, and
// the panel's widgets show it (they follow the engine) without sending it back.
TEST_F(WebRemoteTest, ThePanelsValuesFromAPageReachTheEngineAndThePanelShowsThem) {
  Start();
  Page a(webPort), b(webPort);
  ASSERT_TRUE(a.WaitOpen());
  ASSERT_TRUE(b.WaitOpen());
  ASSERT_TRUE(a.WaitFor("first", 1));
  EXPECT_EQ(a.Last("last"), QJsonValue(7));
  EXPECT_EQ(a.Last("minbpm"), QJsonValue("350"));
  EXPECT_EQ(a.Last("adapt"), QJsonValue(false));
  EXPECT_EQ(a.Last("convert"), QJsonValue(""));

  LightOrgan& organ = Main().Organ();
  auto* first = Find<QSpinBox>(&Panel(), "start_kan");
  auto* last = Find<QSpinBox>(&Panel(), "end_kan");
  auto* minBPM = Find<QLineEdit>(&Panel(), "MinBPM");
  auto* adapt = Find<QCheckBox>(&Panel(), "Auto");
  ASSERT_TRUE(first && last && minBPM && adapt);
  struct Step {
    const char* what;
    const char* press;
    std::function<bool()> panel;  // the engine and the panel's widgets
    const char* key;
    QJsonValue value;
  };
  const auto band = [&](int from, int to) {
    return organ.StartKan() == from && organ.EndKan() == to && first->value() == from &&
           last->value() == to && first->maximum() == to && last->minimum() == from &&
           first->minimum() == 1 && last->maximum() == 127;
  };
  const Step steps[] = {
      {"a wider band", R"({"cmd":"band","first":3,"last":20})", [&] { return band(3, 20); }, "last",
       20},
      {"a band above the last one", R"({"cmd":"band","first":40,"last":127})",
       [&] { return band(40, 127); }, "first", 40},
      {"a band below it, of one bin", R"({"cmd":"band","first":2,"last":2})",
       [&] { return band(2, 2); }, "last", 2},
      {"Auto ticked", R"({"cmd":"adapt","on":true})",
       [&] { return adapt->isChecked() && Main().Host().Core().Panel().AutoChecked(); }, "adapt",
       true},
      {"a MinBPM text", R"({"cmd":"minbpm","text":"280"})",
       [&] {
         return minBPM->text() == QLatin1String("280") &&
                Main().Host().Core().Panel().MinBPM() == "280";
       },
       "minbpm", "280"},
      {"DirectMode", R"({"cmd":"mode","mode":"direct"})",
       [&] {
         return Panel().Values().directMode && Main().Host().Core().Panel().DirectModeChosen();
       },
       "mode", "direct"},
      {"Auto no longer ticked", R"({"cmd":"adapt","on":false})",
       [&] { return !adapt->isChecked() && !Main().Host().Core().Panel().AutoChecked(); }, "adapt",
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    a.Send(step.press);
    EXPECT_TRUE(QTest::qWaitFor([&] { return step.panel(); }, 3000));
    EXPECT_TRUE(b.WaitFor(step.key, step.value));
  }
  EXPECT_EQ(a.Last("error"), QJsonValue());

  // The panel's own changes still go to the engine, and to the pages.
  first->setValue(1);
  last->setValue(9);
  EXPECT_TRUE(band(1, 9));
  EXPECT_TRUE(a.WaitFor("last", 9));
  minBPM->setText(QStringLiteral("333"));
  EXPECT_TRUE(a.WaitFor("minbpm", "333"));

  // A text that is no number is taken as typed; the next beat candidate gives the panel's
  // error, in its box on the desktop and plainly on every page, until MinBPM changes.
  a.Send(R"({"cmd":"minbpm","text":"abc"})");
  ASSERT_TRUE(b.WaitFor("minbpm", "abc"));
  EXPECT_EQ(minBPM->text(), QLatin1String("abc"));
  const QString text = QStringLiteral("'abc' is not a valid integer value.");
  const Buffer silence = Silence();
  const Buffer tone = Tone(3, 100.0);
  bool boxSeen = false;
  QTimer closer;
  closer.setInterval(20);
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QMessageBox* box : OpenBoxes(text)) {
      boxSeen = true;
      box->accept();
    }
  });
  closer.start();
  Main().BufferFilled(silence.data(), 512);
  Main().BufferFilled(tone.data(), 512);
  EXPECT_TRUE(a.WaitFor("convert", text));
  EXPECT_TRUE(b.WaitFor("convert", text));
  EXPECT_TRUE(QTest::qWaitFor([&] { return boxSeen; }, 3000));
  closer.stop();
  minBPM->setText(QStringLiteral("350"));
  EXPECT_TRUE(a.WaitFor("convert", ""));
}

// The sound input as the pages see it: its level, silence for a while, too quiet for beats, and
// no buffers at all (no capture).
TEST_F(WebRemoteTest, PagesSayWhetherSoundComesIn) {
  Start();
  Page a(webPort);
  ASSERT_TRUE(a.WaitOpen());
  const auto play = [&](const Buffer& buffer, int count) {
    for (int i = 0; i < count; ++i) Main().BufferFilled(buffer.data(), 512);
  };
  // The level counts over 10 s of buffers (43 a second).
  play(Silence(), 440);
  EXPECT_TRUE(a.WaitFor("input", "silent"));
  EXPECT_EQ(a.Last("level"), QJsonValue(QJsonValue::Null));
  play(Tone(3, 100.0), 440);
  EXPECT_TRUE(a.WaitFor("input", "sound"));
  EXPECT_TRUE(a.WaitFor("level", -2));  // 100 of 128 steps
  play(Tone(3, 8.0), 440);
  EXPECT_TRUE(a.WaitFor("input", "quiet"));
  EXPECT_TRUE(a.WaitFor("level", -24));
  // Nothing comes: after 2 s the pages say so.
  EXPECT_TRUE(a.WaitFor("input", "none", 4000));
  EXPECT_EQ(a.Last("level"), QJsonValue(QJsonValue::Null));
  // Sound again: the level says how loud.
  play(Tone(3, 100.0), 440);
  EXPECT_TRUE(a.WaitFor("input", "sound"));
  EXPECT_TRUE(a.WaitFor("level", -2));
}

// Tap tempo and the nudge from a page reach the tempo clock; a nudge with nothing to correct
// gets a plain answer.
TEST_F(WebRemoteTest, TapsAndNudgesFromAPageSetTheTempoClock) {
  Start();
  Page a(webPort);
  ASSERT_TRUE(a.WaitOpen());
  ASSERT_TRUE(a.WaitFor("taps", 0));
  a.Send(R"({"cmd":"nudge","dir":"later"})");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return a.Last("error").toString().contains(QLatin1String("not running")); }, 3000));
  for (int i = 0; i < 4; ++i) {
    a.Send(R"({"cmd":"tap"})");
    QTest::qWait(400);
  }
  EXPECT_TRUE(a.WaitFor("taps", 4));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Main().Host().ClockRunning(); }, 3000));
  EXPECT_NEAR(static_cast<int>(Main().Host().ClockPeriod()), 400, 60);
  const uint32_t tapped = Main().Host().ClockPeriod();
  a.Send(R"({"cmd":"nudge","dir":"slower"})");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return Main().Organ().Correction().Factor() == 1.0 && Main().Host().ClockPeriod() > tapped;
      },
      3000));
  // Tracker mode before the tracker has found the beat: nothing to correct, said plainly.
  a.Send(R"({"cmd":"tracker","on":true})");
  ASSERT_TRUE(a.WaitFor("tracker", true));
  a.Send(R"({"cmd":"nudge","dir":"earlier"})");
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return a.Last("error").toString().contains(QLatin1String("not found the beat")); },
      3000));
}

// The dialog's switch starts the remote on its address and stops it, closing every page with
// "going away", without a restart.
TEST_F(WebRemoteTest, TheDialogSwitchesTheRemoteOnAndOff) {
  remote::ListenAddress listen;
  listen.host = "127.0.0.1";
  listen.port = FreePort();
  RemoteSwitch control(listen);
  control.SetAttach([this](WebRemote& remote) { remote.Attach(Main().Host()); });
  Main().SetRemoteDialog([this, &control] { ShowRemoteDialog(&Main(), control); });
  Main().findChild<QAction*>(QStringLiteral("RemoteAction"))->trigger();
  auto* dialog = Main().findChild<QDialog*>(QStringLiteral("RemoteDialog"));
  ASSERT_NE(dialog, nullptr);
  auto* toggle = Find<QCheckBox>(dialog, "RemoteSwitch");
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_NE(Find<QLabel>(dialog, "RemoteOff"), nullptr);
  EXPECT_EQ(HttpStatus(listen.port, "/"), -1) << "nothing listens while it is off";

  toggle->click();
  ASSERT_TRUE(control.IsOn());
  EXPECT_EQ(HttpStatus(listen.port, "/"), 200);
  auto* address = Find<QComboBox>(dialog, "RemoteAddress");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->currentText(), QStringLiteral("http://127.0.0.1:%1/").arg(listen.port));
  Page page(listen.port);
  ASSERT_TRUE(page.WaitOpen());
  page.Send(R"({"cmd":"channel","n":3})");
  EXPECT_TRUE(page.WaitFor("state", "Auto"));

  QWebSocketProtocol::CloseCode code = QWebSocketProtocol::CloseCodeNormal;
  QObject::connect(&page.socket, &QWebSocket::disconnected,
                   [&] { code = page.socket.closeCode(); });
  toggle->click();
  EXPECT_FALSE(control.IsOn());
  EXPECT_TRUE(QTest::qWaitFor([&] { return page.closed; }, 3000));
  EXPECT_EQ(code, QWebSocketProtocol::CloseCodeGoingAway);
  EXPECT_EQ(HttpStatus(listen.port, "/"), -1);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return dialog->findChild<QLabel*>(QStringLiteral("RemoteOff")) != nullptr &&
               dialog->findChild<QComboBox*>(QStringLiteral("RemoteAddress")) == nullptr;
      },
      3000));

  // On again, on the same address; the windows are followed again.
  toggle->click();
  ASSERT_TRUE(control.IsOn());
  Page again(listen.port);
  ASSERT_TRUE(again.WaitOpen());
  again.Send(R"({"cmd":"blackout","on":true})");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Main().Host().Blackout(); }, 3000));

  // An address that is taken: the switch stays off and the dialog says why.
  control.Off();
  QTcpServer squatter;
  ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, listen.port));
  dialog->close();
  ShowRemoteDialog(&Main(), control);
  dialog = nullptr;
  for (auto* d : Main().findChildren<QDialog*>(QStringLiteral("RemoteDialog")))
    if (d->isVisible()) dialog = d;
  ASSERT_NE(dialog, nullptr);
  toggle = Find<QCheckBox>(dialog, "RemoteSwitch");
  toggle->click();
  EXPECT_FALSE(control.IsOn());
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_TRUE(
      Find<QLabel>(dialog, "RemoteProblem")->text().contains(QLatin1String("cannot listen")));
}

TEST_F(WebRemoteTest, WrongMessagesGetAnErrorAndChangeNothing) {
  Start();
  Page page(webPort);
  ASSERT_TRUE(page.WaitOpen());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.messages.empty(); }, 3000));
  const size_t writes = Writes();
  const char* wrong[] = {
      "",
      "lights on",
      R"({"cmd":"pattern","n":12})",
      R"({"cmd":"dance"})",
      R"({"cmd":"channel","n":"3"})",
      R"({"cmd":"tracker","on":"yes"})",
      R"({"cmd":"blackout","on":true,"also":1})",
  };
  for (const char* text : wrong) {
    SCOPED_TRACE(text);
    const size_t before = page.messages.size();
    page.Send(text);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          for (size_t i = before; i < page.messages.size(); ++i)
            if (page.messages[i].contains(QLatin1String("error"))) return true;
          return false;
        },
        3000));
  }
  page.socket.sendBinaryMessage(QByteArray(R"({"cmd":"all","on":true})"));
  EXPECT_TRUE(page.WaitFor("error", "binary messages are not understood"));
  QTest::qWait(100);
  EXPECT_EQ(Writes(), writes) << "no output step ran";
  EXPECT_FALSE(Main().Organ().Blackout());
  EXPECT_FALSE(page.closed);

  // A message too long for any command closes the page's connection.
  page.Send(QByteArray(4096, ' ').prepend(R"({"cmd":"all","on":true})").constData());
  EXPECT_TRUE(QTest::qWaitFor([&] { return page.closed; }, 3000));
  EXPECT_EQ(Writes(), writes);
}

TEST_F(WebRemoteTest, APageThatFloodsIsDisconnected) {
  Start();
  Page flood(webPort), calm(webPort);
  ASSERT_TRUE(flood.WaitOpen());
  ASSERT_TRUE(calm.WaitOpen());
  const size_t writes = Writes();
  for (int i = 0; i < 200; ++i) flood.Send(R"({"cmd":"channel","n":1})");
  EXPECT_TRUE(QTest::qWaitFor([&] { return flood.closed; }, 5000));
  EXPECT_EQ(flood.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
  // Only its first burst ran (and what the budget gave back while it was read).
  EXPECT_GE(Writes() - writes, 20u);
  EXPECT_LE(Writes() - writes, 60u);
  // The others stay.
  calm.Send(R"({"cmd":"all","on":true})");
  EXPECT_TRUE(calm.WaitFor("lights", 0xFF));
  EXPECT_FALSE(calm.closed);
}

TEST_F(WebRemoteTest, ManyStepsInASecondComeAsAtMostAboutThirtyMessages) {
  Start();
  Page page(webPort);
  ASSERT_TRUE(page.WaitOpen());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page.messages.empty(); }, 3000));
  // 200 output steps a second, each from a timer of its own as the beats and ticks come.
  const size_t before = page.messages.size();
  QTimer presses;
  int pressed = 0;
  QObject::connect(&presses, &QTimer::timeout,
                   [&] { Main().PressKey(++pressed % 2 == 1 ? vk::PRIOR : vk::INSERT); });
  presses.start(5);
  QTest::qWait(1000);
  presses.stop();
  const size_t during = page.messages.size() - before;
  QTest::qWait(200);
  EXPECT_GT(pressed, 60);
  // Never more than the rate; fewer only on a machine too busy to run the timer.
  EXPECT_GE(during, 5u);
  EXPECT_LE(during, 36u);
  // The last message tells the last state.
  EXPECT_EQ(page.Last("lights"), QJsonValue(pressed % 2 == 1 ? 0xFF : 0));
}

TEST_F(WebRemoteTest, BeyondLoopbackEveryRequestNeedsTheToken) {
  Start(true);
  const QString path = TokenFilePath();
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  const QByteArray token = file.readAll().trimmed();
  EXPECT_EQ(token.size(), 22);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_EQ(HttpStatus(webPort, "/"), 403);
  QByteArray wrongToken = token;
  wrongToken[5] = wrongToken[5] == 'x' ? 'y' : 'x';
  EXPECT_EQ(HttpStatus(webPort, "/?token=" + wrongToken), 403);
  EXPECT_EQ(HttpStatus(webPort, "/?token=" + token), 200);
  EXPECT_EQ(HttpStatus(webPort, "/?x=1&token=" + token, "kolibri.example:80"), 200)
      << "with the token any name of the machine will do";
  EXPECT_EQ(web->PageAddresses().value(0),
            QStringLiteral("http://127.0.0.1:%1/?token=").arg(webPort) + token);

  Page without(webPort), wrong(webPort, "?token=AAAAAAAAAAAAAAAAAAAAAA"),
      foreign(webPort, "?token=" + token, QStringLiteral("http://kolibri.example")),
      with(webPort, "?token=" + token);
  ASSERT_TRUE(with.WaitOpen());
  for (Page* refused : {&without, &wrong, &foreign}) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return refused->closed; }, 3000));
    EXPECT_TRUE(refused->messages.empty());
  }
  with.Send(R"({"cmd":"blackout","on":true})");
  EXPECT_TRUE(with.WaitFor("blackout", true));

  // The next start keeps the token; one that others could read is replaced.
  std::string error;
  EXPECT_EQ(LoadOrMakeToken(path, error), token.toStdString());
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
  const std::string replaced = LoadOrMakeToken(path, error);
  EXPECT_EQ(replaced.size(), 22u);
  EXPECT_NE(replaced, token.toStdString());
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(WebRemoteTest, OnLoopbackOnlyThisMachinesNamesAndTheOwnOriginComeIn) {
  Start();
  EXPECT_EQ(HttpStatus(webPort, "/"), 200);
  EXPECT_EQ(HttpStatus(webPort, "/", "localhost:" + QByteArray::number(webPort)), 200);
  EXPECT_EQ(HttpStatus(webPort, "/", "attacker.example:" + QByteArray::number(webPort)), 403);
  EXPECT_EQ(HttpStatus(webPort, "/", "127.0.0.1:1"), 403);
  EXPECT_EQ(HttpStatus(webPort, "/nothing"), 404);
  // The machine's own name could be made to point elsewhere: only loopback names count.
  const QByteArray machine = QHostInfo::localHostName().toLower().toUtf8();
  const QByteArray port = ":" + QByteArray::number(webPort);
  EXPECT_EQ(HttpStatus(webPort, "/", machine + port), 403);
  EXPECT_EQ(HttpStatus(webPort, "/", machine + ".local" + port), 403);
  EXPECT_EQ(HttpStatus(webPort, "/", "[::1]" + port), 200);
  EXPECT_EQ(HttpStatus(webPort, "/", "127.0.0.2" + port), 200);
  EXPECT_EQ(web->PageAddresses(), QStringList{QStringLiteral("http://127.0.0.1:%1/").arg(webPort)});
  Page foreign(webPort, {}, QStringLiteral("http://attacker.example")), own(webPort);
  ASSERT_TRUE(own.WaitOpen());
  EXPECT_TRUE(QTest::qWaitFor([&] { return foreign.closed; }, 3000));
  EXPECT_TRUE(foreign.messages.empty());
}

// Only the page is served, one request to a connection: what else comes gets its answer and
// the connection ends.
TEST_F(WebRemoteTest, AnswersOnlyGetAndHeadOfThePageAndThenCloses) {
  Start();
  const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(webPort) + "\r\n";
  struct Case {
    const char* what;
    QByteArray request;
    const char* status;
    bool page;  // the page's text follows
  };
  const Case cases[] = {
      {"GET", "GET / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 ", true},
      {"HEAD", "HEAD / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 ", false},
      {"POST", "POST / HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", "HTTP/1.1 405 ",
       false},
      {"DELETE", "DELETE / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 ", false},
      {"a GET with a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nabcde",
       "HTTP/1.1 413 ", false},
      {"a chunked GET", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 413 ", false},
      // A second request on the same connection is never read: the first answer closes it.
      {"two requests", "GET / HTTP/1.1\r\n" + host + "\r\nGET /x HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 200 ", true},
  };
  for (const Case& c : cases) {
    const QByteArray answer = HttpAnswer(webPort, c.request);
    EXPECT_TRUE(answer.startsWith(c.status)) << c.what << ": " << answer.left(40).toStdString();
    EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n")) << c.what;
    EXPECT_EQ(answer.contains("<html"), c.page) << c.what;
    EXPECT_EQ(answer.count("HTTP/1.1 "), 1) << c.what;
    if (answer.contains(" 405 ")) {
      EXPECT_TRUE(answer.contains("Allow: GET, HEAD\r\n")) << c.what;
    }
  }
}

// What may be at the token's place, and what each start then does and says.
TEST(WebRemoteToken, EachStateOfTheFileIsKeptOrReplacedWithAWord) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString path = folder.path() + QStringLiteral("/Kolibri/web-token");
  const QByteArray name = QFile::encodeName(path);
  std::string error, note;
  const std::string first = LoadOrMakeToken(path, error, &note);
  ASSERT_EQ(first.size(), 22u) << error;
  EXPECT_TRUE(note.empty());
  struct Case {
    const char* what;
    std::function<void()> prepare;
    bool kept;
    const char* says;
  };
  const auto write = [&](const QByteArray& text, int mode) {
    ::unlink(name.constData());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    ::chmod(name.constData(), static_cast<mode_t>(mode));
  };
  const QByteArray token = QByteArray::fromStdString(first);
  const Case cases[] = {
      {"the token", [&] { write(token + "\n", 0600); }, true, ""},
      {"the token without a line end", [&] { write(token, 0600); }, true, ""},
      {"a second line", [&] { write(token + "\nmore\n", 0600); }, false,
       "holds more than the token"},
      {"no token", [&] { write("hello\n", 0600); }, false, "holds no token"},
      {"readable by others", [&] { write(token + "\n", 0644); }, false, "could be read by others"},
      {"a dangling link",
       [&] {
         ::unlink(name.constData());
         ASSERT_EQ(::symlink("/nonexistent/elsewhere", name.constData()), 0);
       },
       false, "is a symbolic link"},
      {"a link to a token",
       [&] {
         write(token + "\n", 0600);
         ::rename(name.constData(), (name + ".real").constData());
         ASSERT_EQ(::symlink((name + ".real").constData(), name.constData()), 0);
       },
       false, "is a symbolic link"},
  };
  for (const Case& c : cases) {
    c.prepare();
    error.clear();
    note.clear();
    const std::string got = LoadOrMakeToken(path, error, &note);
    EXPECT_TRUE(error.empty()) << c.what << ": " << error;
    EXPECT_EQ(got.size(), 22u) << c.what;
    EXPECT_EQ(got == first, c.kept) << c.what;
    EXPECT_NE(note.find(c.says), std::string::npos) << c.what << ": " << note;
    struct stat info {};
    ASSERT_EQ(::lstat(name.constData(), &info), 0) << c.what;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << c.what;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c.what;
  }
}

// A party is long and phones come and go: nothing of a closed connection may stay behind.
TEST_F(WebRemoteTest, ConnectionsThatEndLeaveNothingBehind) {
  Start();
  for (int round = 0; round < 3; ++round) {
    {
      Page a(webPort), b(webPort), refused(webPort, {}, QStringLiteral("http://elsewhere"));
      ASSERT_TRUE(a.WaitOpen());
      ASSERT_TRUE(b.WaitOpen());
      a.Send(R"({"cmd":"channel","n":1})");
      EXPECT_TRUE(b.WaitFor("lights", round % 2 == 0 ? 1 : 0));
      EXPECT_TRUE(QTest::qWaitFor([&] { return refused.closed; }, 3000));
      EXPECT_EQ(HttpStatus(webPort, "/"), 200);
      EXPECT_EQ(HttpStatus(webPort, "/", "elsewhere:80"), 403);
      EXPECT_EQ(HttpStatus(webPort, "/missing"), 404);
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return web->findChildren<QTcpSocket*>().isEmpty() &&
                 web->findChildren<QWebSocket*>().isEmpty() && web->Pages() == 0;
        },
        5000))
        << web->findChildren<QTcpSocket*>().size() << " connections and "
        << web->findChildren<QWebSocket*>().size() << " sockets are left";
  }
}

TEST_F(WebRemoteTest, DialogShowsTheAddressAsTextAndAsAQrCode) {
  Start(true);
  // From the main window's context menu, as the program sets it up.
  Main().SetRemoteDialog([this] { ShowRemoteDialog(&Main(), web.get()); });
  auto* entry = Main().findChild<QAction*>(QStringLiteral("RemoteAction"));
  ASSERT_NE(entry, nullptr);
  entry->trigger();
  auto* dialog = Main().findChild<QDialog*>(QStringLiteral("RemoteDialog"));
  ASSERT_NE(dialog, nullptr);
  auto* address = Find<QComboBox>(dialog, "RemoteAddress");
  auto* code = Find<QLabel>(dialog, "RemoteQrCode");
  ASSERT_TRUE(address && code);
  const QString url = address->currentText();
  EXPECT_TRUE(url.startsWith(QStringLiteral("http://127.0.0.1:%1/?token=").arg(webPort)));
  // The code is read back by a QR reader as the same address.
  QTemporaryDir dir;
  const QString png = dir.filePath(QStringLiteral("code.png"));
  ASSERT_TRUE(code->pixmap().save(png));
  QProcess reader;
  reader.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
  ASSERT_TRUE(reader.waitForFinished(10000)) << "zbarimg (zbar-tools) is needed";
  EXPECT_EQ(QString::fromUtf8(reader.readAllStandardOutput()).trimmed(), url);
  EXPECT_NE(Find<QLabel>(dialog, "RemoteTokenNote")->text().indexOf(TokenFilePath()), -1);
  dialog->close();

  ShowRemoteDialog(&Main(), nullptr);
  auto* off = Main().findChild<QLabel*>(QStringLiteral("RemoteOff"));
  ASSERT_NE(off, nullptr);
  EXPECT_TRUE(off->text().contains(QLatin1String("--web")));
}

TEST(WebRemoteOptions, CommandLineOverSettingsFile) {
  // [web] listen= in the settings file, with --web over it; a mistake leaves [web] out.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Kolibri.conf"));
  const auto write = [&path](const QByteArray& text) {
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(text);
  };
  write("[web]\nlisten = 192.0.2.1:8080\n");
  StartSettings settings = ReadStartSettings(CommandLine{}, path);
  ASSERT_TRUE(settings.web.has_value());
  EXPECT_EQ(settings.web->host, "192.0.2.1");
  EXPECT_TRUE(settings.web->NeedsToken());
  CommandLine line;
  line.web = "9000";
  settings = ReadStartSettings(line, path);
  ASSERT_TRUE(settings.web.has_value());
  EXPECT_EQ(settings.web->port, 9000);
  EXPECT_FALSE(settings.web->NeedsToken());
  line.web = "off";
  EXPECT_FALSE(ReadStartSettings(line, path).web.has_value());
  EXPECT_TRUE(settings.mistakes.mistakes.empty());
  write("[web]\nlisten = off\n");
  EXPECT_FALSE(ReadStartSettings(CommandLine{}, path).web.has_value());

  write("[osc]\ntargets = 127.0.0.1:9000\n[web]\nlisten = nowhere, really\n");
  settings = ReadStartSettings(CommandLine{}, path);
  EXPECT_FALSE(settings.web.has_value());
  EXPECT_EQ(settings.sharing.osc.size(), 1u);
  ASSERT_EQ(settings.mistakes.mistakes.size(), 1u);
  EXPECT_EQ(settings.mistakes.mistakes[0].rfind("line 4: [web] listen: ", 0), 0u)
      << settings.mistakes.mistakes[0];
  EXPECT_EQ(settings.mistakes.leftOut, std::vector<std::string>{"[web]"});
  // --web given: the file's mistake is still told, and the command line's address is used.
  line.web = "8081";
  settings = ReadStartSettings(line, path);
  ASSERT_TRUE(settings.web.has_value());
  EXPECT_EQ(settings.web->port, 8081);
  EXPECT_EQ(settings.mistakes.mistakes.size(), 1u);

  write("[web]\nlisten = 8080\nport = 9\n");
  settings = ReadStartSettings(CommandLine{}, path);
  EXPECT_FALSE(settings.web.has_value());
  EXPECT_EQ(settings.mistakes.leftOut, std::vector<std::string>{"[web]"});
}

}  // namespace
}  // namespace kolibri::testing
