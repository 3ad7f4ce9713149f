// The two windows under a real window manager (openbox, xfwm4 or KWin, started by
// run_under_wm.sh on a private Xvfb): where the main window appears, the panel docked under its
// frame, the panel's kind of window, the focus at start and the buttons the manager offers. The
// window manager's view is read from the X server, as a task bar or pager would read it.

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tests/gui/gui_support.h"

// Xlib after Qt.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kolibri::testing {
namespace {

// How long a window manager may take to answer. On a busy machine KWin has needed more than a
// second to dock or activate; every wait ends as soon as its condition holds.
constexpr int kSettleMs = 8000;

std::string WindowManagerName() {
  const QByteArray name = qgetenv("KOLIBRI_WM");
  return name.isEmpty() ? std::string("unknown") : name.toStdString();
}

// Reads what the window manager keeps on the X server.
class XServer {
 public:
  XServer() : display_(qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->display()) {}

  Display* display() const { return display_; }
  Window Root() const { return DefaultRootWindow(display_); }
  Atom AtomOf(const char* name) const { return XInternAtom(display_, name, False); }

  std::vector<unsigned long> Values(Window window, const char* property, Atom type) const {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(display_, window, AtomOf(property), 0, 1024, False, type, &actualType,
                           &format, &count, &after, &data) == Success &&
        actualType == type && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  std::set<std::string> AtomNames(Window window, const char* property) const {
    std::set<std::string> names;
    for (unsigned long atom : Values(window, property, XA_ATOM)) {
      char* name = XGetAtomName(display_, atom);
      if (name != nullptr) {
        names.insert(name);
        XFree(name);
      }
    }
    return names;
  }

  // The client area in root coordinates.
  QRect ClientRect(Window window) const {
    XSync(display_, False);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, Root(), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
  }

  // The frame the window manager declares (left, top, right, bottom); none for a window it
  // does not decorate.
  QMargins FrameExtents(Window window) const {
    const auto extents = Values(window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (extents.size() != 4) return {};
    return QMargins(static_cast<int>(extents[0]), static_cast<int>(extents[2]),
                    static_cast<int>(extents[1]), static_cast<int>(extents[3]));
  }

  QRect FrameRect(Window window) const {
    return ClientRect(window).marginsAdded(FrameExtents(window));
  }

  // The outermost window the manager put around the client (the client itself when it did not
  // reparent it).
  QRect OutermostRect(Window window) const {
    Window current = window;
    for (;;) {
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      if (parent == root || parent == 0) break;
      current = parent;
    }
    return ClientRect(current);
  }

  bool Viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

  // xfwm4 keeps two values here: the first is the window.
  Window ActiveWindow() const {
    const auto active = Values(Root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return active.empty() ? 0 : active.front();
  }

  // The managed window whose WM_CLASS instance is the given name, 0 if none.
  Window ClientOfClass(const char* instance) const {
    for (unsigned long window : Values(Root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
      XClassHint hint{};
      if (XGetClassHint(display_, window, &hint) != 0) {
        const bool match = hint.res_name != nullptr && std::string(hint.res_name) == instance;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        if (match) return window;
      }
    }
    return 0;
  }

 private:
  Display* display_;
};

void Tool(const QString& program, const QStringList& arguments) {
  ASSERT_EQ(QProcess::execute(program, arguments), 0) << program.toStdString();
}

QString Id(Window window) {
  return QStringLiteral("0x") + QString::number(window, 16);
}

// Both windows started as the program starts them, under the window manager.
class WindowManagerTest : public WindowsTest {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
      GTEST_SKIP() << "needs an X server with a window manager (run through run_under_wm.sh)";
    }
    ASSERT_FALSE(x.Values(x.Root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty())
        << "no window manager runs";
    main = static_cast<Window>(Main().winId());
    panel = static_cast<Window>(Panel().winId());
    Main().show();
    // Shown once the manager framed it and the frame stays put (KWin centres after framing).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return x.Viewable(main) && !x.FrameExtents(main).isNull() && x.Viewable(panel); },
        kSettleMs));
    QRect last;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const QRect now = x.FrameRect(main);
          const bool still = now == last;
          last = now;
          QTest::qWait(100);
          return still;
        },
        kSettleMs));
  }

  // The panel's top-left corner lies on the bottom-left corner of the main window's frame.
  bool Docked() const {
    const QRect frame = x.FrameRect(main);
    return x.ClientRect(panel).topLeft() == QPoint(frame.left(), frame.top() + frame.height());
  }
  bool DockedWithin(int ms) const {
    return QTest::qWaitFor([&] { return Docked(); }, ms);
  }

  XServer x;
  Window main = 0;
  Window panel = 0;
};

// Under KWin, which draws the frame before it tells its size, the window is centred right after
// it appeared.
TEST_F(WindowManagerTest, FrameIsCentredOnTheScreenAtFirstShow) {
  const QRect area = Main().screen()->availableGeometry();
  // Centred to the pixel: an odd difference of sizes leaves half a pixel to round.
  const auto centred = [&] {
    const QRect frame = x.FrameRect(main);
    return std::abs((frame.left() - area.left()) - (area.right() - frame.right())) <= 1 &&
           std::abs((frame.top() - area.top()) - (area.bottom() - frame.bottom())) <= 1;
  };
  const bool settled = QTest::qWaitFor(centred, kSettleMs);
  const QRect frame = x.FrameRect(main);
  const QMargins extents = x.FrameExtents(main);
  std::cout << WindowManagerName() << ": frame " << frame.x() << "," << frame.y() << " "
            << frame.width() << "x" << frame.height() << " (extents " << extents.left() << ","
            << extents.top() << "," << extents.right() << "," << extents.bottom()
            << ") in work area " << area.width() << "x" << area.height() << "\n";
  EXPECT_TRUE(settled);
  EXPECT_EQ(x.ClientRect(main).size(), QSize(657, 435));
}

// Dragged by its title bar with the mouse, as a user moves it: the panel follows under the
// frame within a docking tick or two.
TEST_F(WindowManagerTest, PanelStaysDockedUnderTheFrameAlsoAfterAMove) {
  EXPECT_TRUE(DockedWithin(kSettleMs));
  const QPoint drags[] = {{-200, -150}, {300, 250}, {-350, 60}};
  for (const QPoint& drag : drags) {
    const QRect before = x.FrameRect(main);
    const QMargins extents = x.FrameExtents(main);
    // A point on the title bar left of the buttons.
    const QPoint grip(before.left() + 120, before.top() + extents.top() / 2);
    Tool("xdotool",
         {"mousemove", QString::number(grip.x()), QString::number(grip.y()), "mousedown", "1"});
    for (int step = 1; step <= 5; ++step) {
      const QPoint at = grip + drag * step / 5;
      Tool("xdotool", {"mousemove", QString::number(at.x()), QString::number(at.y())});
      QTest::qWait(30);
    }
    Tool("xdotool", {"mouseup", "1"});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return x.FrameRect(main).topLeft() != before.topLeft(); }, kSettleMs))
        << WindowManagerName() << " did not move the window by " << drag.x() << "," << drag.y();
    EXPECT_TRUE(DockedWithin(kSettleMs))
        << "frame " << x.FrameRect(main).x() << "," << x.FrameRect(main).bottom() << " panel "
        << x.ClientRect(panel).x() << "," << x.ClientRect(panel).y();
  }
}

// Another program takes the focus: the panel stays on the screen (KDE's default hides the tool
// windows of inactive programs).
TEST_F(WindowManagerTest, PanelStaysShownWhileAnotherProgramIsActive) {
  QProcess other;
  other.start("xlogo", {"-geometry", "200x200+20+20"});
  ASSERT_TRUE(other.waitForStarted());
  Window logo = 0;
  EXPECT_TRUE(QTest::qWaitFor([&] { return (logo = x.ClientOfClass("xlogo")) != 0; }, kSettleMs));
  if (logo != 0) {
    Tool("wmctrl", {"-i", "-a", Id(logo)});
    EXPECT_TRUE(QTest::qWaitFor([&] { return x.ActiveWindow() == logo; }, kSettleMs));
    QTest::qWait(500);  // time for a manager to hide what it hides
    EXPECT_TRUE(x.Viewable(panel));
    EXPECT_FALSE(x.AtomNames(panel, "_NET_WM_STATE").contains("_NET_WM_STATE_HIDDEN"));
    EXPECT_TRUE(x.Viewable(main));
    EXPECT_TRUE(Docked()) << "frame " << x.FrameRect(main).x() << "," << x.FrameRect(main).y()
                          << " " << x.FrameRect(main).height() << " panel "
                          << x.ClientRect(panel).x() << "," << x.ClientRect(panel).y();
  }
  other.kill();
  other.waitForFinished();
}

TEST_F(WindowManagerTest, PanelIsAnUndecoratedDialogWithoutTaskbarOrPagerEntry) {
  EXPECT_TRUE(x.FrameExtents(panel).isNull());
  EXPECT_EQ(x.OutermostRect(panel), x.ClientRect(panel));
  const auto state = x.AtomNames(panel, "_NET_WM_STATE");
  EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_TASKBAR"));
  EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_PAGER"));
  Window owner = 0;
  ASSERT_NE(XGetTransientForHint(x.display(), panel, &owner), 0);
  EXPECT_EQ(owner, main);
  // The main window keeps its entries.
  EXPECT_FALSE(x.AtomNames(main, "_NET_WM_STATE").contains("_NET_WM_STATE_SKIP_TASKBAR"));
}

// The first keys after start, typed on the keyboard without clicking anywhere, reach the main
// window. NumLock is off: keypad 9 switches every channel on, keypad 0 every channel off.
TEST_F(WindowManagerTest, KeypadKeysReachTheMainWindowAtStart) {
  EXPECT_EQ(x.ActiveWindow(), main) << WindowManagerName();
  const unsigned numLock = XkbKeysymToModifiers(x.display(), XK_Num_Lock);
  XkbLockModifiers(x.display(), XkbUseCoreKbd, numLock, 0);
  XSync(x.display(), False);
  Tool("xdotool", {"key", "KP_Prior"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return LampByte(&Main()) == 0xFF; }, kSettleMs));
  Tool("xdotool", {"key", "KP_Insert"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return LampByte(&Main()) == 0x00; }, kSettleMs));
}

// The manager offers minimising but not maximising, and a request to maximise changes nothing.
// Restored after being minimised, the main window has its panel docked and the keypad again.
TEST_F(WindowManagerTest, MainWindowMinimisesButDoesNotMaximise) {
  const auto actions = x.AtomNames(main, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_TRUE(actions.contains("_NET_WM_ACTION_MINIMIZE")) << WindowManagerName();
  EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MAXIMIZE_HORZ")) << WindowManagerName();
  EXPECT_FALSE(actions.contains("_NET_WM_ACTION_MAXIMIZE_VERT")) << WindowManagerName();

  Tool("wmctrl", {"-i", "-r", Id(main), "-b", "add,maximized_vert,maximized_horz"});
  QTest::qWait(300);
  EXPECT_EQ(x.ClientRect(main).size(), QSize(657, 435));
  EXPECT_FALSE(x.AtomNames(main, "_NET_WM_STATE").contains("_NET_WM_STATE_MAXIMIZED_VERT"));

  Tool("xdotool", {"windowminimize", Id(main)});
  EXPECT_TRUE(QTest::qWaitFor([&] { return !x.Viewable(main); }, kSettleMs));
  Tool("wmctrl", {"-i", "-a", Id(main)});
  EXPECT_TRUE(QTest::qWaitFor([&] { return x.Viewable(main) && x.Viewable(panel); }, kSettleMs));
  // Docked again, and the keypad still goes to the main window.
  EXPECT_TRUE(DockedWithin(kSettleMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return x.ActiveWindow() == main; }, kSettleMs))
      << std::hex << x.ActiveWindow() << " active, not " << main;
  const unsigned numLock = XkbKeysymToModifiers(x.display(), XK_Num_Lock);
  XkbLockModifiers(x.display(), XkbUseCoreKbd, numLock, 0);
  XSync(x.display(), False);
  Tool("xdotool", {"key", "KP_Prior"});
  EXPECT_TRUE(QTest::qWaitFor([&] { return LampByte(&Main()) == 0xFF; }, kSettleMs));
}

}  // namespace
}  // namespace kolibri::testing
