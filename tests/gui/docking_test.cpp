// Window placement and the X server's NumLock, under a private Xvfb without a window manager
// (run_under_xvfb.sh): no frames, and a move lands exactly where it was asked to.

#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include "app/numlock_state.h"
#include "gui_support.h"

// Xlib after Qt.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace kolibri::testing {
namespace {

class XvfbTest : public WindowsTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "needs an X server (run through run_under_xvfb.sh)";
    }
  }
};

using DockingTest = XvfbTest;
using XNumLockTest = XvfbTest;

TEST_F(DockingTest, PanelFollowsTheMainWindow) {
  EXPECT_EQ(Panel().pos(), QPoint(147, 525));
  Main().show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  const QRect desktop = Main().screen()->availableGeometry();
  EXPECT_EQ(Main().frameGeometry().topLeft(),
            desktop.topLeft() + QPoint((desktop.width() - 657) / 2, (desktop.height() - 435) / 2));

  const QPoint places[] = {{0, 0}, {100, 80}, {600, 500}, {-200, 900}};
  for (const QPoint& place : places) {
    Main().move(place);
    QTest::qWait(300);
    const QRect main = Main().frameGeometry();
    const QRect panel = Panel().frameGeometry();
    EXPECT_EQ(main.topLeft(), place);
    EXPECT_EQ(panel.top(), main.top() + main.height()) << place.x() << "," << place.y();
    EXPECT_EQ(panel.left(), main.left()) << place.x() << "," << place.y();
  }
}

TEST_F(XNumLockTest, StateLabelReadsTheServersNumLock) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  ASSERT_NE(x11, nullptr);
  Display* display = x11->display();
  ASSERT_NE(display, nullptr);
  const unsigned mask = XkbKeysymToModifiers(display, XK_Num_Lock);
  auto* state = Find<QLabel>(&Main(), "StateLbl");
  const auto shows = [state](const char* text) {
    return QTest::qWaitFor([&] { return state->text() == QLatin1String(text); }, 1000);
  };
  for (bool on : {true, false, true, false}) {
    XkbLockModifiers(display, XkbUseCoreKbd, mask, on ? mask : 0);
    XSync(display, False);
    EXPECT_TRUE(shows(on ? "Auto" : "Manuell")) << on;
    // A NumLock key seen by the window changes nothing locally: the server decides.
    QTest::keyClick(&Main(), Qt::Key_NumLock);
    QTest::qWait(150);
    EXPECT_EQ(state->text(), QLatin1String(on ? "Auto" : "Manuell"));
  }
}

// The key pressed through the server by another client (xdotool, as a keyboard would): the
// state follows without the program's windows having the focus, and a state object made
// later starts from the server's current state.
TEST_F(XNumLockTest, KeyHeldAndToggledThroughTheServer) {
  Display* display = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display();
  const unsigned mask = XkbKeysymToModifiers(display, XK_Num_Lock);
  XkbLockModifiers(display, XkbUseCoreKbd, mask, 0);
  XSync(display, False);

  NumLockKeyState keys;
  ASSERT_TRUE(keys.ReadsXServer());
  EXPECT_EQ(keys.NumLockState(), 0);
  const auto xdotool = [](const char* action) {
    ASSERT_EQ(QProcess::execute("xdotool", {action, "Num_Lock"}), 0) << action;
  };
  const auto reaches = [&keys](int16_t state) {
    return QTest::qWaitFor([&] { return keys.NumLockState() == state; }, 1000);
  };
  const auto held = static_cast<int16_t>(0x8000);
  xdotool("keydown");
  EXPECT_TRUE(reaches(held | 1));
  xdotool("keyup");
  EXPECT_TRUE(reaches(1));
  EXPECT_EQ(NumLockKeyState().NumLockState(), 1);
  // The server unlocks a locked modifier when its key is let go, not when it goes down.
  xdotool("keydown");
  EXPECT_TRUE(reaches(held | 1));
  EXPECT_EQ(NumLockKeyState().NumLockState(), held | 1);
  xdotool("keyup");
  EXPECT_TRUE(reaches(0));
}

}  // namespace
}  // namespace kolibri::testing
